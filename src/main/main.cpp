// Desktop Player's process entry.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "main/startup.h"

int main() {
    // A write to a pipe or socket whose reader has gone fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    int code = 101;
    try {
        code = dp::app::run_app();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Desktop Player ended after an unrecoverable fault: %s\n", e.what());
    } catch (...) {
        std::fputs("Desktop Player ended after an unrecoverable fault.\n", stderr);
    }
    // Detached worker threads (a recording, say) may still run; ending here without static
    // destructors keeps them from touching state that is being torn down.
    std::fflush(nullptr);
    std::_Exit(code);
}
