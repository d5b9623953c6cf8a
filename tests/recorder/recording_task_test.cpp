/*
 * Runs whole recording tasks against the HTTP answers of a fake world and checks the final
 * sentence, the bytes of the .ts file, the requests made and the catalogue. `make_task` installs a
 * recording in the shared recorder, and `record` runs it to its end on the calling thread. Tests
 * that stop a recording midway run the task on a second thread and wait for a visible sign of
 * progress before the stop. Conversion tests put a fake FFmpeg, or a gated real one, in the task's
 * way.
 */
#include "recorder/recording_task.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "recorder/catalog.h"
#include "recorder/file_names.h"
#include "recorder/recorder_fixture.h"
#include "recorder/start_recording.h"
#include "recorder/transfer/hls_playlist.h"
#include "recorder/transfer/mp4_remux.h"
#include "recorder/transfer/stream_request.h"
#include "support/fake_world.h"

namespace dp::recorder {
namespace {

using namespace std::chrono_literals;
using base::Json;
using dp::test::FakeFfmpeg;
using dp::test::FakeWorld;
using dp::test::pattern_bytes;

class RecordingTaskTest : public test::RecorderFixture {
protected:
    // A recording of `path` on the world, set up as a start leaves it.
    RecordingTask make_task(const std::string& path, std::string format = "ts", bool remux = false,
                            std::optional<std::chrono::seconds> duration = std::nullopt) {
        // From here on the recorder holds an active recording, so `request_stop` finds it even
        // before the task has run.
        return std::move(
            *prepare_recording(world_.url(path), std::move(format), remux, duration, {2s, 2s}));
    }

    // Runs the task to its end and answers the stored message.
    std::string record(RecordingTask task) {
        // Returns only when the task has finished, so a test that needs to stop a recording midway
        // runs this on a thread of its own instead.
        run_recording_task(std::move(task));
        auto state = lock_recorder_state(recorder_);
        EXPECT_FALSE(state->active.has_value());
        return state->message;
    }

