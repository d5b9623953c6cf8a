#pragma once
// Reads one fetched HLS playlist into the list of segments a recording saves next. Only what can
// be stored as an MPEG transport stream is accepted: plain segments over https, no keys, byte
// ranges or MP4 fragments. A master playlist counts for its first variant. A pure function,
// safe on any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace dp::recorder {

inline constexpr const char* kNotHlsPlaylistMessage = "The stream did not return an HLS playlist.";
inline constexpr const char* kInvalidSegmentSequenceMessage = "Invalid HLS segment sequence.";
inline constexpr const char* kInvalidTargetDurationMessage = "Invalid HLS target duration.";
inline constexpr const char* kUnsupportedMediaMessage =
    "This playlist uses encrypted, byte-range, or fragmented MP4 media. Choose an MPEG-TS stream.";
inline constexpr const char* kInvalidMediaUrlMessage = "Invalid HLS media URL.";
inline constexpr const char* kUnsupportedMediaUrlMessage =
    "The playlist contains an unsupported media URL.";

struct MediaPlaylist {
    std::vector<base::Url> segments;   // absolute https addresses, in the order of their lines
    std::optional<base::Url> variant;  // the first address after "#EXT-X-STREAM-INF:"
    std::chrono::milliseconds poll_interval{2000};
    std::uint64_t media_sequence = 0;  // sequence number of segments[0]
    bool end_list = false;
};

// `base` is the playlist's final address after redirects; address lines resolve against it.
// Answers the record, or the sentence of the first line that fails.
Result<MediaPlaylist> parse_media_playlist(std::string_view text, const base::Url& base);

}  // namespace dp::recorder
