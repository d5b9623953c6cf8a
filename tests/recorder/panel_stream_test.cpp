// The recording task records the fake panel's live channels as it would a real panel's: live
// HLS with a moving window, endless MPEG-TS, the channel variants and refused addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "recorder/catalog.h"
#include "recorder/file_names.h"
#include "recorder/recorder_fixture.h"
#include "recorder/recording_task.h"
#include "recorder/transfer/stream_request.h"
#include "support/fake_panel.h"
#include "support/fake_world.h"

namespace dp::recorder {
namespace {

using namespace std::chrono_literals;
using dp::test::FakePanel;
using dp::test::FakeWorld;
using dp::test::kPanelPassword;
using dp::test::kPanelUser;
using dp::test::kStreamTypeAac;
using dp::test::kStreamTypeH264;
using dp::test::ts_stream_types;

const std::vector<int> kVideoAndAudio = {kStreamTypeH264, kStreamTypeAac};
const std::vector<int> kVideoOnly = {kStreamTypeH264};

class PanelStreamTest : public test::RecorderFixture {
protected:
    std::optional<RecordingTask> make_task(const std::string& url, std::string format,
                                           std::optional<std::chrono::seconds> duration) {
        return prepare_recording(url, std::move(format), false, duration, RecordingLimits{});
    }

    // Records `url` for `duration` and answers the final message.
    std::string record(const std::string& url, std::string format, std::chrono::seconds duration) {
        auto task = make_task(url, std::move(format), duration);
        if (!task) return "";
        run_recording_task(std::move(*task));
        return lock_recorder_state(recorder_)->message;
    }

    // Records `url` until the file holds `bytes` or the recording ends by itself, then stops
    // it; answers the final message. Unlike a duration, this holds on a slow machine too.
    std::string record_until(const std::string& url, std::string format, std::uint64_t bytes) {
        auto task = make_task(url, std::move(format), std::nullopt);
        if (!task) return "";
        std::thread runner([&] { run_recording_task(std::move(*task)); });
        const auto running = [&] { return lock_recorder_state(recorder_)->active.has_value(); };
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (running() && saved().size() < bytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        stop_and_wait(recorder_);
        runner.join();
        return lock_recorder_state(recorder_)->message;
    }

    std::string saved() const {
        std::ifstream in(ts_path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string url(int channel, const std::string& format,
                    const std::string& password = kPanelPassword) const {
        return panel_.stream_url(kPanelUser, password, channel, format);
    }

    FakeWorld world_;
    FakePanel panel_{world_};
};

TEST_F(PanelStreamTest, ThreeSecondsOfAChannelsLiveHlsAreSavedWithVideoAndAudio) {
    EXPECT_EQ(record(url(dp::test::kNewsChannel, "hls"), "hls", 3s), kTimedMessage);
    const auto bytes = saved();
    ASSERT_GT(bytes.size(), 0u);
    EXPECT_EQ(bytes.size() % kPacketSize, 0u);
    EXPECT_EQ(ts_stream_types(bytes), kVideoAndAudio);
    // Segments of the window were fetched, each once.
    const std::string live = "/live/" + std::string(kPanelUser) + "/" + kPanelPassword + "/1/";
    std::set<std::string> segments;
    for (const auto& r : world_.requests(live)) segments.insert(r.at("path"));
    EXPECT_EQ(segments.size(), world_.requests(live).size());
    EXPECT_GE(segments.size(), 1u);
}

TEST_F(PanelStreamTest, ChannelVariantsAndRefusalsReachTheRecording) {
    const std::string no_packets = kNoPacketsSuffix;
    struct Case {
        const char* name;
        std::string url;
        std::string format;
        std::string message;
        std::vector<int> types;
    };
    // Enough for the program tables and the first frames; the panel sends it at once.
    const std::uint64_t enough = 188 * 100;
    const Case cases[] = {
        {"no-audio-ts", url(dp::test::kNoAudioChannel, "ts"), "ts", kStoppedMessage, kVideoOnly},
        {"ts-only-hls",
         url(dp::test::kTsOnlyChannel, "hls"),
         "hls",
         "The stream server returned HTTP 404." + no_packets,
         {}},
        {"ts-only-ts", url(dp::test::kTsOnlyChannel, "ts"), "ts", kStoppedMessage, kVideoAndAudio},
        {"wrong-password",
         url(dp::test::kSportsChannel, "hls", "wrong"),
         "hls",
         "The stream server returned HTTP 403." + no_packets,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record_until(c.url, c.format, enough), c.message);
        EXPECT_EQ(ts_stream_types(saved()), c.types);
    }
}

TEST_F(PanelStreamTest, AStreamAddressThatRedirectsToAnotherHostIsFollowed) {
    panel_.configure({{"stream_redirect", 0}});
    EXPECT_EQ(record_until(url(dp::test::kSportsChannel, "hls"), "hls", 188 * 200),
              kStoppedMessage);
    EXPECT_EQ(ts_stream_types(saved()), kVideoAndAudio);
    // The segments came from the host the playlist was redirected to.
    for (const auto& r : world_.requests("/live/")) {
        const std::string path = r.at("path");
        if (path.find(".m3u8?token=") != std::string::npos ||
            path.find("/2/") != std::string::npos) {
            EXPECT_EQ(r.at("host"), 0) << path;
        }
    }
}

}  // namespace
}  // namespace dp::recorder
