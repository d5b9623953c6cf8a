#pragma once
// Keeps a running recording from being cut off by the program's end: a close of the main window,
// or a signal asking the program to end, while a recording runs first stops and saves the
// recording, and only then does the application end. No recording starts once the end is decided.

#include <chrono>
#include <memory>

#include "shell/app.h"

namespace dp::app {

// Within this time of the first signal asking it to end, the program has ended, whatever its
// recording's save does. Whoever sends the signal waits only so long: a session's end kills a
// program still running some 90 s after its signal, which would leave an unfinished MP4
// conversion's temporary file, as large as the recording, in the folder for good.
inline constexpr std::chrono::seconds kSignalEndLimit{60};

// The window-event listener. Main thread; holds the Recorder mutex only to read one field.
void guard_main_window_close(const shell::Window& window, shell::WindowEvent& event);

// The listener for the signals asking the program to end (a logout, a shutdown, `kill`, Ctrl-C,
// a closed terminal). The first one ends with exit code 0 at once when nothing records; else it
// stops and saves the recording as a close of the main window does, but within kSignalEndLimit:
// an MP4 conversion not done in time is given up (the .ts stays saved and listed). Later signals
// change nothing. Main thread; copies share what they have seen.
class TerminateGuard {
public:
    void operator()(const shell::AppHandle& app) const;

private:
    std::shared_ptr<bool> answered_ = std::make_shared<bool>(false);
};

// Stops the running recording, waits until its files are saved and asks for exit code 0.
// Runs on the task pool.
void stop_then_exit(shell::AppHandle app);

}  // namespace dp::app
