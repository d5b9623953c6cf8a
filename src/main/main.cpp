// Desktop Player's process entry.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "main/fault_exit.h"
#include "main/startup.h"

int main() {
    // A write to a pipe or socket whose reader has gone fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // An exception escaping a callback of the event loop ends with code 101, not an abort.
    std::set_terminate(dp::app::end_after_fault);
    int code = dp::app::kFaultExitCode;
    try {
        code = dp::app::run_app();
    } catch (...) {
        dp::app::report_fault(std::current_exception());
    }
    // Detached worker threads (a recording, say) may still run; ending here without static
    // destructors keeps them from touching state that is being torn down.
    std::fflush(nullptr);
    std::_Exit(code);
}
