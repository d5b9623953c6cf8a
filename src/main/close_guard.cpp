#include "main/close_guard.h"

#include <system_error>

#include "base/runtime.h"
#include "recorder/recorder.h"
#include "service/native_player.h"

namespace dp::app {
namespace {

// Decides the end (no recording starts after it) and answers whether it must wait for a running
// recording, whose save and then the exit are on their way.
bool save_before_end(const shell::AppHandle& app) {
    auto recorder = app.state<recorder::Recorder>();
    if (!recorder || !recorder::close_recorder(*recorder)) return false;
    try {
        base::task_pool().spawn([app] { stop_then_exit(app); });
    } catch (const std::system_error&) {
        // No thread could take the save: the program goes on with the recording running, and
        // a later request tries again.
    }
    return true;
}

}  // namespace

void guard_main_window_close(const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEvent::Kind::CloseRequested) return;
    if (window.label != service::kMainWindowLabel) return;
    if (save_before_end(window.app)) event.prevent_close();
}

void guard_terminate_request(const shell::AppHandle& app) {
    if (!save_before_end(app)) app.exit(0);
}

void stop_then_exit(shell::AppHandle app) {
    if (auto recorder = app.state<recorder::Recorder>()) recorder::stop_and_wait(*recorder);
    app.exit(0);
}

}  // namespace dp::app
