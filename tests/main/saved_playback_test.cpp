// Saved recordings played with "Play in App" in the real program, in both rendering modes:
// recordings that start between key frames (as real ones do: the user presses Record wherever
// the stream is) and their MP4 copies, each played again and again, alternating, and after it
// has ended; hour-long ones, which must play without being read whole and seek anywhere; and a
// recording made from the page with its MP4 copy. Each time the picture must move on.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_flow.h"
#include "recorder/catalog.h"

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

// Reads `what` of /proc/<pid>/io, such as "rchar".
std::uint64_t process_io(pid_t pid, const std::string& what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == what + ":") return value;
    }
    return 0;
}

class SavedPlayback : public InEachRenderingMode<AppFlow> {
protected:
    static constexpr const char* kSmall = "size=320x180:rate=25";
    static constexpr const char* kTiny = "size=160x90:rate=5";

    // The media is made once and kept beside the build, as the fake world's is: making the
    // hour-long recording takes a while.
    static void SetUpTestSuite() {
        media_ = std::string(DP_BINARY_DIR) + "/saved-playback-media-v2";
        if (std::filesystem::exists(media_ + "/done")) return;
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
                    make_jumping_recording(m + "Long jump.ts", 1500, 0, 37500, kTiny);
        std::error_code error;
        if (made) std::filesystem::rename(media_ + ".partial", media_, error);
        if (!made || error) {
            media_.clear();
            return;
        }
        std::ofstream(media_ + "/done") << "";
    }

    // Copies the suite's media into the recording folder and puts it into the catalog, as the
    // engine does for recordings.
    void add_recordings(const std::vector<std::string>& names) {
        ASSERT_FALSE(media_.empty()) << "the test media could not be made with ffmpeg";
        auto catalog = recorder::load_catalog(catalog_path());
        ASSERT_TRUE(catalog);
        for (const auto& name : names) {
            std::string path = folder_ + "/" + name;
            std::filesystem::copy_file(media_ + "/" + name, path);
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

    static inline std::string media_;
};

TEST_P(SavedPlayback, RecordingsThatStartBetweenKeyFramesPlayEveryTimeAlsoAfterTheyEnded) {
    ASSERT_NO_FATAL_FAILURE(add_recordings({"Cut A.ts", "Cut B.ts", "Cut A.mp4"}));
    for (int round = 1; round <= 5; ++round) {
        for (const char* name : {"Cut A.ts", "Cut B.ts", "Cut A.mp4"}) {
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

INSTANTIATE_TEST_SUITE_P(Compositing, SavedPlayback, ::testing::Values("off", "on"));

}  // namespace
}  // namespace dp::test
