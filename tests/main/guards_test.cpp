#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/runtime.h"
#include "base/thread_start_failure.h"
#include "fake_app.h"
#include "main/close_guard.h"
#include "main/navigation_guard.h"
#include "recorder/catalog.h"
#include "recorder/folder_choice.h"
#include "recorder/recorder.h"
#include "recorder/start_recording.h"
#include "service/service.h"

namespace dp::app {
namespace {

using test::FakePlatform;

class CloseGuard : public ::testing::Test {
protected:
    CloseGuard() { states_->manage(recorder_); }

    // Sends a close request of `label`; answers whether the window stays open.
    bool close(const std::string& label) {
        shell::WindowEvent event(shell::WindowEvent::Kind::CloseRequested);
        guard_main_window_close(shell::Window{label, app()}, event);
        return event.close_prevented();
    }
    shell::AppHandle app() { return shell::AppHandle(states_, platform_); }

    // Starts a pretend recording whose task side the test drives.
    recorder::RecordingTaskSignals start_recording() {
        auto recording = recorder::new_recording("/rec/News.ts");
        recorder::lock_recorder_state(*recorder_)->active = std::move(recording.active);
        return std::move(recording.task);
    }
    void finish_recording(recorder::RecordingTaskSignals& task) {
        auto state = recorder::lock_recorder_state(*recorder_);
        state->message = recorder::kStoppedMessage;
        state->active.reset();
        task.done.send(true);
    }

