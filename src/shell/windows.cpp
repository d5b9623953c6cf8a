// Windows and their webviews: creation from the configuration or a window spec, the
// navigation policy hook, close requests and the end of the event loop with the last window.

#include <malloc.h>

#include <string>

#include "shell/gtk_app.h"
#include "shell/main_thread.h"

namespace dp::shell {

namespace {

// The script message handler through which the program's pages call commands.
constexpr const char* kBridgeName = "dp";

using Entry = GtkApp::WindowEntry;

// FALSE lets GTK go on and destroy the window, which then arrives in `on_destroy`; TRUE stops the
// event and the window stays open.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    return entry->app->close_requested(*entry) ? FALSE : TRUE;
}

// A page's `window.close()` or a driver's close command.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    // Nothing destroys the window after this signal unless it is done here. Destroying it runs
    // `on_destroy`, which frees the entry, so `entry` must not be used after this line.
    if (entry->app->close_requested(*entry)) gtk_widget_destroy(GTK_WIDGET(entry->window));
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    // The entry is freed inside this call, so nothing may follow that reads it.
    entry->app->window_destroyed(*entry);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A request without an address is refused like one that is not allowed.
            if (uri && entry->app->navigation_allowed(*entry, uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            // TRUE says that the decision has been made, for a refusal as well; otherwise WebKit
            // would go on to its default handling.
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // No page opens windows of its own.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        // Other decisions, such as those about a response, are left to WebKit's default.
        default:
            return FALSE;
    }
}

// Start-up (the GL renderer probe, the webview's set-up, the page's first commands on the
// task pool's threads) leaves freed memory in the C library's heap and per-thread arenas,
// which an idle program would otherwise hold for its whole life. It is handed back once, a
// little after the first page has loaded, when that first work is over.
constexpr guint kTrimAfterLoadSeconds = 3;

gboolean trim_freed_memory(gpointer) {
    malloc_trim(0);
    // Makes the timer fire once only.
    return G_SOURCE_REMOVE;
}

void on_first_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // The signal also comes for the earlier stages of a load; only the finished one counts.
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Disconnecting first keeps later loads in the same view from scheduling another trim. The
    // null data has to match the null given when the handler was connected.
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_first_load_changed),
                                         nullptr);
    g_timeout_add_seconds(kTrimAfterLoadSeconds, &trim_freed_memory, nullptr);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                 gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    entry->app->receive_call(*entry, message, reply);
    // TRUE claims the message as handled; the answer travels through `reply`.
    return TRUE;
}

GtkWidget* new_toplevel(const std::string& title, int width, int height) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    return window;
}

}  // namespace

// Both kinds of window pass through here before their first load. Without a compositing object the
// view gets `Off`.
void GtkApp::configure_view(WebKitWebView* view) {
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(view), FALSE);
    apply_compositing(view, compositing_ ? compositing_->choice() : Compositing::Off);
}

// Registers the window and connects the signals that both kinds share. The entry sits behind a
// unique_ptr, so its address stays the same however the map changes, and the handlers can hold it
// as a raw pointer until `window_destroyed` frees it.
Entry* GtkApp::add_window(std::string label, GtkWindow* window, WebKitWebView* view) {
    auto entry = std::make_unique<Entry>();
    entry->app = this;
    // Copied, because the parameter itself is moved into the map's key below; `window_destroyed`
    // later finds the key again through this copy.
    entry->label = label;
    entry->window = window;
    entry->view = view;
    Entry* raw = entry.get();
    // The label must be free. A map does not insert under a key it already has, and `raw` would
    // then point to a freed entry; `build_window` checks for this beforehand.
    windows_.emplace(std::move(label), std::move(entry));

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), raw);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    return raw;
}

