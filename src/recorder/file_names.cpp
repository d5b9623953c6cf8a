/*
 * Builds the name of a new recording from a channel, a programme title and a local time, and
 * creates the file under it. Both texts go through the same filter, trim and fallback before they
 * are joined with the time. Creating the file is also the test for whether a name is free, so no
 * gap lies between checking and opening.
 */
#include "recorder/file_names.h"

#include <cerrno>
#include <variant>

#include "base/path.h"
#include "base/unicode.h"

namespace dp::recorder {
namespace {

constexpr int kLastNumber = 999;

bool is_kept(char32_t cp) {
    switch (cp) {
        case U' ':
        case U'-':
        case U'_':
        case U'(':
        case U')':
        case U'.':
            return true;
        default:
            return base::is_alphanumeric(cp);
    }
}

std::string format_time_part(const std::tm& local_time) {
    char buffer[64];
    // The name resolves only to the minute, so a second recording of the same programme within
    // that minute gets a number.
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H-%M", &local_time);
    return std::string(buffer, n);
}

}  // namespace

std::string filter_name_chars(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    std::size_t pos = 0;
    while (pos < text.size() && chars < max_chars) {
        std::size_t start = pos;
        auto cp = base::next_code_point(text, pos);
        // Dropped characters do not count towards max_chars. The loop ends only if next_code_point
        // moves pos forward for malformed bytes too.
        if (!cp || !is_kept(*cp)) continue;
        // A character that would pass the byte limit ends the part, even if shorter ones follow.
        if (out.size() + (pos - start) > kNamePartBytes) break;
        out.append(text.substr(start, pos - start));
        ++chars;
    }
    return out;
}

std::string trim_name_part(std::string_view text) {
    auto trimmed = [](char c) { return c == '.' || c == ' '; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && trimmed(text[begin])) ++begin;
    while (end > begin && trimmed(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string clean_name_part(std::string_view text, std::string_view fallback) {
    // Trimming comes second because filtering can expose a blank at the edge: "News /" becomes
    // "News " and then "News".
    std::string part = trim_name_part(filter_name_chars(text, kNamePartChars));
    if (part.empty()) return std::string(fallback);
    return part;
}

std::tm current_local_time() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

Result<RecordingFile> create_recording_file(const std::string& folder, std::string_view channel,
                                            std::string_view program, const std::tm& local_time) {
    const std::string base = clean_name_part(channel, kChannelFallback) + " - " +
                             clean_name_part(program, kProgramFallback) + " - " +
                             format_time_part(local_time);
    for (int n = 1; n <= kLastNumber; ++n) {
        std::string name = n == 1 ? base + ".ts" : base + " (" + std::to_string(n) + ").ts";
        std::string path = base::join_path(folder, name);
        auto created = base::create_exclusive(path, 0666);
        if (auto* fd = std::get_if<base::UniqueFd>(&created)) {
            return RecordingFile{std::move(path), std::move(*fd)};
        }
        // Only a taken name is worth another number; other errors end the search at once.
        if (std::get<int>(created) != EEXIST) return fail(kCreateRecordingMessage);
    }
    return fail(kTooManyRecordingsMessage);
}

}  // namespace dp::recorder
