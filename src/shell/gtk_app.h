#pragma once
// The GTK application behind `App` and `AppHandle`. Internal to the shell.
//
// Threads: everything here runs on the main thread except the `Platform` members, which hop
// to it themselves, and the scheme handlers' file reads, which GIO runs on its own threads.
// `grants_` synchronises itself and the end's flags have a mutex of their own; the context,
// states, plugins and folders are fixed at construction and read from any thread; every other field
// is touched on the main thread only.

#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/compositing.h"
#include "shell/local_files.h"
#include "shell/terminate_signals.h"

namespace dp::shell {

class GtkApp : public Platform, public std::enable_shared_from_this<GtkApp> {
public:
    GtkApp(AppContext context, std::shared_ptr<const StateRegistry> states,
           std::vector<Plugin> plugins, std::vector<WindowEventListener> listeners,
           TerminateRequestListener on_terminate, InvokeHandler handler);
    ~GtkApp() override;

    Status start();
    int run();
    AppHandle handle();

    // Platform
    void exit(int code) override;
    void restart() override;
    bool restart_after(const std::function<bool()>& step) override;
    bool has_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status build_window(WindowSpec spec) override;
    Result<std::optional<std::string>> pick_folder(const std::string& title) override;
    Status reveal_file(const std::string& path) override;
    Status allow_file(const std::string& path) override;
    std::string data_dir() override;

    struct WindowEntry {
        GtkApp* app = nullptr;
        std::string label;
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
    };

    // Window and webview signals (windows.cpp).
    bool close_requested(WindowEntry& entry);
    void window_destroyed(WindowEntry& entry);
    bool navigation_allowed(const WindowEntry& entry, const std::string& uri);

    // The command bridge (command_bridge.cpp).
    void receive_call(WindowEntry& entry, JSCValue* message, WebKitScriptMessageReply* reply);
    void run_shell_command(Invoke& call, PageKind page);

    // The schemes (schemes.cpp).
    void serve_own_page(WebKitURISchemeRequest* request);
    void serve_local_file(WebKitURISchemeRequest* request);

    const AppContext& context() const { return context_; }
    // The webview a WebDriver session drives: the main window's.
    WebKitWebView* automation_view();

private:
    WindowEntry* create_window(const WindowConfig& config);
    WindowEntry* create_external_window(const WindowSpec& spec);
    WindowEntry* add_window(std::string label, GtkWindow* window, WebKitWebView* view);
    void register_schemes();
    void enable_automation();
    WebKitWebContext* viewer_context();
    // Settings every webview of the program gets (windows.cpp).
    void configure_view(WebKitWebView* view);
    bool has_plugin(std::string_view name) const;
    // A signal asking the program to end (on the signals' own thread).
    void signal_received();
    // Whether a signal has asked the program to end. Any thread.
    bool signalled() const;
    void quit(int code);
    // Starts the program anew, once; false when it could not be started.
    bool relaunch();

    AppContext context_;
    std::shared_ptr<const StateRegistry> states_;
    std::vector<Plugin> plugins_;
    std::vector<WindowEventListener> listeners_;
    TerminateRequestListener on_terminate_;
    InvokeHandler handler_;
    std::optional<TerminateSignals> terminate_signals_;

    WebKitWebContext* main_context_ = nullptr;
    WebKitWebContext* viewer_context_ = nullptr;
    bool automation_ = false;
    std::optional<CompositingProbe> compositing_;
    FileGrants grants_;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;

    bool loop_running_ = false;
    bool quitting_ = false;
    int exit_code_ = 0;
    // A restart may be asked from any thread, also while the loop ends; the fields up to
    // steps_under_way_ are guarded by end_mutex_.
    std::mutex end_mutex_;
    std::condition_variable steps_ended_;
    bool restart_ = false;
    bool loop_ended_ = false;
    bool end_decided_ = false;  // run() has read restart_ for the last time
    int steps_under_way_ = 0;
    std::atomic<bool> relaunched_{false};
    std::string executable_;
    std::string data_dir_;
    std::string cache_dir_;
};

}  // namespace dp::shell