Entry* GtkApp::create_window(const WindowConfig& config) {
    GtkWidget* window = new_toplevel(std::string(config.title), config.width, config.height);
    GtkWindow* gtk_window = GTK_WINDOW(window);
    // One positive limit is enough to set the hint, and the other goes along as configured: 800 by
    // 0 holds the width at 800 or more and sets the height limit to 0.
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gtk_window, config.resizable);
    gtk_window_set_deletable(gtk_window, config.closable);
    gtk_window_set_decorated(gtk_window, config.decorations);
    gtk_window_set_keep_above(gtk_window, config.always_on_top);
    gtk_window_set_accept_focus(gtk_window, config.focus);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The null world name registers the handler in the page's own script world, where its scripts
    // can reach it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName,
                                                                           nullptr);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", main_context_, "user-content-manager",
                     content, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    // The view holds its own reference, so the manager now lives as long as the view needs it. The
    // pointer stays usable below for that reason.
    g_object_unref(content);
    configure_view(view);

    Entry* entry = add_window(std::string(config.label), gtk_window, view);
    // The detail after "::" limits the handler to messages sent to this name. It is connected to
    // the content manager, not the view, so `window_destroyed` has to disconnect it there
    // separately.
    std::string signal = std::string("script-message-with-reply-received::") + kBridgeName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_call), entry);

    std::string url = std::string(kOwnPageScheme) + "://" + std::string(kOwnPageHost) + "/" +
                      std::string(config.url);
    // This and the message handler are connected before the load starts, so neither an early call
    // nor the end of the load is missed.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load_changed), nullptr);
    webkit_web_view_load_uri(view, url.c_str());
    // Asked for before the window is shown, so that it can appear in this state at once.
    if (config.maximized) gtk_window_maximize(gtk_window);
    if (config.fullscreen) gtk_window_fullscreen(gtk_window);
    if (config.visible) gtk_widget_show_all(window);
    return entry;
}

// Unlike `create_window`, this registers no message handler on the view, so nothing here connects
// the page to `receive_call`. The view also uses the viewer context instead of the main one.
Entry* GtkApp::create_external_window(const WindowSpec& spec) {
    GtkWidget* window = new_toplevel(spec.title, spec.width, spec.height);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", viewer_context(), nullptr));
    configure_view(view);
    Entry* entry = add_window(spec.label, GTK_WINDOW(window), view);
    webkit_web_view_load_uri(view, spec.url.c_str());
    gtk_widget_show_all(window);
    return entry;
}

// All listeners share one event, and its verdict is read after the last has run; a refusal does
// not keep the others from hearing of the request.
bool GtkApp::close_requested(Entry& entry) {
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    Window window{entry.label, handle()};
    for (auto& listener : listeners_) listener(window, event);
    return !event.close_prevented();
}

void GtkApp::window_destroyed(Entry& entry) {
    // No later signal may reach the entry once it is gone; calls already handed over answer
    // through references of their own.
    g_signal_handlers_disconnect_by_data(entry.view, &entry);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(entry.view),
                                         &entry);
    WindowEvent event(WindowEvent::Kind::Destroyed);
    // Built before the erase, which frees `entry` and its label with it.
    Window window{entry.label, handle()};
    auto it = windows_.find(entry.label);
    // The pointer comparison makes sure that only this very entry is erased, not another one that
    // is registered under the same label.
    if (it != windows_.end() && it->second.get() == &entry) windows_.erase(it);
    for (auto& listener : listeners_) listener(window, event);
    // Tested after the listeners have run, so a window that one of them adds keeps the program
    // going.
    if (windows_.empty()) quit(0);
}

// Everyone must agree: an address that does not parse is refused, the first plugin that objects
// ends the search, and a plugin without the hook has no say.
bool GtkApp::navigation_allowed(const Entry& entry, const std::string& uri) {
    auto request = parse_navigation(entry.label, uri);
    if (!request) return false;
    for (const auto& plugin : plugins_) {
        if (plugin.on_navigation && !plugin.on_navigation(*request)) return false;
    }
    return true;
}

bool GtkApp::has_window(std::string_view label) {
    // `windows_` is changed by GTK's signal handlers on the main thread, so the lookup runs there
    // too. The caller waits for the result, which is why the lambda may capture by reference.
    return run_on_main([&] { return windows_.find(label) != windows_.end(); });
}

Status GtkApp::focus_window(std::string_view label) {
    return run_on_main([&]() -> Status {
        auto it = windows_.find(label);
        if (it == windows_.end()) return fail("no such window");
        GtkWidget* widget = GTK_WIDGET(it->second->window);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        // There is no GDK window until the widget is realized; such a window counts as not
        // minimized.
        bool minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
        // A hidden or minimized window is left as it is, and the call still reports success; only
        // an unknown label is a failure.
        if (gtk_widget_get_visible(widget) && !minimized) {
            gtk_window_present_with_time(it->second->window, GDK_CURRENT_TIME);
        }
        return success();
    });
}

Status GtkApp::build_window(WindowSpec spec) {
    // The checks and the creation run as one piece on the main thread, so no other call can take
    // the label, and the application cannot begin to quit, between them.
    return run_on_main([&]() -> Status {
        if (quitting_) return fail("the application is ending");
        if (windows_.find(spec.label) != windows_.end()) return fail("the label is in use");
        auto request = parse_navigation(spec.label, spec.url);
        // The address must parse and be https before any window is created, so a refusal leaves
        // nothing to undo.
        if (!request || request->scheme != "https") return fail("not an https address");
        create_external_window(spec);
        return success();
    });
}

}  // namespace dp::shell
