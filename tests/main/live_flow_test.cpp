// Live TV in the real program against the fake world: channels play in the main player through
// the form they are offered in (HLS through the page's HLS library, MPEG-TS when the HLS form
// fails), a feed without sound is reported, a feed with Dolby audio is heard, switched to its AAC
// rendition or reported, and the Sports Wall opens as many tiles as the subscription allows.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_flow.h"
#include "sync_meter.h"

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

    // Plays `channel` in the main player and waits for the page's judgement of its sound: the
    // sentence it shows, or "" once the element has played a while with an audio track and no
    // sentence came (WebKitGTK counts no decoded audio, so there the page's no-audio rule rests
    // on the track list, and its Dolby rule acts within the first second), or "silent" when,
    // without a track, no sentence came by the deadline; `seen` then says what the element showed.
    std::string page_judgement(int channel, const std::string& name, std::string& seen) {
        if (page_.choose_channel(channel) != name || !page_.click("#play") ||
            !page_.advances("document.getElementById('live')")) {
            return "not played: " + page_.last_error() + "; status: " + page_.text("#status");
        }
        std::string judgement = "silent";
        double first = -1;
        Json state;
        const bool ended = wait_until(
            [&] {
                state = page_.run_async(std::string(kLiveState) +
                                        "done({...state, status: "
                                        "document.getElementById('status').textContent});");
                if (!state.is_object()) return false;
                if (state["status"] != "") {
                    judgement = state["status"].get<std::string>();
                    return true;
                }
                double time = state["time"].get<double>();
                if (first < 0) first = time;
                if (state["tracks"] > 0 && time > first + 2) {
                    judgement = "";
                    return true;
                }
                return time > first + kSilenceLimitSeconds;
            },
            std::chrono::seconds(60));
        seen = no_sound("the page's own judgement: no sentence and no audio track", ended, first,
                        state);
        return judgement;
    }

    // Plays `channel` again and answers whether the element's output carries its tone, measured
    // through an analyser that is in place before the channel loads. WebKitGTK mutes an element
    // for good once it feeds an audio graph, and the page judges no muted element, so this comes
    // after every judgement of the page. `seen` says what the meter and the element showed last.
    bool tone_heard(int channel, const std::string& name, std::string& seen) {
        page_.run_async(R"(const v = document.getElementById('live');
            if (!window.toneMeter) {
              const context = new AudioContext();
              const analyser = context.createAnalyser();
              context.createMediaElementSource(v).connect(analyser);
              analyser.connect(context.destination);
              window.toneMeter = {context, analyser, samples: new Float32Array(analyser.fftSize)};
            }
            done(true);)");
        if (page_.choose_channel(channel) != name || !page_.click("#play")) {
            seen = "the tone meter: the channel did not start: " + page_.last_error();
            return false;
        }
        double first = -1;
        bool heard = false;
        Json state;
        const bool ended = wait_until(
            [&] {
                state = page_.run_async(std::string(kLiveState) + R"(const meter = window.toneMeter;
                    meter.context.resume();
                    meter.analyser.getFloatTimeDomainData(meter.samples);
                    let peak = 0;
                    for (const x of meter.samples) peak = Math.max(peak, Math.abs(x));
                    done({...state, peak, context: meter.context.state});)");
                if (!state.is_object()) return false;
                heard = state["peak"].get<double>() > 0.01;
                double time = state["time"].get<double>();
                if (first < 0 && time > 0) first = time;
                return heard || (first >= 0 && time > first + kSilenceLimitSeconds);
            },
            std::chrono::seconds(60));
        seen = no_sound("the tone meter: no tone", ended, first, state);
        return heard;
    }

    // What a step that found no sound saw: whether the element played the media seconds
    // allowed (from time `first`) before the deadline, and what it showed last.
    static std::string no_sound(const std::string& step, bool played_enough, double first,
                                const Json& last) {
        return step +
               (played_enough
                    ? " over the media seconds allowed"
                    : " by the deadline, the element short of the media seconds allowed") +
               ", from time " + std::to_string(first) + "; last seen " + last.dump();
    }

    std::string aac_segments(int channel) {
        return "/live/" + std::string(kPanelUser) + "/" + kPanelPassword + "/" +
               std::to_string(channel) + "/aac/";
    }

    // Stops the main player and empties the status line.
    void stop_and_clear_status() {
        ASSERT_TRUE(page_.click("#stop-live")) << page_.last_error();
        ASSERT_TRUE(wait_until([&] { return !page_.displayed("#live"); }));
        page_.run_async("document.getElementById('status').textContent = ''; done(true);");
        ASSERT_EQ(page_.text("#status"), "");
    }

    // Media seconds of playback by which silence must have been named or sound heard.
    static constexpr double kSilenceLimitSeconds = 20;
    // A script's start: `state`, what the main player's element shows of its playback and sound
    // (WebKit's count of decoded audio bytes among it).
    static constexpr const char* kLiveState = R"(const v = document.getElementById('live');
        const state = {time: v.currentTime, paused: v.paused, readyState: v.readyState,
          networkState: v.networkState, error: v.error && v.error.code, muted: v.muted,
          volume: v.volume, tracks: v.audioTracks.length,
          decodedAudioBytes: v.webkitAudioDecodedByteCount,
          buffered: v.buffered.length ? v.buffered.end(v.buffered.length - 1) : null};
        )";
};

