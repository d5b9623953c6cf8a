#pragma once
// Recordings as broadcast sources make them, for the playback tests and benchmarks: 1080p at
// 25 pictures a second and about 9 Mbit/s with film grain, a key frame every 12 pictures (each
// over 300 KB), B-frames, AAC sound at 48 kHz, one audio frame per PES packet. The source tells its
// own clock: each picture shows its second in white squares on a black plate, and the sound is a
// tone whose pitch tells the same second, so a page can read which second it shows and which it
// plays. Recordings are cut from one encoded source at the level of transport packets, so those
// seconds keep counting across a restart, and a track can stop for a while as a broadcast's does:
// its packets are left out while the programme clock runs on. No test framework here, so benchmarks
// can use it too.

#include <optional>
#include <string>
#include <vector>

namespace dp::test {

// The source's clock. Second k sounds a tone of kClockToneHz + k * kClockStepHz. Its pictures
// hold a black plate of 36 x 6 units near the bottom left (a unit is 1/45 of the picture's
// height; the plate starts at 2 units from the left and 37 from the top) with up to seven
// squares of 4 units, 5 units apart from 3 units in: square 0 always lit, square i + 1 lit when
// bit i of k is set.
inline constexpr double kClockToneHz = 400;
inline constexpr double kClockStepHz = 40;
inline constexpr int kClockSquares = 7;

// FFmpeg's video filters that draw the clock with `bits` bits of the second (at most 6).
std::string clock_picture_filters(int height, int bits);
// An FFmpeg audio source of the clock's tone.
std::string clock_tone_source();

// Key frames come every 12 pictures from the start of the source: a piece cut at a multiple of
// this many seconds starts with one.
inline constexpr double kKeyFrameSeconds = 0.48;

// Encodes `seconds` of the source into the transport stream `path`.
bool make_broadcast_source(const std::string& path, int seconds);

// Source seconds [from, to) stamped from `stamp` seconds on.
struct Piece {
    double from, to, stamp;
};
enum class Track { video, audio };
// A track's packets left out from source second `from` to `to`; the programme clock references
// that the video's packets carry stay, in packets of their own.
struct Gap {
    Track track;
    double from, to;
};

// Writes `pieces` of `source` (a stream of make_broadcast_source) one after another into `path`.
// A piece whose stamps go on where the last one's ended continues it as one stream; any other
// starts as after a restart of the source: its own tables and counters, its own times.
bool cut_recording(const std::string& source, const std::string& path,
                   const std::vector<Piece>& pieces, std::optional<Gap> gap = std::nullopt);

}  // namespace dp::test
