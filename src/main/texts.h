#pragma once
// The application's own sentences: the start-up failure lines written to standard error.

namespace dp::app::texts {

inline constexpr const char* kThreadStartFailed = "unable to create thread with 8MiB stack";
inline constexpr const char* kContextFailed = "The application context could not be built.";
inline constexpr const char* kStartFailed = "Failed to start the desktop player";

}  // namespace dp::app::texts