TEST_F(LiveFlow, ChannelsPlayThroughTheirFormsAndAFeedWithoutSoundIsReported) {
    FakePanel(*world_, kPanelHost).configure(Json{{"dolby", true}});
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

    // Dolby audio, each channel with its own outcomes. Plain AC-3 is heard. AC-3 with an AAC
    // rendition is heard, in AAC where the HLS library switches to it. hls.js leaves out E-AC-3
    // carried in MPEG-TS while the platform says it decodes it, so there the watchdog can only
    // find no audio: heard, or the no-audio sentence. The page judges each channel first; only
    // then is the sound of those it left quiet measured.
    const std::string heard = "sound";
    const std::string heard_in_aac = "sound after switching to AAC";
    struct DolbyCase {
        int channel;
        const char* name;
        std::set<std::string> allowed;
        std::string outcome;
        std::string seen;  // for "a silent picture": which step found no sound, and what it saw
    };
    DolbyCase dolby_cases[] = {
        {kDolbyAc3Channel, "Demo Dolby AC-3", {heard}, "", ""},
        {kDolbyEac3Channel,
         "Demo Dolby E-AC-3",
         {heard, "the sentence \"No audio detected on this feed\""},
         "",
         ""},
        {kDolbyOrAacChannel, "Demo Dolby or AAC", {heard, heard_in_aac}, "", ""},
    };
    for (DolbyCase& c : dolby_cases) {
        SCOPED_TRACE(c.name);
        // From a stopped player and an empty status line, so that a sentence is this channel's.
        ASSERT_NO_FATAL_FAILURE(stop_and_clear_status());
        std::string judgement = page_judgement(c.channel, c.name, c.seen);
        if (!judgement.empty())
            c.outcome = judgement == "silent" ? "a silent picture"
                        : judgement.rfind("not played", 0) == 0
                            ? judgement
                            : "the sentence \"" + judgement + "\"";
    }
    for (DolbyCase& c : dolby_cases) {
        if (!c.outcome.empty()) continue;
        SCOPED_TRACE(c.name);
        bool is_heard = tone_heard(c.channel, c.name, c.seen);
        bool switched = !world_->requests(aac_segments(c.channel)).empty();
        c.outcome = !is_heard ? "a silent picture" : switched ? heard_in_aac : heard;
    }
    for (const DolbyCase& c : dolby_cases) {
        std::printf("[ dolby    ] %s: %s\n", c.name, c.outcome.c_str());
        RecordProperty(c.name, c.outcome);
        EXPECT_EQ(c.allowed.count(c.outcome), 1u)
            << c.name << ": " << c.outcome
            << (c.outcome == "a silent picture" ? " (" + c.seen + ")" : "");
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

// A live MPEG-TS channel whose source keeps restarting: its times jump ahead by an hour, or back
// by 5,000 s, every six seconds, and the picture plays on across the jumps in both rendering
// modes.
using LiveJumps = InEachRenderingMode<LiveFlow>;

TEST_P(LiveJumps, AChannelWhoseTimesJumpPlaysOn) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    for (double by : {3600.0, -5000.0}) {
        SCOPED_TRACE("jumps by " + std::to_string(by));
        FakePanel(*world_, kPanelHost)
            .configure(Json{{"time_jump", Json{{"every", 3}, {"by", by}}}});
        ASSERT_EQ(page_.choose_channel(kTsOnlyChannel), "Demo TS Only") << page_.last_error();
        ASSERT_TRUE(page_.click("#play")) << page_.last_error();
        EXPECT_TRUE(page_.advances("document.getElementById('live')", 15))
            << page_.last_error() << "; status: " << page_.text("#status");
        EXPECT_EQ(page_.text("#status"), "");
        ASSERT_NO_FATAL_FAILURE(stop_and_clear_status());
    }
}

INSTANTIATE_TEST_SUITE_P(Compositing, LiveJumps, ::testing::Values("off", "on"));

// A live MPEG-TS channel whose sound drops out for 4 s every 16 s while its picture and programme
// clock go on, as broadcast sound does. "Demo TS Only" tells its clock (a 16-second loop whose
// second is in its picture and in the pitch of its tone; the sound drops out for the loop's first
// 4 s), so whether the sound is back in step after a drop-out can be measured.
using LiveSound = InEachRenderingMode<LiveFlow>;

TEST_P(LiveSound, TheSoundIsInStepAgainAfterItDropsOut) {
    constexpr double kLoop = 16, kGap = 4;
    FakePanel(*world_, kPanelHost)
        .configure(Json{{"audio_gap", Json{{"every", 8}, {"seconds", kGap}}}});
    ASSERT_NO_FATAL_FAILURE(sign_in());
    SyncMeter meter(page_, "live");
    ASSERT_TRUE(meter.start() && meter.listen()) << page_.last_error();
    ASSERT_EQ(page_.choose_channel(kTsOnlyChannel), "Demo TS Only") << page_.last_error();
    ASSERT_TRUE(page_.click("#play")) << page_.last_error();
    const std::string live = "document.getElementById('live')";
    ASSERT_TRUE(page_.advances(live)) << page_.last_error();
    // A drop-out, and the ten seconds after it.
    double first = page_.video_state(live)["time"].get<double>();
    Json state;
    EXPECT_TRUE(wait_until(
        [&] {
            state = page_.video_state(live);
            return state.is_object() && state["time"].get<double>() > first + kLoop + kGap + 11;
        },
        std::chrono::seconds(60)))
        << state;
    SyncLog log = meter.take();
    // The element time at which the picture first shows a second past the drop-out.
    std::optional<double> after;
    bool in_gap = false;
    for (const SyncSample& s : log.samples) {
        if (s.picture && *s.picture < kGap) in_gap = true;
        if (in_gap && s.picture && *s.picture > kGap) {
            after = s.time;
            break;
        }
    }
    ASSERT_TRUE(after) << "no drop-out was seen; the picture showed "
                       << log.changes(&SyncSample::picture);
    // Until the sound's next drop-out, 6 s on even where the sound runs the gap's length early.
    SyncFigure figure = log.sync_between(*after - 1, *after + 6, kLoop);
    EXPECT_TRUE(figure.in_step(5)) << "from " << *after << " s: " << log.explain(figure);
    std::printf("[ sync     ] live, after a drop-out: %s\n", figure.describe().c_str());
}

INSTANTIATE_TEST_SUITE_P(Compositing, LiveSound, ::testing::Values("off", "on"));

}  // namespace
}  // namespace dp::test
