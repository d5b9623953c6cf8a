#include "main/close_guard.h"

#include <system_error>

#include "base/runtime.h"
#include "recorder/recorder.h"
#include "service/native_player.h"

namespace dp::app {

void guard_main_window_close(const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEvent::Kind::CloseRequested) return;
    if (window.label != service::kMainWindowLabel) return;
    auto recorder = window.app.state<recorder::Recorder>();
    if (!recorder) return;
    bool active = recorder::lock_recorder_state(*recorder)->active.has_value();
    if (!active) return;
    event.prevent_close();
    try {
        base::task_pool().spawn([app = window.app] { stop_then_exit(app); });
    } catch (const std::system_error&) {
        // No thread could take the save: the window stays open with the recording running,
        // and a later close request tries again.
    }
}

void stop_then_exit(shell::AppHandle app) {
    if (auto recorder = app.state<recorder::Recorder>()) recorder::stop_and_wait(*recorder);
    app.exit(0);
}

}  // namespace dp::app
