#pragma once
// Puts a new program file in place of the running one without a moment in which the path names
// half a file: the bytes go to a temporary file in the same folder, reach the drive, get the
// executable bits and are renamed over the old file. Callable from any thread.

#include <string>
#include <string_view>

namespace dp::service {

// The path the running program was started from, read once (before any installation replaces
// the file, after which the kernel would name the old file as deleted).
const std::string& running_executable();

// True once `path` (absolute) names a file with `bytes`; false leaves `path` as it was (a folder
// the user cannot write, a full drive...).
bool replace_executable(const std::string& path, std::string_view bytes);

}  // namespace dp::service
