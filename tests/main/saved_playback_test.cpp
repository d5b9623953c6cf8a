// Saved recordings played with "Play in App" in the real program, in both rendering modes:
// recordings that start between key frames (as real ones do: the user presses Record wherever
// the stream is) and their MP4 copies, each played again and again, alternating, and after it
// has ended; hour-long ones, which must play without being read whole and seek anywhere; a
// recording made from the page with its MP4 copy; and HD recordings as broadcast makes them,
// whose source restarted or whose sound or picture stopped for a while, measured against the
// clock they show and sound (sync_meter.h). Each time the picture must move on.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_flow.h"
#include "recorder/catalog.h"
#include "support/broadcast_media.h"
#include "sync_meter.h"

namespace dp::test {
namespace {

// Runs a shell command line without its diagnostics; false when it fails.
bool run(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// The MP4 copy of `ts` as the recording engine makes it (with its retry for ADTS sound).
bool make_mp4_copy(const std::string& ts, const std::string& mp4) {
    return run("ffmpeg -nostdin -loglevel quiet -f mpegts -i '" + ts +
               "' -map '0:v?' -map '0:a?' -c copy -bsf:a aac_adtstoasc"
               " -movflags frag_keyframe+empty_moov+default_base_moof -f mp4 pipe:1 > '" +
               mp4 + "'");
}

// A transport stream of `seconds` with a key frame every ten, starting `lead` seconds before
// one: the source is cut at the packet that far into it, measured by size.
bool make_cut_recording(const std::string& path, int seconds, double lead) {
    const int gop = 10;
    std::string source = path + ".source";
    if (!run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x180:rate=25"
             " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
             std::to_string(seconds + gop) +
             " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 250 -keyint_min 250"
             " -sc_threshold 0 -c:a aac -b:a 64k -f mpegts '" +
             source + "'")) {
        return false;
    }
    std::uintmax_t size = std::filesystem::file_size(source);
    auto cut = static_cast<std::uintmax_t>(size * ((gop - lead) / (seconds + gop))) / 188 * 188;
    std::ifstream in(source, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(cut));
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    std::filesystem::remove(source);
    return true;
}

// A recording whose source restarted halfway: `half` seconds of picture and sound stamped from
// `first` seconds on, then `half` more stamped from `second` on, as an encoder restart or a
// failover leaves them. A first time close to 2^33 ticks (95,443.7 s) makes the clock wrap
// within the first half instead.
bool make_jumping_recording(const std::string& path, int half, double first, double second,
                            const std::string& picture) {
    auto part = [&](int from, double stamp, const std::string& out) {
        return run("ffmpeg -nostdin -y -f lavfi -i testsrc2=" + picture +
                   " -f lavfi -i sine=frequency=440:sample_rate=48000 -ss " + std::to_string(from) +
                   " -t " + std::to_string(half) +
                   " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac -b:a 32k"
                   " -output_ts_offset " +
                   std::to_string(stamp) + " -f mpegts '" + out + "'");
    };
    std::string a = path + ".a", b = path + ".b";
    bool made = part(0, first, a) && (second < 0 || part(half, second, b));
    if (made) {
        std::ofstream out(path, std::ios::binary);
        out << std::ifstream(a, std::ios::binary).rdbuf();
        if (second >= 0) out << std::ifstream(b, std::ios::binary).rdbuf();
    }
    std::filesystem::remove(a);
    std::filesystem::remove(b);
    return made;
}

// Where the sources of the HD recordings restart, and where one track stops and goes on: the
// picture at key frames, which come every kKeyFrameSeconds.
constexpr double kRestart = 42 * kKeyFrameSeconds;        // 20.16 s
constexpr double kFirstRestart = 44 * kKeyFrameSeconds;   // 21.12 s
constexpr double kSecondRestart = 69 * kKeyFrameSeconds;  // 33.12 s
constexpr double kSoundStops = 15, kSoundGoesOn = 20;
// A recording that starts at a key frame whose sound's first frame comes a little after it, as
// at most key frames of a broadcast.
constexpr double kLateStart = 11 * kKeyFrameSeconds;      // 5.28 s
constexpr double kPictureStops = 31 * kKeyFrameSeconds;   // 14.88 s
constexpr double kPictureGoesOn = 42 * kKeyFrameSeconds;  // 20.16 s
// Below this the element's time says that a playback from the start has not run yet.
constexpr double kStartSeconds = 0.5;

class SavedPlayback : public InEachRenderingMode<AppFlow> {
protected:
    static constexpr const char* kSmall = "size=320x180:rate=25";
    static constexpr const char* kTiny = "size=160x90:rate=5";

