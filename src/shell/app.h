#pragma once
// The application shell on GTK 3 and WebKitGTK 4.1: state objects registered by type, plugins
// with navigation hooks, a window-event listener with a cancellable close, a listener for the
// signals that ask the program to end, the command bridge,
// the own-page scheme serving the embedded front-end, the local file protocol, the folder
// picker, the opener, exit and restart.
//
// Threads: the builder, `App::run` and every callback given here (listeners, hooks, the
// invoke handler) run on the main thread; `AppHandle` may be used from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app_context.h"
#include "shell/app_handle.h"
#include "shell/invoke.h"
#include "shell/navigation.h"

namespace dp::shell {

// The exit code with which the event loop ends when the application restarts itself.
inline constexpr int kRestartExitCode = 2147483647;

class WindowEvent {
public:
    enum class Kind { CloseRequested, Destroyed };

    explicit WindowEvent(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // Keeps the window open; only meaningful for a close request.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    Kind kind_;
    bool close_prevented_ = false;
};

struct Window {
    std::string label;
    AppHandle app;
};

using WindowEventListener = std::function<void(const Window&, WindowEvent&)>;
// Called when the program is asked to end from outside its windows: by the desktop's logout or
// shutdown or by `kill` (SIGTERM), a terminal's Ctrl-C (SIGINT) or its closing (SIGHUP). Without
// one these end the process at once.
using TerminateRequestListener = std::function<void(const AppHandle&)>;
// Answers whether the navigation may go ahead.
using NavigationHook = std::function<bool(const NavigationRequest&)>;

struct Plugin {
    std::string name;
    NavigationHook on_navigation;  // may be empty
};

// The shell's ready-made plugins. The facilities they carry for the program (the picker, the
// opener) work only when the plugin is registered; none of their page commands is granted.
Plugin dialog_plugin();
Plugin opener_plugin();
Plugin process_plugin();
Plugin updater_plugin();

class GtkApp;

class App {
public:
    explicit App(std::shared_ptr<GtkApp> impl) : impl_(std::move(impl)) {}
    AppHandle handle() const;
    // Runs the event loop until the last window has closed or an exit is requested; answers
    // the exit code. A step under way in `restart_after` ends first; after a restart request the
    // new instance is started before it returns, unless a signal asked for the end.
    int run();

private:
    std::shared_ptr<GtkApp> impl_;
};

class Builder {
public:
    Builder();

    // A second registration of the same type is a programming error and ends the process.
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        if (!states_->manage(std::move(state))) duplicate_state(typeid(T).name());
        return *this;
    }
    Builder& plugin(Plugin plugin);
    Builder& on_window_event(WindowEventListener listener);
    // Watched from the start of `build`, before any window exists.
    Builder& on_terminate_request(TerminateRequestListener listener);
    Builder& invoke_handler(InvokeHandler handler);

    // Initialises GTK, the plugins and the schemes and creates the configured windows. The
    // failure text is the shell's description of what went wrong.
    Result<App> build(AppContext context);

private:
    [[noreturn]] static void duplicate_state(const char* type);

    std::shared_ptr<StateRegistry> states_;
    std::vector<Plugin> plugins_;
    std::vector<WindowEventListener> listeners_;
    TerminateRequestListener on_terminate_;
    InvokeHandler handler_;
};

}  // namespace dp::shell
