#pragma once
// Names of new recording files: the cleaned channel name, the cleaned programme title and the
// local start time, created exclusively so that an existing file is never opened.
// Free functions without shared state; safe from any thread.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace dp::recorder {

inline constexpr const char* kCreateRecordingMessage =
    "Cannot create a recording on this drive. Check its connection and write permissions.";
inline constexpr const char* kTooManyRecordingsMessage = "Too many recordings with the same name.";

inline constexpr std::size_t kNamePartChars = 35;
inline constexpr std::size_t kNamePartBytes = 80;
inline constexpr const char* kChannelFallback = "Channel";
inline constexpr const char* kProgramFallback = "Live TV";

// The characters of `text` that may appear in a file name (Unicode letters and numbers, blank,
// "-", "_", "(", ")", "."), in order, until `max_chars` of them or 80 bytes are reached.
std::string filter_name_chars(std::string_view text, std::size_t max_chars);
// `text` without leading and trailing full stops and blanks (U+0020 only).
std::string trim_name_part(std::string_view text);
// The filtered and trimmed name part, or `fallback` when nothing is left.
std::string clean_name_part(std::string_view text, std::string_view fallback);

struct RecordingFile {
    std::string path;
    base::UniqueFd file;
};

// The local date and time now.
std::tm current_local_time();

// Creates "<channel> - <program> - <YYYY-MM-DD HH-MM>.ts" in `folder`, or the first free
// numbered form " (2)" to " (999)", exclusively with mode 0666.
Result<RecordingFile> create_recording_file(const std::string& folder, std::string_view channel,
                                            std::string_view program,
                                            const std::tm& local_time = current_local_time());

}  // namespace dp::recorder