    // The media is made once and kept beside the build, as the fake world's is: making the
    // hour-long recording takes a while.
    static void SetUpTestSuite() {
        const std::string name = "saved-playback-media-v4";
        media_ = std::string(DP_BINARY_DIR) + "/" + name;
        if (std::filesystem::exists(media_ + "/done")) return;
        // Earlier versions go: they hold gigabytes.
        for (const auto& entry : std::filesystem::directory_iterator(DP_BINARY_DIR)) {
            std::string found = entry.path().filename().string();
            if (found.rfind("saved-playback-media-v", 0) == 0 && found != name) {
                std::filesystem::remove_all(entry.path());
            }
        }
        std::filesystem::remove_all(media_);
        const std::string m = media_ + ".partial/";
        std::filesystem::remove_all(m);
        std::filesystem::create_directories(m);
        bool made = make_cut_recording(m + "Cut A.ts", 20, 3.3) &&
                    make_cut_recording(m + "Cut B.ts", 20, 7.1) &&
                    make_mp4_copy(m + "Cut A.ts", m + "Cut A.mp4") &&
                    run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=160x90:rate=5"
                        " -f lavfi -i sine=frequency=440:sample_rate=16000 -t 3600"
                        " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50"
                        " -c:a aac -b:a 24k -ac 1 -f mpegts '" +
                        m + "Hour.ts'") &&
                    make_mp4_copy(m + "Hour.ts", m + "Hour.mp4") &&
                    // Forward by an hour, back by 5,000 s, across the 33-bit wrap, and a
                    // long one forward by ten hours halfway.
                    make_jumping_recording(m + "Jump ahead.ts", 20, 0, 3620, kSmall) &&
                    make_jumping_recording(m + "Jump back.ts", 20, 5000, 20, kSmall) &&
                    make_jumping_recording(m + "Wrap.ts", 20, 95433, -1, kSmall) &&
                    make_jumping_recording(m + "Long jump.ts", 1500, 0, 37500, kTiny) &&
                    make_broadcast_recordings(m);
        std::error_code error;
        if (made) std::filesystem::rename(media_ + ".partial", media_, error);
        if (!made || error) {
            media_.clear();
            return;
        }
        std::ofstream(media_ + "/done") << "";
    }

    // HD recordings as broadcast sources make them (support/broadcast_media.h), cut from one
    // source of 45 s where its key frames are.
    static bool make_broadcast_recordings(const std::string& m) {
        const std::string source = m + "HD source.ts";
        // An hour of the first 12 s over and over, stamped on.
        std::vector<Piece> hour;
        for (int i = 0; i < 300; ++i) hour.push_back({0, 12, 12.0 * i});
        const double r = kRestart, end = 2 * kRestart;
        bool made =
            make_broadcast_source(source, 45) &&
            cut_recording(source, m + "HD steady.ts", {{0, 45, 0}}) &&
            cut_recording(source, m + "HD ahead.ts", {{0, r, 0}, {r, end, r + 3600}}) &&
            cut_recording(source, m + "HD back.ts", {{0, r, 5000}, {r, end, r}}) &&
            cut_recording(source, m + "HD two restarts.ts",
                          {{0, kFirstRestart, 0},
                           {kFirstRestart, kSecondRestart, kFirstRestart + 7200},
                           {kSecondRestart, 45, 3}}) &&
            cut_recording(source, m + "HD from a key frame.ts", {{kLateStart, end, kLateStart}}) &&
            cut_recording(source, m + "HD sound gap.ts", {{0, end, 0}},
                          Gap{Track::audio, kSoundStops, kSoundGoesOn}) &&
            // Its MP4 copy keeps the gap in the sound's times.
            make_mp4_copy(m + "HD sound gap.ts", m + "HD sound gap.mp4") &&
            cut_recording(source, m + "HD picture gap.ts", {{0, end, 0}},
                          Gap{Track::video, kPictureStops, kPictureGoesOn}) &&
            cut_recording(source, m + "HD hour.ts", hour);
        std::filesystem::remove(source);
        return made;
    }

