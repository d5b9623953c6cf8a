#pragma once
// Keeps a running recording from being cut off when the user closes the main window: the
// close is cancelled, the recording is stopped and saved, and then the application ends.

#include "shell/app.h"

namespace dp::app {

// The window-event listener. Main thread; holds the Recorder mutex only to read one field.
void guard_main_window_close(const shell::Window& window, shell::WindowEvent& event);

// Stops the running recording, waits until its files are saved and asks for exit code 0.
// Runs on the task pool.
void stop_then_exit(shell::AppHandle app);

}  // namespace dp::app
