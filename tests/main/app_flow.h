#pragma once
// The real program against the fake world, driven through its page the way a user drives it:
// a fixture with the fake maker directory, a service and its IPTV panel, a recording folder
// chosen beforehand, and the page steps the flow tests share.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "display_session.h"
#include "page_driver.h"
#include "recorder/catalog.h"
#include "shell/compositing.h"

namespace dp::test {

using base::Json;

class AppFlow : public DisplaySession {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dp-flow-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        world_ = std::make_unique<FakeWorld>(flow_hosts());
        // A short list, so the chooser is a plain select.
        std::vector<std::string> env = prepare_flow_world(*world_, 5);
        auto more = program_env();
        env.insert(env.end(), more.begin(), more.end());

        // The folder picker is a GTK dialog, out of WebDriver's reach: the folder is chosen
        // beforehand in the program's catalog.
        folder_ = dir_ + "/rec";
        std::filesystem::create_directories(folder_);
        folder_ = std::filesystem::canonical(folder_).string();
        recorder::Catalog catalog;
        catalog.folder = folder_;
        ASSERT_TRUE(recorder::save_catalog(catalog_path(), catalog));

        auto started = driver_.start(dir_, env);
        if (!started) GTEST_SKIP() << started.error();
        start_app();
    }

    void TearDown() override {
        DisplaySession::TearDown();
        world_.reset();
    }

    // What a flow adds to the program's environment; the world and `dir_` exist by then.
    virtual std::vector<std::string> program_env() { return {}; }

    std::string catalog_path() const { return dir_ + "/data/io.zelto.desktop/recordings.json"; }

    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return PageDriver::wait_until(done, limit);
    }

    // Connects the service when the page asks for one, then signs in as `user`.
    void sign_in(const std::string& user = kPanelUser,
                 const std::string& password = kPanelPassword) {
        ASSERT_TRUE(page_.sign_in(world_->origin(kServiceHost), user, password))
            << page_.last_error();
        EXPECT_EQ(page_.text("#brand-name"), kServiceBrand);
        EXPECT_FALSE(page_.displayed("#login"));
        EXPECT_EQ(page_.text("#status"), "");
    }

    void sign_in_and_choose_news() {
        ASSERT_NO_FATAL_FAILURE(sign_in());
        ASSERT_EQ(page_.choose_channel(kNewsChannel), "Demo News") << page_.last_error();
    }

    // The one file in the recording folder and its size, once it has at least `bytes`.
    std::pair<std::string, std::uintmax_t> wait_for_file(std::uintmax_t bytes) {
        std::pair<std::string, std::uintmax_t> found;
        wait_until(
            [&] {
                for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
                    std::error_code error;
                    auto size = std::filesystem::file_size(entry.path(), error);
                    if (!error && size >= bytes) {
                        found = {entry.path().string(), size};
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        return found;
    }

    // The saved file holds at least `size` bytes in whole packets with H.264 video and AAC audio,
    // and the catalog registers it.
    void expect_saved_recording(const std::string& path, std::uintmax_t size) {
        std::uintmax_t saved = std::filesystem::file_size(path);
        EXPECT_GE(saved, size);
        EXPECT_EQ(saved % 188, 0u);
        EXPECT_EQ(ts_stream_types(read_text(path)),
                  (std::vector<int>{kStreamTypeH264, kStreamTypeAac}));
        auto catalog = recorder::load_catalog(catalog_path());
        ASSERT_TRUE(catalog);
        EXPECT_EQ(catalog->files.count(path), 1u);
    }

    // The saved video's state, with what a pending seek cannot fake: whether a seek is under
    // way and how many frames were shown.
    Json saved_state() {
        return page_.run_async(R"(const v = document.getElementById('saved');
            const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
            done({time: v.currentTime, seeking: v.seeking, paused: v.paused, ended: v.ended,
                  ready: v.readyState, hidden: v.hidden, duration: v.duration,
                  frames: q ? q.totalVideoFrames : -1, error: v.error && v.error.code,
                  buffered: Array.from({length: v.buffered.length},
                                       (_, i) => [v.buffered.start(i), v.buffered.end(i)]),
                  status: document.getElementById('status').textContent});)");
    }

    // Whether the saved video's picture moves on by more than a second of media past `from`
    // within a few seconds, with no seek pending when it is judged.
    ::testing::AssertionResult saved_moves_on(double from = -1) {
        Json first, state;
        bool moved = wait_until(
            [&] {
                state = saved_state();
                if (!state.is_object() || state["seeking"] == true || state["ready"] < 2) {
                    return false;
                }
                if (first.is_null()) first = state;
                double start = from >= 0 ? from : first["time"].get<double>();
                return state["time"].get<double>() > start + 1.0 &&
                       state["frames"].get<double>() > first["frames"].get<double>();
            },
            std::chrono::seconds(10));
        if (moved) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "first " << first << ", last " << state;
    }

    std::unique_ptr<FakeWorld> world_;
    PageDriver page_{driver_};
    std::string folder_;
};

// A flow run once in each rendering mode: the test's parameter is the value of the variable
// that forces accelerated compositing on or off.
template <class Flow>
class InEachRenderingMode : public Flow, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        setenv(shell::kCompositingVariable, this->GetParam(), 1);
        Flow::SetUp();
    }
    void TearDown() override {
        Flow::TearDown();
        unsetenv(shell::kCompositingVariable);
    }
};

}  // namespace dp::test