    // Puts the suite's media into the recording folder and into the catalog, as the engine does
    // for recordings. A link serves as a copy: the program only reads them, and the HD hour
    // holds 4 GB.
    void add_recordings(const std::vector<std::string>& names) {
        ASSERT_FALSE(media_.empty()) << "the test media could not be made with ffmpeg";
        auto catalog = recorder::load_catalog(catalog_path());
        ASSERT_TRUE(catalog);
        for (const auto& name : names) {
            std::string path = folder_ + "/" + name;
            std::error_code linked;
            std::filesystem::create_hard_link(media_ + "/" + name, path, linked);
            if (linked) std::filesystem::copy_file(media_ + "/" + name, path);
            auto metadata = recorder::path_metadata(path);
            ASSERT_TRUE(metadata) << path;
            catalog->files[path] = recorder::file_identity_of(*metadata);
        }
        ASSERT_TRUE(recorder::save_catalog(catalog_path(), *catalog));
    }

    // Clicks "Play in App" in the library row of `name`.
    bool play(const std::string& name) {
        std::string button;
        bool found = wait_until([&] {
            Json index = page_.run_async(
                "const rows = [...document.querySelectorAll('#library li span')];"
                "done(rows.findIndex(s => s.textContent.startsWith(" +
                Json(name + " · ").dump() + ")));");
            if (!index.is_number() || index.get<int>() < 0) return false;
            button = "#library li:nth-child(" + std::to_string(index.get<int>() + 1) +
                     ") button:nth-of-type(1)";
            return true;
        });
        if (!found) ADD_FAILURE() << name << " is not in the library: " << page_.text("#library");
        return found && page_.click(button);
    }

    // Moves the saved video to `time` as its controls' slider does.
    bool seek_to(double time) {
        return page_.run_async("document.getElementById('saved').currentTime = " +
                               std::to_string(time) + "; done(true);") == true;
    }

    // Whether a seek to `target` plays there: the picture moves on from the target, and the
    // playing position is near it, not somewhere else in the file.
    ::testing::AssertionResult plays_at(double target) {
        if (!seek_to(target)) return ::testing::AssertionFailure() << page_.last_error();
        auto moved = saved_moves_on(target);
        if (!moved) return moved;
        Json state = saved_state();
        if (state["time"].get<double>() > target + 8) {
            return ::testing::AssertionFailure() << "played on from " << state;
        }
        return ::testing::AssertionSuccess();
    }

    // Whether playback from `from` passes `past` on its own, within `limit`.
    ::testing::AssertionResult plays_through(double from, double past, std::chrono::seconds limit) {
        if (!seek_to(from)) return ::testing::AssertionFailure() << page_.last_error();
        Json state;
        bool passed = wait_until(
            [&] {
                state = saved_state();
                return state.is_object() && state["seeking"] == false &&
                       state["time"].get<double>() > past;
            },
            limit);
        if (passed) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "stopped at " << state;
    }

    double duration() { return saved_state()["duration"].get<double>(); }

    // Whether the picture, while the element's time goes from `from` to `to`, shows the second
    // that time names, give or take one. Judged before the meter listens (sync_meter.h).
    static ::testing::AssertionResult shows_its_time(const SyncLog& log, double from, double to) {
        auto lead = log.picture_lead(from, to);
        if (lead && std::abs(*lead) < 1) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        if (lead) {
            failure << "the picture runs " << *lead << " s ahead of the element's time";
        } else {
            failure << "no picture could be read";
        }
        return failure << "; it showed " << log.changes(&SyncSample::picture);
    }

    // plays_at(), and the picture shows the target's second.
    ::testing::AssertionResult shows_at(SyncMeter& meter, double target) {
        meter.take();
        auto played = plays_at(target);
        SyncLog log = meter.take();
        if (!played) return played << "; the picture showed " << log.changes(&SyncSample::picture);
        return shows_its_time(log, target + 0.1, target + 100);
    }

    // Whether playback passes `jump` on its own and shows the seconds after it as it goes.
    ::testing::AssertionResult shows_past(SyncMeter& meter, double jump) {
        meter.take();
        auto passed = plays_through(jump - 3, jump + 2, std::chrono::seconds(15));
        SyncLog log = meter.take();
        if (!passed) return passed << "; the picture showed " << log.changes(&SyncSample::picture);
        return shows_its_time(log, jump, jump + 3);
    }

