#pragma once
// The handle through which commands and tasks reach the application: managed state by type,
// windows, the folder picker, the opener, the local file protocol, exit and restart. Cheap to
// copy; every member may be called from any thread (window work is carried out on the main
// thread, and the picker must not be called from it).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/result.h"

namespace dp::shell {

struct AppContext;

// State objects by type; filled before the application is built, read-only afterwards.
class StateRegistry {
public:
    // False when a value of this type is registered already.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// A window that shows an external page in a web context of its own, which reaches neither
// the commands nor the local file protocol. Like every window of the shell it refuses each
// request of its page to open a new window.
struct WindowSpec {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;  // inner size in logical pixels
    int height = 600;
};

// What the shell does for the program. The GTK application implements it; tests fake it.
// Failures carry the shell's own description, which callers replace by their sentences.
class Platform {
public:
    virtual ~Platform() = default;
    // Ends the event loop; the process then exits with `code`.
    virtual void exit(int code) = 0;
    // Ends the event loop and starts the program anew, unless a signal has asked the program to
    // end (a logout, a shutdown): that end stands.
    virtual void restart() = 0;
    // Runs `step` and, when it answers true, restarts as above. The program does not end while
    // `step` runs, so a step that finishes after an exit request still gets its restart; once
    // the event loop has ended no step starts and the answer is false. Not for the main thread;
    // `step` must not wait for it either.
    virtual bool restart_after(const std::function<bool()>& step) = 0;
    virtual bool has_window(std::string_view label) = 0;
    // Brings a visible window to the front; a minimized or hidden one stays as it is.
    virtual Status focus_window(std::string_view label) = 0;
    // Fails when the label is in use.
    virtual Status build_window(WindowSpec spec) = 0;
    // Shows the folder picker and waits for the user: a path (or a URL when the picked folder
    // has no local path), or none when the user cancelled.
    virtual Result<std::optional<std::string>> pick_folder(const std::string& title) = 0;
    // Shows the file selected in the file manager.
    virtual Status reveal_file(const std::string& path) = 0;
    // Lets the local file protocol serve this one absolute path for the rest of the process.
    virtual Status allow_file(const std::string& path) = 0;
    // The per-user data directory of the application (named after its identifier).
    virtual std::string data_dir() = 0;
};

class AppHandle {
public:
    AppHandle() = default;
    AppHandle(std::shared_ptr<const StateRegistry> states, std::shared_ptr<Platform> platform,
              const AppContext* context = nullptr)
        : states_(std::move(states)), platform_(std::move(platform)), context_(context) {}

    template <class T>
    std::shared_ptr<T> state() const {
        return states_ ? states_->get<T>() : nullptr;
    }

    // The compiled-in context; null only in tests that build a handle by hand.
    const AppContext* context() const { return context_; }

    void exit(int code) const { platform_->exit(code); }
    void restart() const { platform_->restart(); }
    bool restart_after(const std::function<bool()>& step) const {
        return platform_->restart_after(step);
    }
    bool has_window(std::string_view label) const { return platform_->has_window(label); }
    Status focus_window(std::string_view label) const { return platform_->focus_window(label); }
    Status build_window(WindowSpec spec) const { return platform_->build_window(std::move(spec)); }
    Result<std::optional<std::string>> pick_folder(const std::string& title) const {
        return platform_->pick_folder(title);
    }
    Status reveal_file(const std::string& path) const { return platform_->reveal_file(path); }
    Status allow_file(const std::string& path) const { return platform_->allow_file(path); }
    std::string data_dir() const { return platform_->data_dir(); }

private:
    std::shared_ptr<const StateRegistry> states_;
    std::shared_ptr<Platform> platform_;
    const AppContext* context_ = nullptr;
};

}  // namespace dp::shell