    std::shared_ptr<shell::StateRegistry> states_ = std::make_shared<shell::StateRegistry>();
    std::shared_ptr<recorder::Recorder> recorder_ =
        std::make_shared<recorder::Recorder>(recorder::new_recorder());
    std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
};

TEST_F(CloseGuard, LetsMainCloseWhenNothingRecords) {
    EXPECT_FALSE(close("main"));
    EXPECT_TRUE(platform_->exits().empty());
}

TEST_F(CloseGuard, IgnoresOtherWindowsAndOtherEvents) {
    auto task = start_recording();
    EXPECT_FALSE(close("native-viewer"));
    EXPECT_FALSE(close("Main"));
    EXPECT_FALSE(close("main "));
    shell::WindowEvent destroyed(shell::WindowEvent::Kind::Destroyed);
    guard_main_window_close(shell::Window{"main", app()}, destroyed);
    EXPECT_FALSE(destroyed.close_prevented());
    // None of these touched the recording.
    EXPECT_FALSE(task.stop.current());
    finish_recording(task);
}

TEST_F(CloseGuard, KeepsMainOpenUntilTheRecordingIsSavedThenExitsWithZero) {
    auto task = start_recording();
    EXPECT_TRUE(close("main"));
    EXPECT_EQ(recorder::wait_stop(task.stop),
              std::optional<std::string>(recorder::kStoppedMessage));
    // A second close while the recording is still finishing is cancelled as well.
    EXPECT_TRUE(close("main"));
    EXPECT_TRUE(platform_->exits().empty()) << "no exit before the file is saved";
    finish_recording(task);
    ASSERT_TRUE(platform_->wait_for_exits(2));
    EXPECT_EQ(platform_->exits(), (std::vector<int>{0, 0}));
    // Once the recording has ended, a close goes through.
    EXPECT_FALSE(close("main"));
}

TEST_F(CloseGuard, WhenNoThreadCanSaveTheRecordingMainStaysOpenForALaterClose) {
    // Only a pool without threads must start one for the save.
    if (base::task_pool().thread_count() != 0) GTEST_SKIP() << "the pool already has threads";
    auto task = start_recording();
    {
        test::ThreadStartFailure no_threads;
        EXPECT_TRUE(close("main"));
    }
    EXPECT_FALSE(task.stop.current()) << "nothing was asked of the recording";
    EXPECT_TRUE(close("main"));
    EXPECT_EQ(recorder::wait_stop(task.stop),
              std::optional<std::string>(recorder::kStoppedMessage));
    finish_recording(task);
    ASSERT_TRUE(platform_->wait_for_exits(1));
    EXPECT_EQ(platform_->exits(), std::vector<int>{0});
}

// A signal's end is bounded, so with no thread to take the save, the thread that got the signal
// saves and ends: nothing else would end the program.
TEST_F(CloseGuard, WhenNoThreadCanSaveTheRecordingASignalsOwnThreadSavesItAndEnds) {
    if (base::task_pool().thread_count() != 0) GTEST_SKIP() << "the pool already has threads";
    auto task = start_recording();
    std::thread main_loop([&] {
        test::ThreadStartFailure no_threads;
        TerminateGuard signal;
        signal(app());
    });
    auto stop = task.stop.wait_until([](const auto& sentence) { return sentence.has_value(); },
                                     std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_EQ(stop, std::optional<std::string>(recorder::kStoppedMessage));
    finish_recording(task);
    main_loop.join();
    EXPECT_EQ(platform_->exits(), std::vector<int>{0});
}

TEST_F(CloseGuard, StopThenExitWithoutARecordingExitsAtOnce) {
    stop_then_exit(app());
    EXPECT_EQ(platform_->exits(), std::vector<int>{0});
}

TEST_F(CloseGuard, ASignalWithoutARecordingEndsAtOnceWithZero) {
    TerminateGuard signal;
    signal(app());
    EXPECT_EQ(platform_->exits(), std::vector<int>{0});
}

TEST_F(CloseGuard, SignalsDuringARecordingEndOnlyOnceItIsSavedWithZero) {
    auto task = start_recording();
    TerminateGuard signal;
    signal(app());
    EXPECT_EQ(recorder::wait_stop(task.stop),
              std::optional<std::string>(recorder::kStoppedMessage));
    // The first signal's end is under way; a second one starts no second wait for the save.
    signal(app());
    EXPECT_TRUE(platform_->exits().empty()) << "no exit before the file is saved";
    finish_recording(task);
    ASSERT_TRUE(platform_->wait_for_exits(1));
    EXPECT_FALSE(platform_->wait_for_exits(2, std::chrono::milliseconds(500)))
        << "a second wait for the save ended too";
    // Nor does one after the save.
    signal(app());
    EXPECT_EQ(platform_->exits(), std::vector<int>{0});
}

// A start the page asked for just before the end, still waiting behind the service mutex when
// the end is decided, must not record: nothing would save it before the program ends.
TEST(EndDuringStart, AStartStillUnderWayWhenTheEndIsDecidedIsRefused) {
    struct Case {
        const char* name;
        bool recording;  // one runs and is saved for the end
        std::function<void(const shell::AppHandle&)> end;
    };
    const auto close_main = [](const shell::AppHandle& app) {
        shell::WindowEvent event(shell::WindowEvent::Kind::CloseRequested);
        guard_main_window_close(shell::Window{"main", app}, event);
    };
    const Case cases[] = {
        {"close of main", false, close_main},
        {"close of main", true, close_main},
        {"signal", false, TerminateGuard()},
        {"signal", true, TerminateGuard()},
    };
    char pattern[] = "/tmp/dp-guard-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const std::string folder = dir + "/rec";
    std::filesystem::create_directories(folder);
    recorder::Catalog catalog;
    catalog.folder = folder;
    ASSERT_TRUE(recorder::save_catalog(*recorder::catalog_path(), catalog));
    const std::string panel = "https://127.0.0.1:9";
    recorder::StartRequest request;
    request.url = panel + "/live/demo/demo-pass/5.ts";
    request.format = "ts";
    request.maxConnections = 1;

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.recording ? " while recording" : ""));
        auto states = std::make_shared<shell::StateRegistry>();
        auto recorder = std::make_shared<recorder::Recorder>(recorder::new_recorder());
        states->manage(recorder);
        auto platform = std::make_shared<FakePlatform>();
        shell::AppHandle app(states, platform);
        service::Service service;
        {
            auto state = service.lock_state();
            (**state).connected_panel_origin = panel;
        }

