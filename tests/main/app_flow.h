#pragma once
// The real program against the fake world, driven through its page the way a user drives it:
// a fixture with the fake maker directory, a service and its IPTV panel, a recording folder
// chosen beforehand, and the page actions the flow tests share.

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
    // Replaces the field's text with `text` (typed keys add to what is there).
    bool type(const std::string& css, const std::string& text) {
        std::string element = wait_find(css);
        return !element.empty() &&
               command("POST", "/element/" + element + "/clear", Json::object()).status == 200 &&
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

    // Connects the service when the page asks for one, then signs in as `user`.
    void sign_in(const std::string& user = kPanelUser,
                 const std::string& password = kPanelPassword) {
        ASSERT_TRUE(wait_until([&] { return displayed("#setup") || displayed("#login"); }));
        if (!displayed("#login")) {
            // The forms are sent with Enter: a click by position could land elsewhere while the
            // page still moves.
            ASSERT_TRUE(type("#tenant", world_->origin(kServiceHost) + kEnter));
            ASSERT_TRUE(wait_until([&] { return displayed("#login"); }))
                << "status: " << text("#status");
            EXPECT_EQ(text("#brand-name"), "Flow TV");
        }
        ASSERT_TRUE(type("#user", user));
        ASSERT_TRUE(type("#pass", password + kEnter));
        ASSERT_TRUE(wait_until([&] { return displayed("#watch"); }))
            << "status: " << text("#status");
        EXPECT_FALSE(displayed("#login"));
        EXPECT_EQ(text("#status"), "");
    }

    // Chooses the channel with stream id `channel` in the live list; answers its name.
    std::string choose_channel(int channel) {
        std::string option = "#picker select option[value='" + std::to_string(channel) + "']";
        EXPECT_TRUE(click(option));
        EXPECT_TRUE(wait_until([&] { return enabled("#record"); }));
        Json name = run_async(
            "done(document.querySelector('#picker select').selectedOptions[0]"
            ".textContent);");
        return name.is_string() ? name.get<std::string>() : "";
    }

    void sign_in_and_choose_news() {
        ASSERT_NO_FATAL_FAILURE(sign_in());
        ASSERT_EQ(choose_channel(kNewsChannel), "Demo News");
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

}  // namespace dp::test
