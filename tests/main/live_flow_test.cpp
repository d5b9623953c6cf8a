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
    // The stream forms the panel has served to `user` since `from` entries, for `channel`.
    std::set<std::string> served_forms(const std::string& user, int channel, std::size_t from) {
        Json served = FakePanel(*world_, kPanelHost).info()["served"];
        std::set<std::string> forms;
        for (std::size_t i = from; i < served.size(); ++i) {
            if (served[i]["username"] == user && served[i]["stream_id"] == channel) {
                forms.insert(served[i]["format"].get<std::string>());
            }
        }
        return forms;
    }
    std::size_t served_count() { return FakePanel(*world_, kPanelHost).info()["served"].size(); }

    // The state of the video element that `video` (a script expression) names.
    Json video_state(const std::string& video) {
        return run_async("const v = " + video +
                         ";\n done(v ? {time: v.currentTime, paused: v.paused, src: v.src,"
                         " error: v.error && v.error.code} : null);");
    }

    // Whether the video's time moves on by `seconds` of media after it first shows a frame.
    bool advances(const std::string& video, double seconds = 1.5) {
        double first = -1;
        Json state;
        bool moved = wait_until(
            [&] {
                state = video_state(video);
                if (!state.is_object()) return false;
                double time = state["time"].get<double>();
                if (first < 0 && time > 0) first = time;
                return first >= 0 && time >= first + seconds;
            },
            std::chrono::seconds(40));
        if (!moved) ADD_FAILURE() << video << ": " << state.dump();
        return moved;
    }
};

TEST_F(LiveFlow, ChannelsPlayThroughTheirFormsAndAFeedWithoutSoundIsReported) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    // The webview has no native HLS here, so the page's HLS library must carry the stream.
    EXPECT_EQ(run_async("done(document.getElementById('live')"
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
        std::size_t before = served_count();
        ASSERT_EQ(choose_channel(c.channel), c.name);
        ASSERT_TRUE(click("#play"));
        ASSERT_TRUE(advances("document.getElementById('live')")) << "status: " << text("#status");
        // Played by a library through media source buffers, not handed to the webview.
        EXPECT_EQ(video_state("document.getElementById('live')")["src"].get<std::string>().rfind(
                      "blob:", 0),
                  0u);
        EXPECT_EQ(served_forms(kPanelUser, c.channel, before), std::set<std::string>{c.form});
        if (*c.status != '\0') {
            EXPECT_TRUE(wait_until([&] { return text("#status") == c.status; }))
                << "status: " << text("#status");
        } else {
            EXPECT_EQ(text("#status"), "");
        }
    }

    // Stopping empties the player and hangs up the stream.
    ASSERT_TRUE(click("#stop-live"));
    EXPECT_TRUE(wait_until([&] { return !displayed("#live"); }));
    EXPECT_EQ(video_state("document.getElementById('live')")["src"], "");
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
        ASSERT_TRUE(click("#wall"));
        ASSERT_TRUE(wait_until([&] { return displayed(wall); })) << "status: " << text("#status");
        for (std::size_t i = 0; i < c.layouts_usable.size(); ++i) {
            EXPECT_EQ(enabled(layouts + ":nth-of-type(" + std::to_string(i + 1) + ")"),
                      c.layouts_usable[i])
                << "layout " << i;
        }
        EXPECT_EQ(text(wall + " p[role=status]"), c.plan_line);

        // The largest layout the plan allows; every tile plays on its own.
        std::string largest = c.tiles == 4 ? "3" : c.tiles == 2 ? "2" : "1";
        ASSERT_TRUE(click(layouts + ":nth-of-type(" + largest + ")"));
        Json count;
        EXPECT_TRUE(wait_until([&] {
            count = run_async("done(document.querySelectorAll('" + wall + " .wall-game').length);");
            return count == c.tiles;
        })) << count;
        for (std::size_t i = 0; i < c.tiles; ++i) {
            SCOPED_TRACE("tile " + std::to_string(i));
            EXPECT_TRUE(advances("document.querySelectorAll('" + wall + " .wall-game video')[" +
                                 std::to_string(i) + "]"));
        }

        // Closing the wall stops every tile and gives the page back.
        ASSERT_TRUE(click(layouts + ":nth-of-type(5)"));
        EXPECT_TRUE(wait_until([&] { return find(wall).empty(); }));
        EXPECT_EQ(text("#status"), "");
        ASSERT_TRUE(click("#logout"));
        ASSERT_TRUE(wait_until([&] { return displayed("#login"); }));
    }
}

}  // namespace
}  // namespace dp::test
