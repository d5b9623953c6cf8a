#pragma once
// The application's own sentences: the start-up and fault lines written to standard error.

namespace dp::app::texts {

inline constexpr const char* kThreadStartFailed = "unable to create thread with 8MiB stack";
inline constexpr const char* kContextFailed = "The application context could not be built.";
inline constexpr const char* kStartFailed = "Failed to start the desktop player";
// Followed by ": " and the fault's description when it has one, else by a full stop.
inline constexpr const char* kUnrecoverableFault =
    "Desktop Player ended after an unrecoverable fault";

}  // namespace dp::app::texts
