#pragma once
// Keeps a running recording from being cut off by the program's end: a close of the main window,
// or a signal asking the program to end, while a recording runs first stops and saves the
// recording, and only then does the application end. No recording starts once the end is decided.

#include "shell/app.h"

namespace dp::app {

// The window-event listener. Main thread; holds the Recorder mutex only to read one field.
void guard_main_window_close(const shell::Window& window, shell::WindowEvent& event);

// The listener for a signal asking the program to end (a logout, a shutdown, `kill`, Ctrl-C, a
// closed terminal): ends with exit code 0 at once when nothing records, else as a close of the
// main window during a recording does. Main thread.
void guard_terminate_request(const shell::AppHandle& app);

// Stops the running recording, waits until its files are saved and asks for exit code 0.
// Runs on the task pool.
void stop_then_exit(shell::AppHandle app);

}  // namespace dp::app
