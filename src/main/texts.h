#pragma once
// The application's own sentences: answers of commands whose engine is not part of this build
// yet, and the start-up failure lines written to standard error.

namespace dp::app::texts {

inline constexpr const char* kNotAvailable = "This feature is not available yet.";
// A command body that ended abnormally (it threw) instead of answering.
inline constexpr const char* kCommandFailed = "The command could not be completed.";

inline constexpr const char* kThreadStartFailed = "unable to create thread with 8MiB stack";
inline constexpr const char* kContextFailed = "The application context could not be built.";
inline constexpr const char* kStartFailed = "Failed to start the desktop player";

}  // namespace dp::app::texts
