#pragma once
// What the service commands need of the desktop shell: its windows and its restart. The GTK
// shell implements it (window work is carried out on its main thread while the caller waits);
// tests implement it with fakes. Every member may be called from any thread but the main one.

#include <functional>
#include <string>
#include <string_view>

namespace dp::service {

// A top-level window showing an external page. The shell gives it a web context of its own (the
// page reaches no command), refuses every request of its page to open a further window, and
// confines its navigation to the page's origin.
struct ExternalWindow {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;  // inner size in logical pixels
    int height = 0;
};

class ServicePlatform {
public:
    virtual ~ServicePlatform() = default;

    // Whether a window with this label exists now.
    virtual bool has_window(std::string_view label) = 0;

    // Asks the window to take the focus: a visible window comes to the front and the application
    // becomes active; a minimized or hidden one stays as it is. False when the shell refuses.
    virtual bool focus_window(std::string_view label) = 0;

    // Builds and shows the window; false when it cannot be built, a window with the same label
    // existing included.
    virtual bool open_window(const ExternalWindow& window) = 0;

    // Runs `install` and, when it succeeds, ends the event loop with the restart exit code and
    // starts the program anew from the path it was started from (not /proc/self/exe, which
    // still names the replaced file). The program does not end while `install` runs, so an
    // installed update is always followed by the relaunch, even when an exit was asked for
    // meanwhile; once the program is ending, `install` does not run and the answer is false.
    virtual bool install_then_restart(const std::function<bool()>& install) = 0;
};

}  // namespace dp::service
