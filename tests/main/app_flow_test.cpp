// The real program against the fake world, driven through its page the way a user drives it:
// connect a service, sign in to its panel, record a channel, then play, list and delete the
// recording; and closing the window, or asking the program to end by a signal, while a recording
// runs.

#include <gtest/gtest.h>
#include <signal.h>

#include <poll.h>

#include <filesystem>
#include <optional>
#include <tuple>

#include "app_flow.h"
#include "support/fake_world.h"

namespace dp::test {
namespace {

TEST_F(AppFlow, ConnectsSignsInRecordsPlaysAndDeletes) {
    ASSERT_NO_FATAL_FAILURE(sign_in_and_choose_news());
    EXPECT_EQ(page_.text("#folder"), folder_);
    EXPECT_TRUE(page_.enabled("#play"));
    EXPECT_FALSE(page_.enabled("#stop"));

    ASSERT_TRUE(page_.click("#record")) << page_.last_error();
    ASSERT_TRUE(wait_until([&] { return page_.enabled("#stop"); }))
        << "status: " << page_.text("#status");
    EXPECT_EQ(page_.text("#rec-status"), "Recording to the selected drive.");
    EXPECT_FALSE(page_.enabled("#record"));
    EXPECT_FALSE(page_.enabled("#choose"));
    // The file keeps growing as the live playlist moves on to new segments.
    auto [path, first] = wait_for_file(188);
    ASSERT_FALSE(path.empty());
    auto [grown, size] = wait_for_file(first + 1);
    ASSERT_EQ(grown, path);

    ASSERT_TRUE(page_.click("#stop")) << page_.last_error();
    ASSERT_TRUE(wait_until([&] { return !page_.enabled("#stop") && page_.enabled("#record"); }));
    EXPECT_EQ(page_.text("#rec-status"), "Recording stopped and saved.");
    ASSERT_TRUE(wait_until([&] { return !page_.find("#library li").empty(); }));

    // The file holds whole packets, the catalog registers it and the list shows its size.
    ASSERT_NO_FATAL_FAILURE(expect_saved_recording(path, size));
    std::uintmax_t saved = std::filesystem::file_size(path);
    std::string name = std::filesystem::path(path).filename().string();
    char megabytes[32];
    std::snprintf(megabytes, sizeof megabytes, "%.1f MB", static_cast<double>(saved) / 1e6);
    // A refresh during the recording may have listed it with a smaller size.
    std::string row = name + " · " + megabytes;
    EXPECT_TRUE(wait_until([&] { return page_.text("#library li span") == row; }))
        << page_.text("#library li span");

    // "Play in App" plays the saved file in the page's own video element: its picture moves on.
    ASSERT_TRUE(page_.click_until("#library li button:nth-of-type(1)",
                                  [&] { return page_.displayed("#saved"); }));
    EXPECT_TRUE(saved_moves_on());

    // Delete asks first; confirming removes the file, its catalog entry and its row.
    ASSERT_TRUE(page_.click_until("#library li button:nth-of-type(3)",
                                  [&] { return page_.displayed("#confirm-delete"); }));
    EXPECT_EQ(page_.text("#delete-label"), "Delete “" + name + "” from this drive?");
    ASSERT_TRUE(page_.click("#confirm-delete button[value=delete]")) << page_.last_error();
    ASSERT_TRUE(wait_until([&] { return page_.find("#library li").empty(); }));
    EXPECT_FALSE(std::filesystem::exists(path));
    auto catalog = recorder::load_catalog(catalog_path());
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(catalog->files.empty());
    EXPECT_EQ(page_.text("#status"), "");
    // The stream address carries the password; the program never prints it.
    EXPECT_EQ(read_text(driver_.log()).find(kPanelPassword), std::string::npos);
}

TEST_F(AppFlow, ClosingTheWindowWhileRecordingSavesTheRecordingAndEnds) {
    ASSERT_NO_FATAL_FAILURE(sign_in_and_choose_news());
    ASSERT_TRUE(page_.click("#record")) << page_.last_error();
    ASSERT_TRUE(wait_until([&] { return page_.enabled("#stop"); }))
        << "status: " << page_.text("#status");
    auto [path, size] = wait_for_file(188 * 100);
    ASSERT_FALSE(path.empty());

    command("DELETE", "/window");
    EXPECT_EQ(wait_for_exit(), std::optional<int>(0));

    ASSERT_NO_FATAL_FAILURE(expect_saved_recording(path, size));
    // Nothing half-written is left beside it.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// A signal asking the program to end while it records "Demo TS Only" as a TS stream with its MP4
// copy asked for.
class SignalFlow : public AppFlow {
protected:
    // Starts the recording and waits until its file holds 100 packets.
    void start_ts_recording_with_mp4_copy() {
        ASSERT_NO_FATAL_FAILURE(sign_in());
        ASSERT_EQ(page_.choose_channel(kTsOnlyChannel), "Demo TS Only") << page_.last_error();
        page_.run_async("document.getElementById('format').value = 'ts'; done(true);");
        ASSERT_TRUE(page_.click("#remux")) << page_.last_error();
        ASSERT_TRUE(page_.click("#record")) << page_.last_error();
        ASSERT_TRUE(wait_until([&] { return page_.enabled("#stop"); }))
            << "status: " << page_.text("#status");
        std::tie(path_, size_) = wait_for_file(188 * 100);
        ASSERT_FALSE(path_.empty());
        auto pid = driver_.app_pid();
        ASSERT_TRUE(pid);
        program_ = *pid;
    }

    // The files in the recording folder.
    std::vector<std::string> folder_files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The recording's file and its size when it held 100 packets; the program's process.
    std::string path_;
    std::uintmax_t size_ = 0;
    pid_t program_ = -1;
};

// A logout, a shutdown or `kill` (SIGTERM), a terminal's Ctrl-C (SIGINT) or its closing (SIGHUP)
// while a recording runs ends the program as a close of its window does: the recording and the
// MP4 copy asked for are saved first, then it ends with code 0.
class EndSignal : public SignalFlow, public ::testing::WithParamInterface<int> {};

TEST_P(EndSignal, WhileRecordingSavesTheRecordingAndItsMp4CopyThenEndsWithZero) {
    ASSERT_NO_FATAL_FAILURE(start_ts_recording_with_mp4_copy());
    ASSERT_EQ(kill(program_, GetParam()), 0);
    // Pressed twice, say: a second request while the first saves ends nothing sooner.
    kill(program_, GetParam());
    EXPECT_EQ(driver_.wait_for_exit(std::chrono::seconds(90)), std::optional<int>(0));

    ASSERT_NO_FATAL_FAILURE(expect_saved_recording(path_, size_));
    std::string mp4 = path_.substr(0, path_.size() - 3) + ".mp4";
    ASSERT_TRUE(std::filesystem::exists(mp4));
    EXPECT_GT(std::filesystem::file_size(mp4), 0u);
    auto catalog = recorder::load_catalog(catalog_path());
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->files.count(mp4), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         signal_name);

// The same with an FFmpeg first on the program's PATH that ignores every signal but SIGKILL and
// never writes: whoever sends the signal waits only so long. Within 60 s of the first signal the
// program has ended with code 0; the .ts is saved whole and listed; the conversion was given up,
// leaving neither a temporary file nor an FFmpeg running.
class EndSignalWithStuckFfmpeg : public SignalFlow {
protected:
    void SetUp() override {
        // Before the display stack starts: the program inherits the PATH it sets.
        ffmpeg_.emplace(FakeFfmpeg::Mode::stuck);
        SignalFlow::SetUp();
    }
    void TearDown() override {
        SignalFlow::TearDown();
        ffmpeg_.reset();
    }

    std::optional<FakeFfmpeg> ffmpeg_;
};

TEST_F(EndSignalWithStuckFfmpeg, EndsWithinAMinuteKeepingTheRecordingAndGivingUpItsMp4Copy) {
    ASSERT_NO_FATAL_FAILURE(start_ts_recording_with_mp4_copy());
    const auto first_signal = Clock::now();
    ASSERT_EQ(kill(program_, SIGTERM), 0);
    // A session repeats its request; a terminal's Ctrl-C may follow. Neither ends it later.
    while (ffmpeg_->pids().empty() && Clock::now() < first_signal + std::chrono::seconds(5)) {
        poll(nullptr, 0, 20);
    }
    ASSERT_EQ(ffmpeg_->pids().size(), 1u) << "the conversion did not start";
    kill(program_, SIGTERM);
    kill(program_, SIGINT);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        first_signal + std::chrono::seconds(60) - Clock::now());
    EXPECT_EQ(driver_.wait_for_exit(left), std::optional<int>(0));

    ASSERT_NO_FATAL_FAILURE(expect_saved_recording(path_, size_));
    EXPECT_EQ(folder_files(), std::vector<std::string>{std::filesystem::path(path_).filename()});
    EXPECT_FALSE(process_group_runs(ffmpeg_->pids().front())) << "FFmpeg still runs";
}

}  // namespace
}  // namespace dp::test
