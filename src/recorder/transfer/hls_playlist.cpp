/*
 * Builds a MediaPlaylist from playlist text in one forward pass. The line walker cuts and trims
 * each line and hands it to a lambda, which either fills the result or stores a failure and stops
 * the walk by answering false. Two flags carry state from line to line: whether the header was
 * seen, and whether a variant tag still waits for its address. The tests on a line run from
 * specific tags to the general "#" case, and what is left counts as an address.
 */
#include "recorder/transfer/hls_playlist.h"

#include <algorithm>
#include <limits>

#include "base/unicode.h"

namespace dp::recorder {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An optional single "+" and one or more decimal digits, nothing else, within 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly the 64-bit maximum and passes, while 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Lines end at a line feed, a carriage return right before it belonging to the line end; a
// final line feed opens no further line. Calls `take` with each line trimmed of Unicode white
// space until it answers false.
template <class Take>
void for_each_line(std::string_view text, Take take) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!take(base::trim_white_space(line))) return;
    }
}

}  // namespace

Result<MediaPlaylist> parse_media_playlist(std::string_view text, const base::Url& base) {
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

    MediaPlaylist playlist;
    bool header_seen = false;
    bool variant_mark = false;
    std::optional<Failure> failure;

    auto take_line = [&](std::string_view line) -> bool {
        auto refuse = [&](const char* sentence) {
            failure = fail(sentence);
            return false;
        };
        auto rest_after = [&](std::string_view tag) -> std::optional<std::string_view> {
            if (!line.starts_with(tag)) return std::nullopt;
            return line.substr(tag.size());
        };

        // Stands before the blank-line test, so even an empty first line is refused.
        if (!header_seen) {
            if (line != "#EXTM3U") return refuse(kNotHlsPlaylistMessage);
            header_seen = true;
            return true;
        }
        if (line.empty()) return true;
        if (auto rest = rest_after("#EXT-X-MEDIA-SEQUENCE:")) {
            auto number = read_number(*rest);
            if (!number) return refuse(kInvalidSegmentSequenceMessage);
            playlist.media_sequence = *number;
            return true;
        }
        if (auto rest = rest_after("#EXT-X-TARGETDURATION:")) {
            auto number = read_number(*rest);
            if (!number) return refuse(kInvalidTargetDurationMessage);
            // Polls at half the target duration, within bounds: 6 gives 3000 ms, 0 gives 500 ms
            // and 60 gives 5000 ms.
            auto seconds = std::clamp<std::uint64_t>(*number, 1, 10);
            playlist.poll_interval = std::chrono::milliseconds(seconds * 500);
            return true;
        }
        if (line.starts_with("#EXT-X-STREAM-INF:")) {
            variant_mark = true;
            return true;
        }
        // Must precede the general "#" test, which would skip these tags and let the segments
        // through. A key line passes only on an exact match, so METHOD=NONE followed by further
        // attributes is refused.
        if (line.starts_with("#EXT-X-MAP:") || line.starts_with("#EXT-X-BYTERANGE:") ||
            (line.starts_with("#EXT-X-KEY:") && line != "#EXT-X-KEY:METHOD=NONE"))
            return refuse(kUnsupportedMediaMessage);
        if (line == "#EXT-X-ENDLIST") {
            playlist.end_list = true;
            return true;
        }
        if (line.starts_with("#")) return true;

        auto address = base::Url::parse(line, base);
        if (!address) return refuse(kInvalidMediaUrlMessage);
        if (address->scheme() != "https") return refuse(kUnsupportedMediaUrlMessage);
        if (variant_mark) {
            // Later variants are dropped, but the mark is still cleared for each, so their
            // addresses do not land among the segments.
            if (!playlist.variant) playlist.variant = std::move(*address);
            variant_mark = false;
        } else {
            playlist.segments.push_back(std::move(*address));
        }
        return true;
    };

    for_each_line(text, take_line);
    if (failure) return *failure;
    // Reached only when the text held no line at all, since a wrong first line has already set the
    // failure.
    if (!header_seen) return fail(kNotHlsPlaylistMessage);
    return playlist;
}

}  // namespace dp::recorder
