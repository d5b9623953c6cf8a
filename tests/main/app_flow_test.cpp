// The real program against the fake world, driven through its page the way a user drives it:
// connect a service, sign in to its panel, record a channel, then play, list and delete the
// recording; and closing the window while a recording runs.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "display_session.h"
#include "recorder/catalog.h"
#include "support/fake_panel.h"
#include "support/fake_world.h"

namespace dp::test {
namespace {

using base::Json;

constexpr std::size_t kMaker = 0;
constexpr std::size_t kServiceHost = 1;
constexpr std::size_t kPanelHost = 2;
constexpr const char* kEnter = "\uE007";
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

class AppFlow : public DisplaySession {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dp-flow-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        world_ = std::make_unique<FakeWorld>(
            std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"});
        FakePanel panel(*world_, kPanelHost);
        // A short list, so the chooser is a plain select.
        panel.configure(Json{{"channels", 5}});
        world_->call(Json{{"op", "maker_service"},
                          {"host", world_->host(kServiceHost).address},
                          {"record",
                           {{"custom_domain", world_->host(kServiceHost).address},
                            {"brand_name", "Flow TV"},
                            {"logo_url", nullptr},
                            {"accent_color", "#e0457b"},
                            {"panel_origin", world_->origin(kPanelHost)}}}});

        // The folder picker is a GTK dialog, out of WebDriver's reach: the folder is chosen
        // beforehand in the program's catalog.
        folder_ = dir_ + "/rec";
        std::filesystem::create_directories(folder_);
        folder_ = std::filesystem::canonical(folder_).string();
        recorder::Catalog catalog;
        catalog.folder = folder_;
        ASSERT_TRUE(recorder::save_catalog(catalog_path(), catalog));

        std::string ca = world_->ca_file();
        std::string server_cert = std::filesystem::path(ca).parent_path() / "server.pem";
        auto started = driver_.start(dir_, {"DP_TEST_SERVER_CERT=" + server_cert,
                                            "DP_MAKER_APP_ORIGIN=" + world_->origin(kMaker),
                                            "DP_MAKER_WEB_ORIGIN=" + world_->origin(kMaker)});
        if (!started) GTEST_SKIP() << started.error();
        start_app();
    }

    void TearDown() override {
        DisplaySession::TearDown();
        world_.reset();
    }

    std::string catalog_path() const { return dir_ + "/data/io.zelto.desktop/recordings.json"; }

    // Polls `done` until it holds or `limit` passes.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            poll(nullptr, 0, 100);
        }
        return true;
    }

    // The element that `css` selects, or "" when there is none.
    std::string find(const std::string& css) {
        HttpAnswer found =
            command("POST", "/element", Json{{"using", "css selector"}, {"value", css}});
        if (found.status != 200) return "";
        return found.body["value"].value(kElementKey, "");
    }
    std::string wait_find(const std::string& css) {
        std::string element;
        wait_until([&] { return !(element = find(css)).empty(); });
        return element;
    }
    bool click(const std::string& css) {
        std::string element = wait_find(css);
        if (element.empty()) return false;
        HttpAnswer clicked = command("POST", "/element/" + element + "/click", Json::object());
        if (clicked.status != 200) ADD_FAILURE() << css << ": " << clicked.body.dump();
        return clicked.status == 200;
    }
    // Clicks `css` until `done` holds: the library's rows are drawn again whenever a refresh
    // brings news, which can take a row away between finding its button and clicking it.
    bool click_until(const std::string& css, const std::function<bool()>& done) {
        return wait_until([&] {
            std::string element = find(css);
            if (!element.empty()) command("POST", "/element/" + element + "/click", Json::object());
            return wait_until(done, std::chrono::seconds(2));
        });
    }
    bool type(const std::string& css, const std::string& text) {
        std::string element = wait_find(css);
        return !element.empty() &&
               command("POST", "/element/" + element + "/value", Json{{"text", text}}).status ==
                   200;
    }
    std::string text(const std::string& css) {
        std::string element = find(css);
        if (element.empty()) return "";
        Json value = command("GET", "/element/" + element + "/text").body["value"];
        return value.is_string() ? value.get<std::string>() : "";
    }
    // Whether the element takes space on the page (it and its ancestors are not hidden).
    bool displayed(const std::string& css) {
        return run_async("const e = document.querySelector(" + Json(css).dump() +
                         "); done(e !== null && e.getClientRects().length > 0);") == true;
    }
    bool enabled(const std::string& css) {
        std::string element = find(css);
        return !element.empty() &&
               command("GET", "/element/" + element + "/enabled").body["value"] == true;
    }

