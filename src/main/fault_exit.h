#pragma once
// The end of the process after an unrecoverable fault: one line on standard error, then exit
// code 101. Used for an exception that escapes start-up and as the terminate handler, which
// catches an exception escaping a callback of the event loop on the main thread.

#include <exception>

namespace dp::app {

inline constexpr int kFaultExitCode = 101;

// Writes the fault line for `fault` (none: a fault without an exception) to standard error.
void report_fault(std::exception_ptr fault);

// The terminate handler: reports the exception in flight, if any, and ends the process with
// code 101 at once, without static destructors (detached workers may still run).
[[noreturn]] void end_after_fault();

}  // namespace dp::app
