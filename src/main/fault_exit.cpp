/*
 * Writes one line about a fault to standard error and, as the terminate handler, ends the process
 * at once.
 */
#include "main/fault_exit.h"

#include <cstdio>
#include <cstdlib>

#include "main/texts.h"

namespace dp::app {

void report_fault(std::exception_ptr fault) {
    if (fault) {
        try {
            std::rethrow_exception(fault);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", texts::kUnrecoverableFault, e.what());
            return;
        } catch (...) {
        }
    }
    // Reached without an exception, or with one not derived from std::exception, which has no text
    // to print.
    std::fprintf(stderr, "%s.\n", texts::kUnrecoverableFault);
}

void end_after_fault() {
    report_fault(std::current_exception());
    // _Exit need not flush the stdio buffers, so this comes first.
    std::fflush(nullptr);
    std::_Exit(kFaultExitCode);
}

}  // namespace dp::app
