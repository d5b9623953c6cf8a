#pragma once
// The application shell on GTK 3 and WebKitGTK 4.1: state objects registered by type, plugins
// with navigation hooks, a window-event listener with a cancellable close, the command bridge,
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
    // new instance is started before it returns.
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
    Builder& invoke_handler(InvokeHandler handler);

    // Initialises GTK, the plugins and the schemes and creates the configured windows. The
    // failure text is the shell's description of what went wrong.
    Result<App> build(AppContext context);

private:
    [[noreturn]] static void duplicate_state(const char* type);

    std::shared_ptr<StateRegistry> states_;
    std::vector<Plugin> plugins_;
    std::vector<WindowEventListener> listeners_;
    InvokeHandler handler_;
};

}  // namespace dp::shell
