// Live TV in the real program against the fake world: channels play in the main player through
// the form they are offered in (HLS through the page's HLS library, MPEG-TS when the HLS form
// fails), a feed without sound is reported, and the Sports Wall opens as many tiles as the
// subscription allows.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app_flow.h"

namespace dp::test {
namespace {

class LiveFlow : public AppFlow {
protected:
    // The stream forms the panel has served to `user` for `channel` in its answers numbered
    // `from` on.
    std::set<std::string> served_forms(const std::string& user, int channel, int from) {
        std::set<std::string> forms;
        Json info = FakePanel(*world_, kPanelHost).info();
        for (const Json& entry : info["served"]) {
            if (entry["n"] >= from && entry["username"] == user && entry["stream_id"] == channel) {
                forms.insert(entry["format"].get<std::string>());
            }
        }
        return forms;
    }
    // The number the panel's next served answer gets.
    int next_served() {
        Json served = FakePanel(*world_, kPanelHost).info()["served"];
        return served.empty() ? 0 : served.back()["n"].get<int>() + 1;
    }
};

TEST_F(LiveFlow, ChannelsPlayThroughTheirFormsAndAFeedWithoutSoundIsReported) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    // The webview has no native HLS here, so the page's HLS library must carry the stream.
    EXPECT_EQ(page_.run_async("done(document.getElementById('live')"
                              ".canPlayType('application/vnd.apple.mpegurl'));"),
              "");
    struct Case {
        int channel;
        const char* name;
        const char* form;    // what the panel served
        const char* status;  // the status line while it plays
    };
    const Case cases[] = {
        {kNewsChannel, "Demo News", "hls", ""},
        {kTsOnlyChannel, "Demo TS Only", "ts", ""},
        {kNoAudioChannel, "Demo No Audio", "hls", "No audio detected on this feed"},
        // Back to a channel with sound: the sentence of the previous one goes.
        {kSportsChannel, "Demo Sports", "hls", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int before = next_served();
        ASSERT_EQ(page_.choose_channel(c.channel), c.name) << page_.last_error();
        ASSERT_TRUE(page_.click("#play")) << page_.last_error();
        ASSERT_TRUE(page_.advances("document.getElementById('live')"))
            << page_.last_error() << "; status: " << page_.text("#status");
        // Played by a library through media source buffers, not handed to the webview.
        EXPECT_EQ(
            page_.video_state("document.getElementById('live')")["src"].get<std::string>().rfind(
                "blob:", 0),
            0u);
        EXPECT_EQ(served_forms(kPanelUser, c.channel, before), std::set<std::string>{c.form});
        if (*c.status != '\0') {
            EXPECT_TRUE(wait_until([&] { return page_.text("#status") == c.status; }))
                << "status: " << page_.text("#status");
        } else {
            EXPECT_EQ(page_.text("#status"), "");
        }
    }

    // Stopping empties the player and hangs up the stream.
    ASSERT_TRUE(page_.click("#stop-live")) << page_.last_error();
    EXPECT_TRUE(wait_until([&] { return !page_.displayed("#live"); }));
    EXPECT_EQ(page_.video_state("document.getElementById('live')")["src"], "");
}

TEST_F(LiveFlow, TheSportsWallOpensAsManyTilesAsThePlanAllows) {
    FakePanel(*world_, kPanelHost)
        .set_account(Json{{"username", "duo"}, {"password", "duo-pass"}, {"max_connections", "2"}});
    const std::string wall = "dialog.sports-wall-player";
    const std::string layouts = wall + " .wall-controls:first-of-type button";
    struct Case {
        const char* user;
        const char* password;
        std::size_t tiles;
        std::vector<bool> layouts_usable;  // Single, 2-Up, 4-Up
        const char* plan_line;
    };
    const Case cases[] = {
        {kSoloUser,
         kSoloPassword,
         1,
         {true, false, false},
         "1-stream plan: tap any game to switch instantly"},
        {"duo", "duo-pass", 2, {true, true, false}, ""},
        {kPanelUser, kPanelPassword, 4, {true, true, true}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_NO_FATAL_FAILURE(sign_in(c.user, c.password));
        ASSERT_TRUE(page_.click("#wall")) << page_.last_error();
        ASSERT_TRUE(wait_until([&] { return page_.displayed(wall); }))
            << "status: " << page_.text("#status");
        for (std::size_t i = 0; i < c.layouts_usable.size(); ++i) {
            EXPECT_EQ(page_.enabled(layouts + ":nth-of-type(" + std::to_string(i + 1) + ")"),
                      c.layouts_usable[i])
                << "layout " << i;
        }
        EXPECT_EQ(page_.text(wall + " p[role=status]"), c.plan_line);

        // The largest layout the plan allows; every tile plays on its own.
        std::string largest = c.tiles == 4 ? "3" : c.tiles == 2 ? "2" : "1";
        ASSERT_TRUE(page_.click(layouts + ":nth-of-type(" + largest + ")")) << page_.last_error();
        Json count;
        EXPECT_TRUE(wait_until([&] {
            count = page_.run_async("done(document.querySelectorAll('" + wall +
                                    " .wall-game').length);");
            return count == c.tiles;
        })) << count;
        for (std::size_t i = 0; i < c.tiles; ++i) {
            SCOPED_TRACE("tile " + std::to_string(i));
            EXPECT_TRUE(page_.advances("document.querySelectorAll('" + wall +
                                       " .wall-game video')[" + std::to_string(i) + "]"))
                << page_.last_error();
        }

        // Closing the wall stops every tile and gives the page back.
        ASSERT_TRUE(page_.click(layouts + ":nth-of-type(5)")) << page_.last_error();
        EXPECT_TRUE(wait_until([&] { return page_.find(wall).empty(); }));
        EXPECT_EQ(page_.text("#status"), "");
        ASSERT_TRUE(page_.click("#logout")) << page_.last_error();
        ASSERT_TRUE(wait_until([&] { return page_.displayed("#login"); }));
    }
}

}  // namespace
}  // namespace dp::test