    // Whether a recording of `length` seconds, played from 3 s before its end, ends having
    // shown its last second; its pictures show the source's seconds from `first` on.
    ::testing::AssertionResult plays_to_its_end(SyncMeter& meter, double length, double first = 0) {
        meter.take();
        if (!seek_to(length - 3)) return ::testing::AssertionFailure() << page_.last_error();
        Json state;
        bool ended = wait_until([&] { return (state = saved_state())["ended"] == true; });
        SyncLog log = meter.take();
        const int last = static_cast<int>(std::ceil(first + length)) - 1;
        if (ended && log.last_picture() == last) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << (ended ? "ended" : "did not end") << " before showing second " << last
               << "; the picture showed " << log.changes(&SyncSample::picture) << "; last state "
               << state;
    }

    // Plays `name` from its start, with the meter listening, until the element's time passes
    // `until`; answers what the meter logged. Playback that stops or ends before fails.
    SyncLog watch_from_start(SyncMeter& meter, const std::string& name, double until) {
        meter.take();
        EXPECT_TRUE(play(name)) << page_.last_error();
        Json state;
        bool passed = wait_until(
            [&] {
                state = saved_state();
                return state["ended"] == true ||
                       (state["seeking"] == false && state["time"].get<double>() > until);
            },
            std::chrono::seconds(static_cast<int>(until) + 15));
        SyncLog log = meter.take();
        EXPECT_TRUE(passed && state["time"].get<double>() > until)
            << "stopped at " << state << "; the picture showed "
            << log.changes(&SyncSample::picture);
        // From where the element's time first runs on. Before it, the readings are the last
        // source's, or were taken while this one starts, when WebKit's tap already gives the
        // analyser the first second's tone at time 0: its start would count a second early.
        std::vector<SyncSample>& samples = log.samples;
        auto start = std::find_if(samples.begin(), samples.end(),
                                  [](const SyncSample& s) { return s.time < kStartSeconds; });
        if (start != samples.end()) {
            double at = start->time;
            while (start != samples.end() && start->time <= at) ++start;
        }
        samples.erase(samples.begin(), start);
        return log;
    }

