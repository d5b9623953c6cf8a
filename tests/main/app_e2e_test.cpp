// The real program under Xvfb, driven through WebKitWebDriver.

#include <gtest/gtest.h>
#include <signal.h>

#include "commands/texts.h"
#include "display_session.h"
#include "recorder/catalog.h"
#include "recorder/start_recording.h"
#include "shell/texts.h"

namespace dp::test {
namespace {

using base::Json;

using AppUnderDriver = DisplaySession;

TEST_F(AppUnderDriver, LoadsTheEmbeddedPageUnderItsPolicy) {
    start_app();
    EXPECT_EQ(command("GET", "/url").body["value"], "dp://localhost/index.html");
    EXPECT_EQ(command("GET", "/title").body["value"], "Desktop Player");
    // A write to a closed pipe fails instead of ending the program.
    auto pid = driver_.app_pid();
    ASSERT_TRUE(pid);
    std::string status = read_text("/proc/" + std::to_string(*pid) + "/status");
    auto ignored = status.find("SigIgn:");
    ASSERT_NE(ignored, std::string::npos);
    unsigned long long mask = std::stoull(status.substr(ignored + 7), nullptr, 16);
    EXPECT_TRUE(mask & (1ull << (SIGPIPE - 1)));
    // The page's module script ran.
    EXPECT_EQ(run_async("done(document.querySelector('script[type=module]') !== null && "
                        "document.readyState);"),
              "complete");

    // An inline script is blocked; so is an image over plain http.
    Json inline_script = run_async(R"(
        const violations = [];
        document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true;';
        document.body.appendChild(s);
        const img = new Image();
        img.src = 'http://127.0.0.1:9/x.png';
        const wait = () => violations.length >= 2 ? done({ran: window.inlineRan === true, violations})
                                                  : setTimeout(wait, 10);
        wait();)");
    EXPECT_EQ(inline_script["ran"], false);
    EXPECT_EQ(inline_script["violations"], (Json{"script-src-elem", "img-src"}));

    // The policy came as a response header with the scripts' hashes added.
    Json header = run_async(
        "fetch('/index.html').then(r => done(r.headers.get('Content-Security-Policy')));");
    ASSERT_TRUE(header.is_string());
    EXPECT_NE(header.get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos);

    // The window opens at its configured size and cannot be made smaller than its minimum.
    Json rect = command("GET", "/window/rect").body["value"];
    EXPECT_EQ(rect["width"], 1152);
    EXPECT_EQ(rect["height"], 790);
    command("POST", "/window/rect", Json{{"width", 300}, {"height", 200}});
    Json inner = run_async("done([innerWidth, innerHeight]);");
    EXPECT_EQ(inner, (Json{640, 480}));
}

TEST_F(AppUnderDriver, AnswersCommandsThroughTheBridge) {
    start_app();
    Json status = bridge("recording_status");
    EXPECT_EQ(status["ok"]["folder"], nullptr) << status;
    EXPECT_EQ(status["ok"]["active"], false);
    EXPECT_EQ(status["ok"]["message"], "");
    EXPECT_EQ(bridge("list_recordings"), (Json{{"ok", Json::array()}}));
    EXPECT_EQ(bridge("recording_path", Json{{"name", "News.ts"}}),
              (Json{{"error", "Choose a recording folder first."}}));
    EXPECT_EQ(bridge("stop_recording"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(bridge("Recording_status"),
              (Json{{"error", shell::texts::unknown_command("Recording_status")}}));
    Json start_args = {{"url", "https://panel.example/live/u/p/1.ts"},
                       {"channel", "News"},
                       {"program", "Live"},
                       {"activeConnections", 0},
                       {"maxConnections", 2},
                       {"remux", false},
                       {"format", "ts"}};
    // No service is connected, so the engine refuses the stream.
    EXPECT_EQ(bridge("start_recording", start_args),
              (Json{{"error", recorder::kStreamNotAllowed}}));
    start_args["maxConnections"] = 2.5;
    Json start = bridge("start_recording", start_args);
    EXPECT_EQ(start["error"],
              commands::texts::invalid_argument("start_recording", "maxConnections",
                                                "expected a whole number from 0 to 4294967295, "
                                                "found the number 2.5"));

    // The shell's own operations: queries of the window are answered, changes refused.
    Json size = bridge("window:inner_size");
    EXPECT_EQ(size["ok"]["width"], 1152);
    EXPECT_EQ(size["ok"]["height"], 790);
    EXPECT_EQ(bridge("app:version"), (Json{{"ok", "0.1.1"}}));
    EXPECT_EQ(bridge("app:name"), (Json{{"ok", "Desktop Player"}}));
    for (std::string refused : {"window:set_size", "window:set_title", "dialog:open",
                                "opener:reveal_item_in_dir", "process:exit", "updater:check"}) {
        EXPECT_EQ(bridge(refused), (Json{{"error", shell::texts::not_allowed(refused)}}))
            << refused;
    }
    EXPECT_EQ(command("GET", "/window/rect").body["value"]["width"], 1152);
}

TEST_F(AppUnderDriver, RefusesToLeaveItsOwnPages) {
    start_app();
    // The navigation never starts, so the driver's wait for it runs out; the short limit holds
    // only for this attempt, so that a slow machine still loads the program's own page.
    ASSERT_EQ(command("POST", "/timeouts", Json{{"pageLoad", 2000}}).status, 200);
    HttpAnswer navigation = command("POST", "/url", Json{{"url", "https://example.com/"}});
    EXPECT_NE(navigation.status, 200);
    ASSERT_EQ(command("POST", "/timeouts", Json{{"pageLoad", 30000}}).status, 200);
    EXPECT_EQ(command("GET", "/url").body["value"], "dp://localhost/index.html");
    // The page itself cannot leave either, nor open a window.
    Json after = run_async(R"(
        window.open('https://example.com/', '_blank');
        location.href = 'https://example.com/';
        setTimeout(() => done(location.href), 200);)");
    EXPECT_EQ(after, "dp://localhost/index.html");
    EXPECT_EQ(command("GET", "/window/handles").body["value"].size(), 1u);
}

TEST_F(AppUnderDriver, PlaysAGrantedRecordingWithRangesAndNothingElse) {
    // A recording folder with one registered recording and one file copied in by hand.
    std::string folder = dir_ + "/rec";
    std::filesystem::create_directories(folder);
    folder = std::filesystem::canonical(folder).string();
    std::string clip(188 * 100, '\0');
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>('A' + i % 26);
    std::ofstream(folder + "/Clip.ts", std::ios::binary) << clip;
    std::ofstream(folder + "/Copied.ts", std::ios::binary) << clip;
    recorder::Catalog catalog;
    catalog.folder = folder;
    auto metadata = recorder::path_metadata(folder + "/Clip.ts");
    ASSERT_TRUE(metadata);
    catalog.files.emplace(folder + "/Clip.ts", recorder::file_identity_of(*metadata));
    ASSERT_TRUE(recorder::save_catalog(dir_ + "/data/io.zelto.desktop/recordings.json", catalog));

    start_app();
    Json listed = bridge("list_recordings");
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    EXPECT_EQ(listed["ok"][0]["name"], "Clip.ts");
    EXPECT_EQ(listed["ok"][0]["bytes"], clip.size());

    // Before the grant the file is not served; after it, ranges come back as 206.
    const std::string fetch_range = R"(
        const url = 'dp-file://localhost' + path.split('/').map(encodeURIComponent).join('/');
        fetch(url, {headers: {Range: 'bytes=10-19'}})
            .then(r => r.text().then(body => done({status: r.status, range: r.headers.get('Content-Range'),
                                                   type: r.headers.get('Content-Type'), body})))
            .catch(e => done({failed: String(e)}));)";
    Json before = run_async("const path = " + Json(folder + "/Clip.ts").dump() + ";" + fetch_range);
    EXPECT_NE(before["status"], 206) << before;

    Json path = bridge("recording_path", Json{{"name", "Clip.ts"}});
    ASSERT_EQ(path["ok"], folder + "/Clip.ts") << path;
    Json ranged = run_async("const path = " + path["ok"].dump() + ";" + fetch_range);
    EXPECT_EQ(ranged["status"], 206) << ranged;
    EXPECT_EQ(ranged["range"], "bytes 10-19/18800");
    EXPECT_EQ(ranged["type"], "video/mp2t");
    EXPECT_EQ(ranged["body"], clip.substr(10, 10));

    // A file beside it that was never granted stays out of reach.
    Json copied =
        run_async("const path = " + Json(folder + "/Copied.ts").dump() + ";" + fetch_range);
    EXPECT_NE(copied["status"], 206) << copied;
    EXPECT_EQ(bridge("recording_path", Json{{"name", "Copied.ts"}}),
              (Json{{"error", "This recording is no longer available in the selected folder."}}));
}

TEST_F(AppUnderDriver, ClosingMainWithoutARecordingEndsTheProgram) {
    start_app();
    HttpAnswer closed = command("DELETE", "/window");
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(wait_for_exit(), std::optional<int>(0));
}

// Asked to end by a signal with no recording running, the program ends at once with code 0.
class EndSignalWhenIdle : public DisplaySession, public ::testing::WithParamInterface<int> {};

TEST_P(EndSignalWhenIdle, EndsWithZero) {
    start_app();
    auto pid = driver_.app_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(kill(*pid, GetParam()), 0);
    EXPECT_EQ(wait_for_exit(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignalWhenIdle, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         signal_name);

// Closing "main", or a signal, while a recording runs is in app_flow_test.cpp: a recording
// needs a signed-in service first.

}  // namespace
}  // namespace dp::test
