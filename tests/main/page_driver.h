#pragma once
// The page of the real program as a user works it, through WebKitWebDriver: finding, clicking
// and typing with deadlines, and the steps the flows share (connect and sign in, choose a
// channel, watch a video's time move on). Also the fake world those flows run against: the
// maker directory, a service and its IPTV panel, each on its own loopback host.
// No test framework here, so benchmarks can use it too.

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "driver_harness.h"
#include "support/fake_panel.h"
#include "support/fake_world.h"

namespace dp::test {

inline constexpr std::size_t kMaker = 0;
inline constexpr std::size_t kServiceHost = 1;
inline constexpr std::size_t kPanelHost = 2;
inline constexpr const char* kServiceBrand = "Flow TV";

// A world with a maker directory, a service and its panel on 127.0.0.2, .3 and .4.
inline std::vector<std::string> flow_hosts() {
    return {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
}

// Gives the panel `channels` channels and registers the service with the maker directory;
// answers the environment the program needs to trust and find that world.
inline std::vector<std::string> prepare_flow_world(FakeWorld& world, int channels) {
    FakePanel(world, kPanelHost).configure(base::Json{{"channels", channels}});
    world.call(base::Json{{"op", "maker_service"},
                          {"host", world.host(kServiceHost).address},
                          {"record",
                           {{"custom_domain", world.host(kServiceHost).address},
                            {"brand_name", kServiceBrand},
                            {"logo_url", nullptr},
                            {"accent_color", "#e0457b"},
                            {"panel_origin", world.origin(kPanelHost)}}}});
    std::string server_cert =
        (std::filesystem::path(world.ca_file()).parent_path() / "server.pem").string();
    return {"DP_TEST_SERVER_CERT=" + server_cert, "DP_MAKER_APP_ORIGIN=" + world.origin(kMaker),
            "DP_MAKER_WEB_ORIGIN=" + world.origin(kMaker)};
}

class PageDriver {
public:
    static constexpr const char* kEnter = "\uE007";

    explicit PageDriver(Driver& driver) : driver_(driver) {}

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

    base::Json run_async(const std::string& script) { return driver_.run_async(script); }

    // The element that `css` selects, or "" when there is none.
    std::string find(const std::string& css) {
        HttpAnswer found = driver_.command("POST", "/element",
                                           base::Json{{"using", "css selector"}, {"value", css}});
        if (found.status != 200) return "";
        return found.body["value"].value(kElementKey, "");
    }
    std::string wait_find(const std::string& css) {
        std::string element;
        wait_until([&] { return !(element = find(css)).empty(); });
        return element;
    }
    // Clicks the element; on failure `last_error()` tells why.
    bool click(const std::string& css) {
        std::string element = wait_find(css);
        if (element.empty()) {
            error_ = css + ": not found";
            return false;
        }
        HttpAnswer clicked =
            driver_.command("POST", "/element/" + element + "/click", base::Json::object());
        if (clicked.status != 200) error_ = css + ": " + clicked.body.dump();
        return clicked.status == 200;
    }
    // Clicks `css` until `done` holds: the library's rows are drawn again whenever a refresh
    // brings news, which can take a row away between finding its button and clicking it.
    bool click_until(const std::string& css, const std::function<bool()>& done) {
        return wait_until([&] {
            std::string element = find(css);
            if (!element.empty()) {
                driver_.command("POST", "/element/" + element + "/click", base::Json::object());
            }
            return wait_until(done, std::chrono::seconds(2));
        });
    }
    // Replaces the field's text with `text` (typed keys add to what is there).
    bool type(const std::string& css, const std::string& text) {
        std::string element = wait_find(css);
        return !element.empty() &&
               driver_.command("POST", "/element/" + element + "/clear", base::Json::object())
                       .status == 200 &&
               driver_.command("POST", "/element/" + element + "/value", base::Json{{"text", text}})
                       .status == 200;
    }
    std::string text(const std::string& css) {
        std::string element = find(css);
        if (element.empty()) return "";
        base::Json value = driver_.command("GET", "/element/" + element + "/text").body["value"];
        return value.is_string() ? value.get<std::string>() : "";
    }
    // Whether the element takes space on the page (it and its ancestors are not hidden).
    bool displayed(const std::string& css) {
        return run_async("const e = document.querySelector(" + base::Json(css).dump() +
                         "); done(e !== null && e.getClientRects().length > 0);") == true;
    }
    bool enabled(const std::string& css) {
        std::string element = find(css);
        return !element.empty() &&
               driver_.command("GET", "/element/" + element + "/enabled").body["value"] == true;
    }

    // Connects the service at `service` when the page asks for one, then signs in as `user`.
    bool sign_in(const std::string& service, const std::string& user, const std::string& password) {
        if (!wait_until([&] { return displayed("#setup") || displayed("#login"); })) {
            return fail("neither the service form nor the sign-in form came");
        }
        if (!displayed("#login")) {
            // The forms are sent with Enter: a click by position could land elsewhere while the
            // page still moves.
            if (!type("#tenant", service + kEnter) ||
                !wait_until([&] { return displayed("#login"); })) {
                return fail("the service did not connect; status: " + text("#status"));
            }
        }
        if (!type("#user", user) || !type("#pass", password + kEnter) ||
            !wait_until([&] { return displayed("#watch"); })) {
            return fail("the sign-in failed; status: " + text("#status"));
        }
        return true;
    }

    // Chooses the channel with stream id `channel` in the live list; answers its name.
    std::string choose_channel(int channel) {
        std::string option = "#picker select option[value='" + std::to_string(channel) + "']";
        if (!click(option) || !wait_until([&] { return enabled("#record"); })) return "";
        base::Json name = run_async(
            "done(document.querySelector('#picker select').selectedOptions[0].textContent);");
        return name.is_string() ? name.get<std::string>() : "";
    }

    // The state of the video element that `video` (a script expression) names, or null.
    base::Json video_state(const std::string& video) {
        return run_async("const v = " + video +
                         ";\n done(v ? {time: v.currentTime, paused: v.paused, src: v.src,"
                         " error: v.error && v.error.code} : null);");
    }

    // Whether the video's time moves on by `seconds` of media after it first shows a frame.
    bool advances(const std::string& video, double seconds = 1.5) {
        double first = -1;
        base::Json state;
        bool moved = wait_until(
            [&] {
                state = video_state(video);
                if (!state.is_object()) return false;
                double time = state["time"].get<double>();
                if (first < 0 && time > 0) first = time;
                return first >= 0 && time >= first + seconds;
            },
            std::chrono::seconds(40));
        if (!moved) {
            error_ = video + ": " + state.dump();
            if (state.is_null()) {
                const std::string& failure = driver_.last_script_failure();
                error_ += failure.empty() ? " (no such element)" : " (" + failure + ")";
            }
        }
        return moved;
    }

    const std::string& last_error() const { return error_; }

private:
    static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    Driver& driver_;
    std::string error_;
};

}  // namespace dp::test