    static inline std::string media_;
};

// Each start of a recording is a new media pipeline in WebKitGTK, and each may go wrong: the
// rounds start every recording again. The HD MP4 copy starts with its first sound frame stretched
// over a lead, which an earlier reader filled with silence out of order, so that one start in
// three or so ended with an error before the first picture.
TEST_P(SavedPlayback, RecordingsThatStartBetweenKeyFramesPlayEveryTimeAlsoAfterTheyEnded) {
    ASSERT_NO_FATAL_FAILURE(
        add_recordings({"Cut A.ts", "Cut B.ts", "Cut A.mp4", "HD sound gap.mp4"}));
    for (int round = 1; round <= 5; ++round) {
        for (const char* name : {"Cut A.ts", "Cut B.ts", "Cut A.mp4", "HD sound gap.mp4"}) {
            SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
            ASSERT_TRUE(play(name)) << page_.last_error();
            EXPECT_TRUE(saved_moves_on());
        }
    }
    // Played to its end, then played again.
    for (const char* name : {"Cut A.ts", "Cut A.mp4"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(play(name)) << page_.last_error();
        ASSERT_TRUE(saved_moves_on());
        double duration = saved_state()["duration"].get<double>();
        ASSERT_TRUE(seek_to(duration - 1.5));
        EXPECT_TRUE(wait_until([&] { return saved_state()["ended"] == true; })) << saved_state();
        ASSERT_TRUE(play(name)) << page_.last_error();
        EXPECT_TRUE(saved_moves_on());
        EXPECT_LT(saved_state()["time"].get<double>(), duration / 2);
    }
    for (const char* sentence : {"This recording could not be opened. Check the drive connection.",
                                 "This recording could not be decoded."}) {
        EXPECT_NE(page_.text("#status"), sentence);
    }
}

// Hour-long recordings, and one whose times jump ahead by ten hours halfway: the duration is
// their real length, they play without being read whole and seek anywhere, on either side of
// the jump too.
TEST_P(SavedPlayback, LongRecordingsPlayWithoutBeingReadWholeAndSeekAnywhere) {
    struct Case {
        const char* name;
        double length;
        std::vector<double> seeks;
    };
    const Case cases[] = {
        {"Hour.ts", 3600, {3000, 100, 1800.5, 3590, 0, 2500}},
        {"Hour.mp4", 3600, {3000, 100, 1800.5, 3590, 0, 2500}},
        {"Long jump.ts", 3000, {2900, 100, 1497, 1510, 2200, 700}},
    };
    ASSERT_NO_FATAL_FAILURE(add_recordings({"Hour.ts", "Hour.mp4", "Long jump.ts"}));
    auto app = driver_.app_pid();
    ASSERT_TRUE(app);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uintmax_t size = std::filesystem::file_size(media_ + "/" + c.name);
        std::uint64_t before = process_io(*app, "rchar");
        ASSERT_TRUE(play(c.name)) << page_.last_error();
        ASSERT_TRUE(saved_moves_on());
        EXPECT_NEAR(saved_state()["duration"].get<double>(), c.length, 2);
        // The program read a little of the file, not the hour.
        EXPECT_LT(process_io(*app, "rchar") - before, size / 4);
        // The slider, forwards and back, near the end and to the start.
        for (double target : c.seeks) {
            SCOPED_TRACE("to " + std::to_string(target));
            EXPECT_TRUE(plays_at(target));
        }
    }
    EXPECT_TRUE(plays_through(1496, 1502, std::chrono::seconds(15)));
}

// Live sources restart, and a recording keeps the stream's times as they came: it must play
// through the jump, last as long as it really does and seek on either side.
TEST_P(SavedPlayback, RecordingsWhoseTimesJumpPlayThroughTheJumpAndSeekOnBothSides) {
    struct Case {
        const char* name;
        double length;  // seconds of media in the file
        double jump;    // where its times jump, or wrap
    };
    const Case cases[] = {
        {"Jump ahead.ts", 40, 20},
        {"Jump back.ts", 40, 20},
        {"Wrap.ts", 20, 9.3},
    };
    ASSERT_NO_FATAL_FAILURE(add_recordings({"Jump ahead.ts", "Jump back.ts", "Wrap.ts"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(play(c.name)) << page_.last_error();
        ASSERT_TRUE(saved_moves_on());
        EXPECT_NEAR(saved_state()["duration"].get<double>(), c.length, 2);
        EXPECT_TRUE(plays_through(c.jump - 3, c.jump + 2, std::chrono::seconds(15)));
        for (double target : {c.length - 8, 2.0, c.jump + 1, c.jump - 4}) {
            SCOPED_TRACE("to " + std::to_string(target));
            EXPECT_TRUE(plays_at(target));
        }
        // To its end.
        ASSERT_TRUE(seek_to(c.length - 3));
        EXPECT_TRUE(wait_until([&] { return saved_state()["ended"] == true; })) << saved_state();
    }
    for (const char* sentence : {"This recording could not be opened. Check the drive connection.",
                                 "This recording could not be decoded."}) {
        EXPECT_NE(page_.text("#status"), sentence);
    }
}

// A drive unplugged or a file deleted while it plays ends the playback with the sentence for
// it, whichever kind of file it is.
TEST_P(SavedPlayback, AFileThatCannotBeReadAnyMoreEndsWithItsSentence) {
    ASSERT_NO_FATAL_FAILURE(add_recordings({"Hour.ts", "Hour.mp4"}));
    for (const char* name : {"Hour.ts", "Hour.mp4"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(page_.run_async("document.getElementById('status').textContent = '';"
                                    "done(true);") == true);
        ASSERT_TRUE(play(name)) << page_.last_error();
        ASSERT_TRUE(saved_moves_on());
        std::filesystem::remove(folder_ + "/" + name);
        ASSERT_TRUE(seek_to(2000));
        EXPECT_TRUE(wait_until([&] {
            return page_.text("#status") ==
                   "This recording could not be opened. Check the drive connection.";
        })) << saved_state();
    }
}

TEST_P(SavedPlayback, ARecordingMadeFromThePageAndItsMp4CopyPlayEveryTime) {
    ASSERT_NO_FATAL_FAILURE(sign_in_and_choose_news());
    ASSERT_TRUE(page_.click("#remux")) << page_.last_error();
    ASSERT_TRUE(page_.click("#record")) << page_.last_error();
    ASSERT_TRUE(wait_until([&] { return page_.enabled("#stop"); }))
        << "status: " << page_.text("#status");
    auto [path, first] = wait_for_file(188);
    ASSERT_FALSE(path.empty());
    // A few seconds of the live stream, wherever it stood when Record was pressed.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(path) > first + 188 * 2000; },
                           std::chrono::seconds(30)));
    ASSERT_TRUE(page_.click("#stop")) << page_.last_error();
    std::string ts = std::filesystem::path(path).filename().string();
    std::string mp4 = ts.substr(0, ts.size() - 3) + ".mp4";
    ASSERT_TRUE(wait_until([&] { return page_.text("#library").find(mp4) != std::string::npos; },
                           std::chrono::seconds(60)))
        << "status: " << page_.text("#rec-status");
    for (int round = 1; round <= 5; ++round) {
        for (const std::string& name : {ts, mp4}) {
            SCOPED_TRACE(name + ", round " + std::to_string(round));
            ASSERT_TRUE(play(name)) << page_.last_error();
            EXPECT_TRUE(saved_moves_on());
        }
    }
}

// A recording starts wherever the user pressed Record: where the sound's first frame comes a few
// milliseconds after the picture's, it plays from its start to its end all the same, and its
// sound is heard from the start, in step.
TEST_P(SavedPlayback, AnHdRecordingWhoseSoundStartsAfterItsPicturePlays) {
    const std::string name = "HD from a key frame.ts";
    const double length = 2 * kRestart - kLateStart;
    ASSERT_NO_FATAL_FAILURE(add_recordings({name}));
    SyncMeter meter(page_, "saved");
    ASSERT_TRUE(meter.start() && meter.listen());
    SyncLog log = watch_from_start(meter, name, 10);
    SyncFigure figure = log.sync_between(0, 10);
    EXPECT_TRUE(figure.in_step(4)) << log.explain(figure);
    EXPECT_NEAR(duration(), length, 2);
    EXPECT_TRUE(plays_to_its_end(meter, length, kLateStart));
}

// HD recordings as broadcast makes them (support/broadcast_media.h), whose source restarted:
// forward by an hour, back by 5,000 s, and twice (two hours ahead, then back near the start,
// onto times the first part used), each after about 20 s. Their large key frames and B-frames are
// what the probes of a saved recording meet in practice; the pictures tell the seconds, so the
// element can be checked against them.
struct Restarts {
    const char* name;
    double length;              // seconds of media in the file
    std::vector<double> jumps;  // where the source restarted, in seconds of the file
};
const Restarts kRestarts[] = {
    {"HD ahead.ts", 2 * kRestart, {kRestart}},
    {"HD back.ts", 2 * kRestart, {kRestart}},
    {"HD two restarts.ts", 45, {kFirstRestart, kSecondRestart}},
};

TEST_P(SavedPlayback, HdRecordingsWithRestartsLastTheirLengthSeekOnBothSidesAndPlayToTheEnd) {
    ASSERT_NO_FATAL_FAILURE(add_recordings({"HD ahead.ts", "HD back.ts", "HD two restarts.ts"}));
    SyncMeter meter(page_, "saved");
    ASSERT_TRUE(meter.start());
    for (const Restarts& c : kRestarts) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(play(c.name)) << page_.last_error();
        ASSERT_TRUE(saved_moves_on());
        EXPECT_NEAR(duration(), c.length, 2) << "from the start";
        for (double jump : c.jumps) {
            SCOPED_TRACE("across the jump at " + std::to_string(jump));
            EXPECT_TRUE(shows_past(meter, jump));
        }
        EXPECT_NEAR(duration(), c.length, 2) << "after playing past the jumps";
        for (double jump : c.jumps) {
            for (double target : {jump - 4, jump + 1}) {
                SCOPED_TRACE("to " + std::to_string(target));
                EXPECT_TRUE(shows_at(meter, target));
            }
        }
        EXPECT_TRUE(plays_to_its_end(meter, c.length));
    }
    for (const char* sentence : {"This recording could not be opened. Check the drive connection.",
                                 "This recording could not be decoded."}) {
        EXPECT_NE(page_.text("#status"), sentence);
    }
}

TEST_P(SavedPlayback, HdRecordingsWithRestartsPlayTheirSoundInStepPastEachJump) {
    ASSERT_NO_FATAL_FAILURE(add_recordings({"HD ahead.ts", "HD back.ts", "HD two restarts.ts"}));
    SyncMeter meter(page_, "saved");
    ASSERT_TRUE(meter.start() && meter.listen());
    for (const Restarts& c : kRestarts) {
        SCOPED_TRACE(c.name);
        // From the start past every jump, as it is watched: only from a start is the sound
        // measured truly (sync_meter.h).
        SyncLog log = watch_from_start(meter, c.name, c.jumps.back() + 7);
        for (double jump : c.jumps) {
            SCOPED_TRACE("across the jump at " + std::to_string(jump));
            SyncFigure figure = log.sync_between(jump - 1, jump + 7);
            EXPECT_TRUE(figure.in_step(4)) << log.explain(figure);
        }
    }
}

// A track that stops for 5 s (the picture 5.28 s, from key frame to key frame) while the programme
// clock runs on, as broadcast sound drops out or a picture freezes: no restart, so both tracks go
// on where they were, and the sound stays in step for the rest of the file; the MP4 copy of the
// recording whose sound stops too, which keeps the gap in the sound's times. The steady
// recording, without any fault, is the measure of the meter itself.
TEST_P(SavedPlayback, TheSoundStaysInStepAfterOneTrackStopsForAWhile) {
    struct Case {
        const char* name;
        double length;   // seconds of media in the file
        double resumes;  // where the stopped track goes on (0: no stop)
    };
    const Case cases[] = {
        {"HD steady.ts", 45, 0},
        {"HD sound gap.ts", 2 * kRestart, kSoundGoesOn},
        {"HD sound gap.mp4", 2 * kRestart, kSoundGoesOn},
        {"HD picture gap.ts", 2 * kRestart, kPictureGoesOn},
    };
    ASSERT_NO_FATAL_FAILURE(add_recordings(
        {"HD steady.ts", "HD sound gap.ts", "HD sound gap.mp4", "HD picture gap.ts"}));
    SyncMeter meter(page_, "saved");
    ASSERT_TRUE(meter.start() && meter.listen());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncLog log = watch_from_start(meter, c.name, c.length - 1);
        EXPECT_NEAR(duration(), c.length, 2);
        SyncFigure whole = log.sync_between(0, c.length + 2);
        SyncFigure after = log.sync_between(c.resumes + 1, c.length + 2);
        EXPECT_TRUE(whole.in_step(8)) << log.explain(whole);
        EXPECT_TRUE(after.in_step(8)) << "after the stop: " << log.explain(after);
        std::printf("[ sync     ] %s: %s\n", c.name, whole.describe().c_str());
    }
}