    // Connects the service, signs in and chooses "Demo News".
    void sign_in_and_choose_news() {
        ASSERT_TRUE(displayed("#setup"));
        // The forms are sent with Enter: a click by position could land elsewhere while the
        // page still moves.
        ASSERT_TRUE(type("#tenant", world_->origin(kServiceHost) + kEnter));
        ASSERT_TRUE(wait_until([&] { return displayed("#login"); }))
            << "status: " << text("#status");
        EXPECT_EQ(text("#brand-name"), "Flow TV");
        ASSERT_TRUE(type("#user", kPanelUser));
        ASSERT_TRUE(type("#pass", std::string(kPanelPassword) + kEnter));
        ASSERT_TRUE(wait_until([&] { return displayed("#watch"); }))
            << "status: " << text("#status");
        EXPECT_FALSE(displayed("#login"));
        EXPECT_EQ(text("#status"), "");
        ASSERT_TRUE(click("#picker select option[value='" + std::to_string(kNewsChannel) + "']"));
        ASSERT_TRUE(wait_until([&] { return enabled("#record"); }));
        EXPECT_EQ(run_async("done(document.querySelector('#picker select').selectedOptions[0]"
                            ".textContent);"),
                  "Demo News");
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

    std::unique_ptr<FakeWorld> world_;
    std::string folder_;
};

TEST_F(AppFlow, ConnectsSignsInRecordsPlaysAndDeletes) {
    ASSERT_NO_FATAL_FAILURE(sign_in_and_choose_news());
    EXPECT_EQ(text("#folder"), folder_);
    EXPECT_TRUE(enabled("#play"));
    EXPECT_FALSE(enabled("#stop"));

    ASSERT_TRUE(click("#record"));
    ASSERT_TRUE(wait_until([&] { return enabled("#stop"); })) << "status: " << text("#status");
    EXPECT_EQ(text("#rec-status"), "Recording to the selected drive.");
    EXPECT_FALSE(enabled("#record"));
    EXPECT_FALSE(enabled("#choose"));
    // The file keeps growing as the live playlist moves on to new segments.
    auto [path, first] = wait_for_file(188);
    ASSERT_FALSE(path.empty());
    auto [grown, size] = wait_for_file(first + 1);
    ASSERT_EQ(grown, path);

    ASSERT_TRUE(click("#stop"));
    ASSERT_TRUE(wait_until([&] { return !enabled("#stop") && enabled("#record"); }));
    EXPECT_EQ(text("#rec-status"), "Recording stopped and saved.");
    ASSERT_TRUE(wait_until([&] { return !find("#library li").empty(); }));

    // The file holds whole packets, the catalog registers it and the list shows its size.
    std::uintmax_t saved = std::filesystem::file_size(path);
    EXPECT_GE(saved, size);
    EXPECT_EQ(saved % 188, 0u);
    EXPECT_EQ(ts_stream_types(read_text(path)),
              (std::vector<int>{kStreamTypeH264, kStreamTypeAac}));
    auto catalog = recorder::load_catalog(catalog_path());
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->files.count(path), 1u);
    std::string name = std::filesystem::path(path).filename().string();
    char megabytes[32];
    std::snprintf(megabytes, sizeof megabytes, "%.1f MB", static_cast<double>(saved) / 1e6);
    EXPECT_EQ(text("#library li span"), name + " · " + megabytes);

    // "Play in App" plays the saved file in the page's own video element: its time moves on.
    ASSERT_TRUE(
        click_until("#library li button:nth-of-type(1)", [&] { return displayed("#saved"); }));
    Json state;
    EXPECT_TRUE(wait_until(
        [&] {
            state = run_async(R"(const v = document.getElementById('saved');
                done({ready: v.readyState, time: v.currentTime, paused: v.paused,
                      error: v.error && v.error.code, status: document.getElementById('status').textContent});)");
            return state.is_object() && state["time"].get<double>() > 0;
        },
        std::chrono::seconds(30)))
        << state;

    // Delete asks first; confirming removes the file, its catalog entry and its row.
    ASSERT_TRUE(click_until("#library li button:nth-of-type(3)",
                            [&] { return displayed("#confirm-delete"); }));
    EXPECT_EQ(text("#delete-label"), "Delete “" + name + "” from this drive?");
    ASSERT_TRUE(click("#confirm-delete button[value=delete]"));
    ASSERT_TRUE(wait_until([&] { return find("#library li").empty(); }));
    EXPECT_FALSE(std::filesystem::exists(path));
    catalog = recorder::load_catalog(catalog_path());
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(catalog->files.empty());
    EXPECT_EQ(text("#status"), "");
    // The stream address carries the password; the program never prints it.
    EXPECT_EQ(read_text(driver_.log()).find(kPanelPassword), std::string::npos);
}

TEST_F(AppFlow, ClosingTheWindowWhileRecordingSavesTheRecordingAndEnds) {
    ASSERT_NO_FATAL_FAILURE(sign_in_and_choose_news());
    ASSERT_TRUE(click("#record"));
    ASSERT_TRUE(wait_until([&] { return enabled("#stop"); })) << "status: " << text("#status");
    auto [path, size] = wait_for_file(188 * 100);
    ASSERT_FALSE(path.empty());

    command("DELETE", "/window");
    EXPECT_EQ(wait_for_exit(), std::optional<int>(0));

    std::uintmax_t saved = std::filesystem::file_size(path);
    EXPECT_GE(saved, size);
    EXPECT_EQ(saved % 188, 0u);
    EXPECT_EQ(ts_stream_types(read_text(path)),
              (std::vector<int>{kStreamTypeH264, kStreamTypeAac}));
    auto catalog = recorder::load_catalog(catalog_path());
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->files.count(path), 1u);
    // Nothing half-written is left beside it.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace dp::test