        std::optional<recorder::RecordingTaskSignals> saved;
        if (c.recording) {
            auto recording = recorder::new_recording(folder + "/News.ts");
            recorder::lock_recorder_state(*recorder)->active = std::move(recording.active);
            saved = std::move(recording.task);
        }
        Status started = success();
        std::thread starter;
        {
            auto held = service.lock_state();
            starter = std::thread(
                [&] { started = recorder::start_recording_checked(service, *recorder, request); });
            c.end(app);
            if (saved) {
                // The recording saved for the end is done, and the exit is asked for.
                EXPECT_TRUE(recorder::wait_stop(saved->stop));
                recorder::lock_recorder_state(*recorder)->active.reset();
                saved->done.send(true);
                EXPECT_TRUE(platform->wait_for_exits(1));
            }
        }
        starter.join();
        EXPECT_EQ(started.ok() ? "started" : started.error(), recorder::kRecordingRunning);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        recorder::stop_and_wait(*recorder);
    }
    std::filesystem::remove_all(dir);
}

TEST(NavigationGuard, ConfinesEachWebview) {
    const std::string maker = "https://maker.example";
    struct Case {
        std::string_view label, url;
        bool allowed;
    };
    const Case cases[] = {
        {"native-viewer", "https://maker.example/", true},
        {"native-viewer", "https://maker.example/account/sign-in?next=/tv#top", true},
        {"native-viewer", "https://maker.example:443/", true},
        {"native-viewer", "https://MAKER.example/", true},
        {"native-viewer", "http://maker.example/", false},
        {"native-viewer", "https://maker.example:8443/", false},
        {"native-viewer", "https://www.maker.example/", false},
        {"native-viewer", "https://other.example/", false},
        {"native-viewer", "https://maker.example@other.example/", false},
        {"native-viewer", "dp://localhost/index.html", false},
        {"native-viewer", "about:blank", false},
        // A stray "%" outside the origin does not matter; a blob: address is judged by the
        // origin inside it; a user name or password before "@" is not the host.
        {"native-viewer", "https://maker.example/search?q=100%", true},
        {"native-viewer", "https://maker.example/live/50%#x%", true},
        {"native-viewer", "blob:https://maker.example/6f1c0a52-3b1e-4c8e-9d5a-2f1b7e0c9a44", true},
        {"native-viewer", "blob:https://other.example/6f1c0a52-3b1e-4c8e-9d5a-2f1b7e0c9a44", false},
        {"native-viewer", "blob:dp://localhost/6f1c0a52-3b1e-4c8e-9d5a-2f1b7e0c9a44", false},
        {"native-viewer", "https://maker.example%2F@evil.example/", false},
        {"native-viewer", "https://maker.example:443@evil.example/", false},
        {"native-viewer", "dp://localhost/index.html#50%", false},
        {"native-viewer", "data:text/html,100%", false},
        {"main", "dp://localhost/index.html", true},
        {"main", "dp://localhost/", true},
        {"main", "dp://localhost:1234/other?x#y", true},
        {"main", "https://maker.example/", false},
        {"main", "https://example.com/", false},
        {"main", "http://localhost/", false},
        {"main", "dp://otherhost/index.html", false},
        {"main", "dp-file://localhost/rec/News.ts", false},
        {"main", "file:///etc/passwd", false},
        {"main", "data:text/html,<p>hi</p>", false},
        {"main", "about:blank", false},
        {"main", "dp://localhost/index.html#50%", true},
        {"main", "dp://localhost/search?q=100%", true},
        {"main", "blob:dp://localhost/6f1c0a52-3b1e-4c8e-9d5a-2f1b7e0c9a44", false},
        {"main", "blob:https://maker.example/6f1c0a52-3b1e-4c8e-9d5a-2f1b7e0c9a44", false},
        {"main", "https://maker.example/search?q=100%", false},
        {"main", "https://maker.example%2F@evil.example/", false},
        {"main", "https://maker.example:443@evil.example/", false},
        {"main", "dp://localhost%2F@evil.example/", false},
        {"main", "dp://localhost:443@evil.example/", false},
        {"Native-viewer", "https://maker.example/", false},
    };
    for (const auto& c : cases) {
        auto request = shell::parse_navigation(std::string(c.label), std::string(c.url));
        ASSERT_TRUE(request) << c.url;
        EXPECT_EQ(bundled_navigation_guard(*request, maker), c.allowed) << c.label << " " << c.url;
    }
}

}  // namespace
}  // namespace dp::app
