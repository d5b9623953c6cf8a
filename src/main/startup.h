#pragma once
// The start-up sequence: state objects, plugins, the close guard, the command dispatcher, the
// application context built on its own thread, then the application and its event loop.

namespace dp::app {

// Answers the process's exit code: the event loop's, or 101 when start-up fails (after the
// failure has been written to standard error). Main thread.
int run_app();

}  // namespace dp::app
