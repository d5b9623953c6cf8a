// The command bridge: a page calls
//     window.webkit.messageHandlers.dp.postMessage({cmd: "<name>", args: {...}})
// and gets a promise that resolves with the text of the command's JSON answer, which the page
// parses, or rejects with an Error whose message is the rejection text. The answer travels as
// one string because WebKit copies a structured reply into the page value by value: for a
// large library that copy cost more than everything else the page's refresh does, in both
// processes. Names of the form "<group>:<command>" are the shell's
// own operations, answered only as the permission set allows; every other name goes to the
// program's handler.

#include <string>

#include "shell/gtk_app.h"
#include "shell/main_thread.h"
#include "shell/texts.h"

namespace dp::shell {

namespace {

Responder responder_for(JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    return Responder([js, reply](bool ok, std::string payload) {
        post_to_main([js, reply, ok, payload = std::move(payload)] {
            if (ok) {
                // From bytes: the C-string form widens the whole text to UTF-16 first.
                GBytes* bytes = g_bytes_new(payload.data(), payload.size());
                JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
                g_bytes_unref(bytes);
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, payload.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
}

bool is_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return false;
    auto request = parse_navigation("", uri);
    return request && is_own_origin(*request);
}

}  // namespace

void GtkApp::receive_call(WindowEntry& entry, JSCValue* message, WebKitScriptMessageReply* reply) {
    Responder responder = responder_for(message, reply);

    char* text = jsc_value_to_json(message, 0);
    std::optional<CallMessage> call = text ? read_call_message(text) : std::nullopt;
    g_free(text);
    if (!call) {
        responder.reject(std::string(texts::kMalformedCall));
        return;
    }

    Invoke invoke;
    invoke.command = std::move(call->command);
    invoke.args = std::move(call->args);
    invoke.window_label = entry.label;
    invoke.webview_label = entry.label;
    invoke.app = handle();
    invoke.responder = std::move(responder);

    PageKind page = is_own_page(entry.view) ? PageKind::Local : PageKind::Remote;
    if (invoke.command.find(':') != std::string::npos) {
        run_shell_command(invoke, page);
        return;
    }
    // The program's commands are for its own pages; a remote page never gets this far
    // (navigation keeps it out), and would be turned away if it did.
    if (page != PageKind::Local) {
        invoke.responder.reject(texts::not_allowed(invoke.command));
        return;
    }
    if (!handler_ || !handler_(invoke)) {
        invoke.responder.reject(texts::unknown_command(invoke.command));
    }
}

void GtkApp::run_shell_command(Invoke& call, PageKind page) {
    const std::string& name = call.command;
    if (!context_.permissions.allows(name, call.window_label, call.webview_label, page)) {
        call.responder.reject(texts::not_allowed(name));
        return;
    }
    const Config& config = context_.config;
    auto it = windows_.find(call.window_label);
    GtkWindow* window = it == windows_.end() ? nullptr : it->second->window;

    if (name == "app:name") {
        call.responder.resolve(std::string(config.product_name));
    } else if (name == "app:version") {
        call.responder.resolve(std::string(config.version));
    } else if (name == "app:identifier") {
        call.responder.resolve(std::string(config.identifier));
    } else if (window && name == "window:title") {
        const char* title = gtk_window_get_title(window);
        call.responder.resolve(std::string(title ? title : ""));
    } else if (window && name == "window:scale_factor") {
        call.responder.resolve(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    } else if (window && name == "window:inner_size") {
        // Physical pixels, as the platform reports sizes to pages.
        int width = 0, height = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        gtk_window_get_size(window, &width, &height);
        call.responder.resolve(base::Json{{"width", width * scale}, {"height", height * scale}});
    } else {
        call.responder.reject(texts::unknown_command(name));
    }
}

}  // namespace dp::shell