// What an hour of HD costs before it plays and before a seek lands: the bytes the program reads
// (the benchmark saved_start_bench prints them beside an hour of small pictures).
TEST_P(SavedPlayback, AnHourOfHdStartsAndSeeksAfterReadingLittleOfIt) {
    const std::string name = "HD hour.ts";
    ASSERT_NO_FATAL_FAILURE(add_recordings({name}));
    auto app = driver_.app_pid();
    ASSERT_TRUE(app);
    std::uintmax_t size = std::filesystem::file_size(media_ + "/" + name);
    std::uint64_t before = process_io(*app, "rchar");
    ASSERT_TRUE(play(name)) << page_.last_error();
    ASSERT_TRUE(saved_moves_on());
    std::uint64_t started = process_io(*app, "rchar") - before;
    EXPECT_NEAR(duration(), 3600, 2);
    EXPECT_LT(started, size / 4);
    before = process_io(*app, "rchar");
    EXPECT_TRUE(plays_at(1800.5));
    std::uint64_t landed = process_io(*app, "rchar") - before;
    EXPECT_LT(landed, size / 4);
    std::printf("[ cost     ] %s (%.2f GB): %.1f MB read to start, %.1f MB to land a seek\n",
                name.c_str(), size / 1e9, started / 1e6, landed / 1e6);
    RecordProperty("bytes_to_start", std::to_string(started));
    RecordProperty("bytes_to_seek", std::to_string(landed));
}

INSTANTIATE_TEST_SUITE_P(Compositing, SavedPlayback, ::testing::Values("off", "on"));

}  // namespace
}  // namespace dp::test
