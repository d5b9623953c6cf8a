#include "main/close_guard.h"

#include <system_error>

#include "base/runtime.h"
#include "recorder/recorder.h"
#include "service/native_player.h"

namespace dp::app {
namespace {

using Clock = std::chrono::steady_clock;

// What the end of a signal's save leaves of kSignalEndLimit: after the give-up, time for the
// recording task's last steps (FFmpeg killed, its temporary file removed, the final sentence
// stored); after the wait, time for the event loop's end and the windows' teardown.
constexpr auto kAfterGiveUp = std::chrono::seconds(5);
constexpr auto kEnding = std::chrono::seconds(5);

// Decides the end (no recording starts after it) and answers whether a recording runs, which
// the end must save first.
bool end_must_save(const shell::AppHandle& app) {
    auto recorder = app.state<recorder::Recorder>();
    return recorder && recorder::close_recorder(*recorder);
}

// The save of a signal's end, bounded from the first signal's time; then the exit.
void save_within_limit_then_exit(const shell::AppHandle& app, Clock::time_point first_signal) {
    if (auto recorder = app.state<recorder::Recorder>()) {
        const auto wait_until = first_signal + kSignalEndLimit - kEnding;
        recorder::stop_and_wait_until(*recorder, wait_until - kAfterGiveUp, wait_until);
    }
    app.exit(0);
}

}  // namespace

void guard_main_window_close(const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEvent::Kind::CloseRequested) return;
    if (window.label != service::kMainWindowLabel) return;
    if (!end_must_save(window.app)) return;
    event.prevent_close();
    try {
        base::task_pool().spawn([app = window.app] { stop_then_exit(app); });
    } catch (const std::system_error&) {
        // No thread could take the save: the program goes on with the recording running, and
        // a later close tries again.
    }
}

void TerminateGuard::operator()(const shell::AppHandle& app) const {
    // One end is under way from the first signal on; a further signal (a second Ctrl-C, a
    // session's repeated TERM) would only wait for the same save.
    if (*answered_) return;
    *answered_ = true;
    const auto first_signal = Clock::now();
    if (!end_must_save(app)) {
        app.exit(0);
        return;
    }
    try {
        base::task_pool().spawn(
            [app, first_signal] { save_within_limit_then_exit(app, first_signal); });
    } catch (const std::system_error&) {
        // No thread could take the save: this thread does it. The window stops answering, but
        // the program is ending and the wait is bounded.
        save_within_limit_then_exit(app, first_signal);
    }
}

void stop_then_exit(shell::AppHandle app) {
    if (auto recorder = app.state<recorder::Recorder>()) recorder::stop_and_wait(*recorder);
    app.exit(0);
}

}  // namespace dp::app
