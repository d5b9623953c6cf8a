// The reference for app_bench: a bare WebKitGTK window with a small static page and nothing
// else (default context, default settings), which WebKitWebDriver can drive like the program.
// Started by app_bench only; not a benchmark of its own.

#include <webkit2/webkit2.h>

namespace {

const char* kPage = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Bare window</title></head>
<body><h1>Bare window</h1><p>A small static page.</p></body>
</html>)";

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1152, 790);
    // Driven only through the automation session, as the program is in app_bench.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "is-controlled-by-automation", TRUE, nullptr));
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(view, kPage, "http://127.0.0.1/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