    std::string saved() const {
        // A file that cannot be opened reads as an empty string, the same as a file of zero bytes.
        std::ifstream in(ts_path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The `n` query values of the segment requests seen so far, in order.
    std::vector<std::string> fetched_segments() {
        std::vector<std::string> out;
        for (const auto& r : world_.requests("/bytes/376?n=")) {
            std::string path = r.at("path");
            // Skips the two characters of "n=", so "/bytes/376?n=101" gives "101".
            out.push_back(path.substr(path.find("n=") + 2));
        }
        return out;
    }

    // Builds one media playlist answer: `playlist(102, {102, 103})` starts at sequence 102 and
    // lists two segments of 376 bytes, which is two packets of 188. Putting the number in the
    // query lets `fetched_segments` tell the segments apart.
    static Json playlist(std::uint64_t sequence, std::vector<int> segments, bool end = false) {
        std::string text =
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) +
            "\n";
        for (int n : segments) text += "#EXTINF:1,\n/bytes/376?n=" + std::to_string(n) + "\n";
        // Without this tag the playlist is live, and the task polls it again.
        if (end) text += "#EXT-X-ENDLIST\n";
        return Json{{"status", 200}, {"body", text}};
    }

    FakeWorld world_;
};

TEST_F(RecordingTaskTest, FinalSentencesOfTsTransfers) {
    struct Case {
        const char* path;
        std::string message;
        std::size_t bytes;
    };
    // Packets are 188 bytes, so 3760 bytes are 20 whole packets. The connection cut after 1000
    // bytes keeps 940, which is 5 packets, and drops the remaining 60. When no whole packet was
    // saved the suffix is added to the sentence, whether the transfer succeeded or failed.
    const Case cases[] = {
        {"/bytes/3760", kSavedMessage, 3760},
        {"/bytes/3760?chunked=1", kSavedMessage, 3760},
        {"/status/404", std::string("The stream server returned HTTP 404.") + kNoPacketsSuffix, 0},
        {"/bytes/0", std::string(kSavedMessage) + kNoPacketsSuffix, 0},
        {"/cut?bytes=1000", std::string(kInterruptedMessage), 940},
        {"/status/200?bytes=100", std::string(kSavedMessage) + kNoPacketsSuffix, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(record(make_task(c.path)), c.message);
        EXPECT_TRUE(saved() == pattern_bytes(0, c.bytes));  // whole packets only, cut and flushed
    }
}

TEST_F(RecordingTaskTest, AStopBeforeTheFirstPollSendsNoRequest) {
    auto task = make_task("/bytes/3760");
    // The recording is already installed but the task has not run, so the task finds the stop
    // sentence waiting when it starts.
    ASSERT_TRUE(request_stop(recorder_).has_value());
    EXPECT_EQ(record(std::move(task)), std::string(kStoppedMessage) + kNoPacketsSuffix);
    EXPECT_TRUE(world_.requests("/bytes").empty());
}

TEST_F(RecordingTaskTest, AStopEndsAStalledRequestAtOnceAndBothWaitersReturn) {
    auto task = make_task("/stall?bytes=1880");
    // The thread uses `task` by reference, so it has to be joined before this scope ends.
    std::thread runner([&] { run_recording_task(std::move(task)); });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits until all 10 packets are on disk, so the stop meets a request that has stalled with
    // its data saved. `file_size` throws for a missing file, so the loop relies on `make_task`
    // having created it.
    while (std::filesystem::file_size(ts_path_) < 1880 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Two stops at once: one sentence, both released when the file is saved.
    std::thread other([&] { stop_and_wait(recorder_); });
    stop_and_wait(recorder_);
    other.join();
    runner.join();
    // There is no suffix this time, because packets were saved before the stop.
    EXPECT_EQ(lock_recorder_state(recorder_)->message, kStoppedMessage);
    EXPECT_TRUE(saved() == pattern_bytes(0, 1880));
    world_.wait_requests("/stall", 1, true, 5000);  // the connection was dropped
}

TEST_F(RecordingTaskTest, TheDurationEndsAnEndlessStream) {
    auto message = record(make_task("/ts/endless?source=pattern&rate=200000", "ts", false, 1s));
    EXPECT_EQ(message, kTimedMessage);
    // How much arrives in one second depends on timing, so only a non-empty file of whole packets
    // is required.
    EXPECT_GT(saved().size(), 0u);
    EXPECT_EQ(saved().size() % kPacketSize, 0u);
}

TEST_F(RecordingTaskTest, HlsSavesEachSegmentOnceAcrossAMovingWindow) {
    // The second window overlaps the first, so only 105 and 106 are new. The next segment due is
    // then 107, but the third window starts at 108: one segment is lost, and the recording ends
    // without fetching 108 or 109.
    world_.script("/pl.m3u8", Json::array({playlist(100, {100, 101, 102, 103, 104}),
                                           playlist(102, {102, 103, 104, 105, 106}),
                                           playlist(108, {108, 109})}));
    EXPECT_EQ(record(make_task("/pl.m3u8", "hls")), kWindowAdvanced);
    EXPECT_EQ(fetched_segments(),
              (std::vector<std::string>{"100", "101", "102", "103", "104", "105", "106"}));
    EXPECT_EQ(saved().size(), 7u * 376);
}

TEST_F(RecordingTaskTest, HlsSkipsAWindowThatFellBackAndEndsAtTheEndList) {
    // After the first window the next segment due is 103. The second window ends at 100, so
    // nothing is fetched and polling goes on; the third adds 103 and 104, and its end tag finishes
    // the recording.
    world_.script("/pl.m3u8",
                  Json::array({playlist(100, {100, 101, 102}), playlist(98, {98, 99, 100}),
                               playlist(101, {101, 102, 103, 104}, true)}));
    EXPECT_EQ(record(make_task("/pl.m3u8", "hls")), kSavedMessage);
    EXPECT_EQ(fetched_segments(), (std::vector<std::string>{"100", "101", "102", "103", "104"}));
}

TEST_F(RecordingTaskTest, AnUnchangingPlaylistIsPolledUntilTheStop) {
    world_.script("/pl.m3u8", Json::array({playlist(5, {5, 6})}));
    auto task = make_task("/pl.m3u8", "hls");
    std::thread runner([&] { run_recording_task(std::move(task)); });
    // Three requests show that the task keeps polling; each answer lists the same two segments,
    // which must be fetched only once.
    world_.wait_requests("/pl.m3u8", 3);
    stop_and_wait(recorder_);
    runner.join();
    EXPECT_EQ(lock_recorder_state(recorder_)->message, kStoppedMessage);
    EXPECT_EQ(fetched_segments(), (std::vector<std::string>{"5", "6"}));
}

TEST_F(RecordingTaskTest, HlsFailuresKeepWhatWasSaved) {
    auto text = [](std::string body) {
        return Json::array({Json{{"status", 200}, {"body", body}}});
    };
    struct Case {
        const char* name;
        Json responses;
        std::string message;
        std::size_t bytes;
    };
    // The end tag stands before the segments, so one read of the playlist is enough, and the
    // segments listed after it are still fetched.
    const std::string head = "#EXTM3U\n#EXT-X-ENDLIST\n";
    // In the first case 376 bytes are saved whole and the 1000-byte segment is cut to 940, giving
    // 1316; the third segment is not fetched. The oversized playlist is one byte above 1048576.
    // The largest accepted one fills that limit exactly: its two tag lines take 8 and 15 bytes, 23
    // in all, and the comment takes the rest.
    const Case cases[] = {
        {"partial-packet", text(head + "/bytes/376\n/bytes/1000\n/bytes/376\n"), kSegmentIncomplete,
         376 + 940},
        {"segment-404", text(head + "/bytes/376\n/status/404\n/bytes/376\n"),
         "The stream server returned HTTP 404.", 376},
        {"not-a-playlist", text("#EXTM3X\n"),
         std::string(kNotHlsPlaylistMessage) + kNoPacketsSuffix, 0},
        {"not-utf8",
         Json::array({Json{{"status", 200},
                           {"body", Json::array({"#EXTM3U\n# ", Json{{"hex", "ff"}}, "\n"})}}}),
         std::string(kPlaylistEncoding) + kNoPacketsSuffix, 0},
        {"too-large", Json::array({Json{{"status", 200}, {"body", Json{{"pattern", 1048577}}}}}),
         std::string(kPlaylistTooLarge) + kNoPacketsSuffix, 0},
        // Exactly the largest playlist accepted: a header, the end tag and one long comment.
        {"largest",
         Json::array(
             {Json{{"status", 200},
                   {"body", Json::array({"#EXTM3U\n#EXT-X-ENDLIST\n",
                                         Json{{"repeat", "#"}, {"count", 1048576 - 23}}})}}}),
         std::string(kSavedMessage) + kNoPacketsSuffix, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/") + c.name;
        world_.script(path, c.responses);
        EXPECT_EQ(record(make_task(path, "hls")), c.message);
        EXPECT_EQ(saved().size(), c.bytes);
        // Requests add up over the cases: the first two fetch one such segment each, giving 2.
        // Going on to the segment after a failure would push the count above that.
        EXPECT_TRUE(world_.requests("/bytes/376").size() <= 2u);
    }
}

TEST_F(RecordingTaskTest, MasterPlaylistsUseOneHopAndFourAreTooDeep) {
    world_.call(Json{{"op", "live_hls"},
                     {"name", "m1"},
                     {"segments", "pattern"},
                     {"segment_bytes", 376},
                     {"window", 2},
                     {"advance", "none"},
                     {"end_list", true}});
    // The master playlist leads to a media playlist in one hop, and its window of 2 segments gives
    // the 752 bytes expected below.
    EXPECT_EQ(record(make_task("/hls/m1/master.m3u8", "hls")), kSavedMessage);
    EXPECT_EQ(saved().size(), 2u * 376);

    auto master = [](const char* next) {
        return Json::array({Json{
            {"status", 200},
            {"body", std::string("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n") + next + "\n"}}});
    };
    // Four masters in a chain, a to d, each naming the next by a relative address. The last points
    // to e, which has no script because the task must give up before needing it.
    world_.script("/a.m3u8", master("b.m3u8"));
    world_.script("/b.m3u8", master("c.m3u8"));
    world_.script("/c.m3u8", master("d.m3u8"));
    world_.script("/d.m3u8", master("e.m3u8"));
    EXPECT_EQ(record(make_task("/a.m3u8", "hls")), std::string(kMasterTooDeep) + kNoPacketsSuffix);
}

TEST_F(RecordingTaskTest, AnExceptionDuringTheTransferStillLeavesAFinishedFile) {
    // The free-space query stands for anything that throws mid-transfer; first it leaves part of
    // a packet behind, as a write that failed part-way would.
    struct Case {
        int throw_at;  // the query that throws
        std::string message;
    };
    // A throw at the first query comes before anything is saved, so the sentence carries the
    // suffix. A throw at the second comes after some packets were written, and those must be kept.
    const Case cases[] = {
        {1, std::string(kDriveMessage) + kNoPacketsSuffix},
        {2, kDriveMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throw_at);
        FakeFfmpeg ffmpeg(FakeFfmpeg::Mode::output_success, 500);
        auto task = make_task("/bytes/188000", "ts", true);
        // Held by shared pointer so that copies of the callback count together.
        auto queries = std::make_shared<int>(0);
        task.writer.free_space = [queries, at = c.throw_at,
                                  path = ts_path_](const std::string&) -> Result<std::uint64_t> {
            if (++*queries == at) {
                // The temporary stream closes at the end of this statement, so its 7 bytes are in
                // the file before the exception leaves.
                std::ofstream(path, std::ios::binary | std::ios::app) << "partial";
                throw std::runtime_error("unexpected");
            }
            // Reports 2^40 bytes free, so that lack of space cannot be what ends the transfer.
            return std::uint64_t{1} << 40;
        };
        EXPECT_EQ(record(std::move(task)), c.message);
        auto bytes = saved();
        // How much was written before the second query is not fixed here, so the content is
        // compared with a pattern of the same length.
        EXPECT_EQ(bytes.empty(), c.throw_at == 1);
        EXPECT_TRUE(bytes == pattern_bytes(0, bytes.size()));  // cut to whole packets
        EXPECT_EQ(bytes.size() % kPacketSize, 0u);
        // The task was made with an MP4 copy requested, yet a transfer that threw must not start
        // FFmpeg.
        EXPECT_TRUE(ffmpeg.runs().empty());
    }
}

TEST_F(RecordingTaskTest, Mp4CopyFollowsOnlyASuccessfulTransferAndIsCatalogued) {
    {
        FakeFfmpeg ffmpeg(FakeFfmpeg::Mode::output_success, 500);
        EXPECT_EQ(record(make_task("/bytes/3760", "ts", true)), kSavedWithMp4Message);
        // Cuts the three characters of ".ts" and puts ".mp4" in their place.
        std::string mp4 = ts_path_.substr(0, ts_path_.size() - 3) + ".mp4";
        EXPECT_EQ(std::filesystem::file_size(mp4), 500u);
        EXPECT_EQ(catalog().files.count(mp4), 1u);
        EXPECT_EQ(catalog().files.count(ts_path_), 1u);

        // A failed transfer converts nothing.
        EXPECT_EQ(record(make_task("/status/500", "ts", true)),
                  std::string("The stream server returned HTTP 500.") + kNoPacketsSuffix);
        EXPECT_EQ(record(make_task("/cut?bytes=1000", "ts", true)), kInterruptedMessage);
        // Three recordings asked for an MP4 while this fake was installed, but only the one whose
        // transfer succeeded ran FFmpeg.
        EXPECT_EQ(ffmpeg.runs().size(), 1u);
    }
    {
        FakeFfmpeg ffmpeg(FakeFfmpeg::Mode::absent);
        EXPECT_EQ(record(make_task("/bytes/3760", "ts", true)), kFfmpegMissing);
    }
    {
        FakeFfmpeg ffmpeg(FakeFfmpeg::Mode::output_success, 500);
        auto task = make_task("/bytes/3760", "ts", true);
        std::ofstream(root_ / "blocker") << "a file where the settings folder should be";
        // The parent of this path is a regular file, so the catalogue cannot be opened there. The
        // MP4 itself succeeds, and the sentence has to report both facts.
        task.catalog_path = (root_ / "blocker" / "recordings.json").string();
        EXPECT_EQ(record(std::move(task)), std::string(kMp4SavedPrefix) + kCatalogOpenFailed);
    }
}

TEST_F(RecordingTaskTest, AStopDuringARealConversionWaitsForItAndSavesBoth) {
    std::string real;
    // Looked up before PATH is changed; afterwards the name would resolve to the wrapper, which
    // would then start itself.
    if (FILE* found = ::popen("command -v ffmpeg", "r")) {
        char line[4096];
        if (std::fgets(line, sizeof line, found)) real = line;
        ::pclose(found);
    }
    while (!real.empty() && real.back() == '\n') real.pop_back();
    if (real.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    // The real FFmpeg behind a gate: it says when it has started and converts only once the
    // test opens the gate, so the stop below surely comes during the conversion.
    auto bin = root_ / "gated";
    std::filesystem::create_directories(bin);
    std::string started = (root_ / "ffmpeg.started").string();
    std::string gate = (root_ / "ffmpeg.go").string();
    // The wrapper creates the started file, polls for the gate file and then replaces itself with
    // the real program through `exec`, so the task sees that program's exit status as if it had
    // run it directly.
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n: > '" << started << "'\n"
                                  << "while [ ! -e '" << gate << "' ]; do sleep 0.02; done\n"
                                  << "exec '" << real << "' \"$@\"\n";
    std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
    // Copied into a string, because the pointer from `getenv` may no longer be valid after
    // `setenv`.
    std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    // A known sentence is put in place, so the later check can show that a stop during the
    // conversion leaves it alone.
    lock_recorder_state(recorder_)->message = kRecordingStarted;
    // The capture runs `make_task` on the test thread, so the recording is installed before the
    // new thread exists.
    std::thread recording([task = make_task("/ts/media", "ts", true)]() mutable {
        run_recording_task(std::move(task));
    });
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Recorded without leaving the test, since the gate still has to be opened and the thread
    // joined.
    bool converting = std::filesystem::exists(started);
    EXPECT_TRUE(converting) << "FFmpeg never started";

    // Stopped while converting: still reported as recording, and not done until FFmpeg is.
    auto done = request_stop(recorder_);
    ASSERT_TRUE(done);
    // The wrapper is still held at the gate, so the recording cannot have finished yet.
    EXPECT_FALSE(done->current());
    EXPECT_EQ(lock_recorder_state(recorder_)->message, kRecordingStarted);
    // Creates the empty gate file. The braces matter: with parentheses this would declare a new
    // stream variable called `gate` and create nothing.
    std::ofstream{gate};
    stop_and_wait(recorder_);
    recording.join();
    ::setenv("PATH", old_path.c_str(), 1);

    auto state = lock_recorder_state(recorder_);
    EXPECT_FALSE(state->active.has_value());
    EXPECT_EQ(state->message, kSavedWithMp4Message);
    std::string mp4 = ts_path_.substr(0, ts_path_.size() - 3) + ".mp4";
    std::ifstream in(mp4, std::ios::binary);
    std::string head(8, '\0');
    // An MP4 file begins with a box: four bytes of size, then its type, which is "ftyp" for the
    // first one.
    in.read(head.data(), 8);
    EXPECT_EQ(head.substr(4), "ftyp");
    EXPECT_EQ(catalog().files.count(mp4), 1u);
    EXPECT_EQ(catalog().files.count(ts_path_), 1u);
}

// The save of a stopped recording that can be waited for no longer (the program has to end)
// gives up its MP4 conversion, whatever FFmpeg does: the .ts stays whole and listed, nothing else
// is left in the folder, FFmpeg no longer runs, and the recording ends with the sentence of an
// FFmpeg that did not exit with 0.
TEST_F(RecordingTaskTest, ASaveThatCanWaitNoLongerGivesUpItsConversion) {
    struct Case {
        const char* name;
        std::chrono::milliseconds give_up_after;  // the stop
    };
    // With 1000 ms the conversion has time to start and get stuck before it is given up. With 0 ms
    // the give-up time has been reached by the time the stop is made. Both must leave the same
    // sentence and the same files.
    const Case cases[] = {
        {"given up while FFmpeg runs", 1000ms},
        {"given up before the conversion starts", 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFfmpeg ffmpeg(FakeFfmpeg::Mode::stuck);
        // `make_task` runs in the capture on the test thread, so the file polled below exists
        // before the loop asks for its size.
        std::thread recording([task = make_task("/stall?bytes=1880", "ts", true)]() mutable {
            run_recording_task(std::move(task));
        });
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::filesystem::file_size(ts_path_) < 1880 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        const auto give_up_at = std::chrono::steady_clock::now() + c.give_up_after;
        const bool ended = stop_and_wait_until(recorder_, give_up_at, give_up_at + 10s);
        EXPECT_TRUE(ended) << "the recording still saves";
        // A negative id signals the whole process group, so children of the fake FFmpeg end too;
        // without this the join below could block on a stuck conversion.
        if (!ended) {
            // The test goes on: the fake FFmpeg is ended by hand.
            for (pid_t group : ffmpeg.pids()) ::kill(-group, SIGKILL);
        }
        recording.join();

        EXPECT_EQ(lock_recorder_state(recorder_)->message, kCodecsNotCopied);
        EXPECT_TRUE(saved() == pattern_bytes(0, 1880));
        EXPECT_EQ(catalog().files.count(ts_path_), 1u);
        std::vector<std::string> others;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            if (entry.path() != ts_path_) others.push_back(entry.path().filename());
        }
        // The streamed part is evaluated only when the check fails, so `front` is not called on an
        // empty list.
        EXPECT_TRUE(others.empty()) << others.front();
        // If the conversion never started there may be no process ids, and then this loop checks
        // nothing.
        for (pid_t group : ffmpeg.pids()) EXPECT_FALSE(dp::test::process_group_runs(group));
        // Clears the folder for the next case, which counts files other than its own recording as
        // leftovers.
        std::filesystem::remove(ts_path_);
    }
}

}  // namespace
}  // namespace dp::recorder
