#pragma once
// The playlist parser's table of cases: the unit test checks each answer, and the fuzz harness
// starts its corpus from the same texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recorder/transfer/hls_playlist.h"

namespace dp::recorder::test {

// Where the playlist was finally fetched from, after redirects.
inline const char* const kHlsPlaylistBase = "https://cdn.example.net/hls/ch7/index.m3u8?token=abc";

struct HlsExpected {
    std::vector<std::string> segments{};
    std::optional<std::string> variant{};
    std::chrono::milliseconds poll_interval{2000};
    std::uint64_t media_sequence = 0;
    bool end_list = false;
};

struct HlsCase {
    const char* name;
    std::string text;
    // Either the record or the sentence.
    std::optional<HlsExpected> playlist;
    const char* sentence = nullptr;
};

inline std::vector<HlsCase> hls_playlist_cases() {
    const std::string seg = "https://cdn.example.net/hls/ch7/";
    return {
        // Header, byte-order marks and line ends.
        {"header alone gives the defaults", "#EXTM3U", HlsExpected{}},
        {"byte-order marks, blanks and CRLF around the header",
         "\xEF\xBB\xBF\xEF\xBB\xBF  #EXTM3U \t\r\nseg1.ts\r\n",
         HlsExpected{.segments = {seg + "seg1.ts"}}},
        {"Unicode white space around lines",
         "\xC2\xA0#EXTM3U\xE3\x80\x80\n\xE2\x80\x83seg1.ts\xC2\xA0",
         HlsExpected{.segments = {seg + "seg1.ts"}}},
        {"last line without a line end", "#EXTM3U\nseg1.ts",
         HlsExpected{.segments = {seg + "seg1.ts"}}},
        {"empty lines are ignored", "#EXTM3U\n\n\r\n  \nseg1.ts\n\n",
         HlsExpected{.segments = {seg + "seg1.ts"}}},
        {"header in lower case", "#extm3u\nseg1.ts", std::nullopt, kNotHlsPlaylistMessage},
        {"empty text", "", std::nullopt, kNotHlsPlaylistMessage},
        {"only byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF", std::nullopt, kNotHlsPlaylistMessage},
        {"a blank before the byte-order mark keeps it", " \xEF\xBB\xBF#EXTM3U", std::nullopt,
         kNotHlsPlaylistMessage},
        {"empty first line", "\n#EXTM3U", std::nullopt, kNotHlsPlaylistMessage},
        {"header with more on its line", "#EXTM3U x", std::nullopt, kNotHlsPlaylistMessage},
        {"an HTML page", "<html><body>Not found</body></html>", std::nullopt,
         kNotHlsPlaylistMessage},
        {"a lone carriage return does not end a line", "#EXTM3U\rseg1.ts", std::nullopt,
         kNotHlsPlaylistMessage},

        // Media sequence and the number rule.
        {"media sequence with a plus sign", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:+12",
         HlsExpected{.media_sequence = 12}},
        {"largest media sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615",
         HlsExpected{.media_sequence = 18446744073709551615u}},
        {"leading zeros", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:007", HlsExpected{.media_sequence = 7}},
        {"a later media sequence replaces the earlier",
         "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-MEDIA-SEQUENCE:9",
         HlsExpected{.media_sequence = 9}},
        {"negative media sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-1", std::nullopt,
         kInvalidSegmentSequenceMessage},
        {"media sequence of 2^64", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551616",
         std::nullopt, kInvalidSegmentSequenceMessage},
        {"media sequence far past 2^64", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:99999999999999999999999",
         std::nullopt, kInvalidSegmentSequenceMessage},
        {"empty media sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:", std::nullopt,
         kInvalidSegmentSequenceMessage},
        {"lone plus sign", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:+", std::nullopt,
         kInvalidSegmentSequenceMessage},
        {"two plus signs", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:++1", std::nullopt,
         kInvalidSegmentSequenceMessage},
        {"blank inside the tag", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE: 12", std::nullopt,
         kInvalidSegmentSequenceMessage},
        {"fullwidth digits", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:\xEF\xBC\x91", std::nullopt,
         kInvalidSegmentSequenceMessage},

        // Target duration and the poll interval.
        {"target duration 0", "#EXTM3U\n#EXT-X-TARGETDURATION:0",
         HlsExpected{.poll_interval = std::chrono::milliseconds(500)}},
        {"target duration 1", "#EXTM3U\n#EXT-X-TARGETDURATION:1",
         HlsExpected{.poll_interval = std::chrono::milliseconds(500)}},
        {"target duration 4", "#EXTM3U\n#EXT-X-TARGETDURATION:4",
         HlsExpected{.poll_interval = std::chrono::milliseconds(2000)}},
        {"target duration 6", "#EXTM3U\n#EXT-X-TARGETDURATION:6",
         HlsExpected{.poll_interval = std::chrono::milliseconds(3000)}},
        {"target duration 10", "#EXTM3U\n#EXT-X-TARGETDURATION:10",
         HlsExpected{.poll_interval = std::chrono::milliseconds(5000)}},
        {"target duration 11", "#EXTM3U\n#EXT-X-TARGETDURATION:11",
         HlsExpected{.poll_interval = std::chrono::milliseconds(5000)}},
        {"largest target duration", "#EXTM3U\n#EXT-X-TARGETDURATION:18446744073709551615",
         HlsExpected{.poll_interval = std::chrono::milliseconds(5000)}},
        {"a later target duration replaces the earlier",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-TARGETDURATION:+2",
         HlsExpected{.poll_interval = std::chrono::milliseconds(1000)}},
        {"fractional target duration", "#EXTM3U\n#EXT-X-TARGETDURATION:6.006", std::nullopt,
         kInvalidTargetDurationMessage},
        {"empty target duration", "#EXTM3U\n#EXT-X-TARGETDURATION:", std::nullopt,
         kInvalidTargetDurationMessage},
        {"target duration of 2^64", "#EXTM3U\n#EXT-X-TARGETDURATION:18446744073709551616",
         std::nullopt, kInvalidTargetDurationMessage},

        // Variants.
        {"master playlist takes the first variant",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=3000000\nhigh/index.m3u8\n",
         HlsExpected{.variant = seg + "low/index.m3u8"}},
        {"tag without its colon is ignored", "#EXTM3U\n#EXT-X-STREAM-INF\nlow/index.m3u8",
         HlsExpected{.segments = {seg + "low/index.m3u8"}}},
        {"stream info as the last line", "#EXTM3U\nseg1.ts\n#EXT-X-STREAM-INF:BANDWIDTH=1",
         HlsExpected{.segments = {seg + "seg1.ts"}}},
        {"tags between stream info and its address keep the mark",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\n# note\n\n"
         "v.m3u8\nseg1.ts",
         HlsExpected{.segments = {seg + "seg1.ts"}, .variant = seg + "v.m3u8"}},
        {"a later variant address is still checked",
         "#EXTM3U\n#EXT-X-STREAM-INF:A=1\nv1.m3u8\n#EXT-X-STREAM-INF:A=2\nhttp://x/v2.m3u8",
         std::nullopt, kUnsupportedMediaUrlMessage},
        {"variant on http", "#EXTM3U\n#EXT-X-STREAM-INF:A=1\nhttp://cdn.example.net/v.m3u8",
         std::nullopt, kUnsupportedMediaUrlMessage},

        // Keys, maps and byte ranges.
        {"key with method NONE is ignored", "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\nseg1.ts",
         HlsExpected{.segments = {seg + "seg1.ts"}}},
        {"AES-128 key", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\nseg1.ts", std::nullopt,
         kUnsupportedMediaMessage},
        {"NONE with more attributes", "#EXTM3U\n#EXT-X-KEY:METHOD=NONE,URI=\"\"", std::nullopt,
         kUnsupportedMediaMessage},
        {"method in lower case", "#EXTM3U\n#EXT-X-KEY:METHOD=none", std::nullopt,
         kUnsupportedMediaMessage},
        {"media initialization map", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"", std::nullopt,
         kUnsupportedMediaMessage},
        {"byte range", "#EXTM3U\n#EXT-X-BYTERANGE:1000@0\nseg1.ts", std::nullopt,
         kUnsupportedMediaMessage},
        {"tag names are case-sensitive",
         "#EXTM3U\n#EXT-X-Key:METHOD=AES-128\n#ext-x-map:URI=\"i\"\n#ext-x-endlist\nseg1.ts",
         HlsExpected{.segments = {seg + "seg1.ts"}}},
        {"tag without its colon is a comment", "#EXTM3U\n#EXT-X-KEY\n#EXT-X-BYTERANGE\nseg1.ts",
         HlsExpected{.segments = {seg + "seg1.ts"}}},

        // End list.
        {"segments after the end list are still listed",
         "#EXTM3U\n#EXTINF:6,\nseg1.ts\n#EXT-X-ENDLIST\n#EXTINF:6,\nseg2.ts",
         HlsExpected{.segments = {seg + "seg1.ts", seg + "seg2.ts"}, .end_list = true}},
        {"end list with more on its line is ignored", "#EXTM3U\n#EXT-X-ENDLIST:YES", HlsExpected{}},

        // Address lines.
        {"relative paths resolve against the playlist's directory",
         "#EXTM3U\nseg1.ts\n./a/seg2.ts\n../up.ts\n/root.ts?x=1\n?only",
         HlsExpected{.segments = {seg + "seg1.ts", seg + "a/seg2.ts",
                                  "https://cdn.example.net/hls/up.ts",
                                  "https://cdn.example.net/root.ts?x=1", seg + "index.m3u8?only"}}},
        {"absolute address on another https host",
         "#EXTM3U\nhttps://edge2.example.org:8443/s/1.ts?sig=a%20b\n//edge3.example.org/2.ts",
         HlsExpected{.segments = {"https://edge2.example.org:8443/s/1.ts?sig=a%20b",
                                  "https://edge3.example.org/2.ts"}}},
        {"address with blanks inside is encoded", "#EXTM3U\nseg 1.ts",
         HlsExpected{.segments = {seg + "seg%201.ts"}}},
        {"http segment", "#EXTM3U\nseg1.ts\nhttp://cdn.example.net/seg2.ts", std::nullopt,
         kUnsupportedMediaUrlMessage},
        {"other scheme", "#EXTM3U\ndata:video/mp2t,x", std::nullopt, kUnsupportedMediaUrlMessage},
        {"address that does not parse", "#EXTM3U\nhttps://bad host/seg.ts", std::nullopt,
         kInvalidMediaUrlMessage},
        {"address with an invalid port", "#EXTM3U\n//cdn.example.net:99999/seg.ts", std::nullopt,
         kInvalidMediaUrlMessage},

        // The first failing line decides.
        {"address fails before a later key",
         "#EXTM3U\nhttps://bad host/\n#EXT-X-KEY:METHOD=AES-128", std::nullopt,
         kInvalidMediaUrlMessage},
        {"key fails before a later address",
         "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\nhttps://bad host/", std::nullopt,
         kUnsupportedMediaMessage},
        {"sequence fails before a later duration",
         "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:x\n#EXT-X-TARGETDURATION:y", std::nullopt,
         kInvalidSegmentSequenceMessage},
    };
}

}  // namespace dp::recorder::test
