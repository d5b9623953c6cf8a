// The fake panel answers as a real player_api.php panel does, in the shapes the page and the
// recording engine rely on, and fails as the scenarios configure it.
#include "support/fake_panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/http_client.h"
#include "support/fake_world.h"

namespace dp::test {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Clock = std::chrono::steady_clock;

// The empty text needs its own test, since a search for a non-digit finds none in it either.
bool digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Wall-clock time, to compare with the panel's Unix timestamps; waits use the steady `Clock`,
// which does not jump when the system time is set.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "#EXT-X-MEDIA-SEQUENCE" of a playlist, or -1.
long media_sequence(const std::string& playlist) {
    std::smatch m;
    static const std::regex sequence("#EXT-X-MEDIA-SEQUENCE:(\\d+)");
    // "#EXT-X-MEDIA-SEQUENCE:42" gives 42. The pattern matches no sign, so -1 cannot be mistaken
    // for a real number; an empty body from a failed fetch also ends up as -1.
    return std::regex_search(playlist, m, sequence) ? std::stol(m[1]) : -1;
}

class FakePanelTest : public ::testing::Test {
protected:
    // Declared before the panel, which is built with it and must be destroyed first. GoogleTest
    // makes a new fixture for each test, so one test's accounts and failures do not reach the
    // next.
    FakeWorld world_;
    FakePanel panel_{world_};
};

TEST_F(FakePanelTest, AccountAnswersCarryUserAndServerInfo) {
    auto answer = panel_.api(kPanelUser, kPanelPassword);
    const auto& user = answer.at("user_info");
    EXPECT_EQ(user.at("auth"), 1);
    EXPECT_EQ(user.at("status"), "Active");
    EXPECT_EQ(user.at("username"), kPanelUser);
    // The counts are text while `auth` above is a number; the comparison is strict about the type,
    // so a panel that changed one would fail here.
    EXPECT_EQ(user.at("max_connections"), "4");
    EXPECT_EQ(user.at("active_cons"), "0");
    for (const char* key : {"exp_date", "created_at", "is_trial"}) {
        EXPECT_TRUE(digits(user.at(key).get<std::string>())) << key;
    }
    const auto& server = answer.at("server_info");
    EXPECT_EQ(server.at("server_protocol"), "https");
    EXPECT_EQ(server.at("https_port"), std::to_string(world_.host(1).https));
    EXPECT_EQ(server.at("url"), world_.host(1).address);
    // A minute of tolerance covers a slow machine but still catches a wrong unit or time zone.
    EXPECT_NEAR(server.at("timestamp_now").get<double>(), now_seconds(), 60);
}

TEST_F(FakePanelTest, CredentialsAreCheckedByTheApiAndTheStreamAddresses) {
    // Blanks, "/", "+", "&" and non-ASCII letters: form-encoded in the query, URI-component
    // encoded in the stream address, and both decoded back by the panel.
    const std::string odd_user = "tv fan/ü";
    const std::string odd_password = "p+a&s=s ß";
    panel_.set_account({{"username", odd_user}, {"password", odd_password}});
    // Two ways to be refused with the right password: by the account's status, and by `auth`,
    // given here as text to cover that form as well.
    panel_.set_account({{"username", "off"}, {"password", "off-pass"}, {"status", "Disabled"}});
    panel_.set_account({{"username", "zero"}, {"password", "zero-pass"}, {"auth", "0"}});
    struct Case {
        std::string user, password;
        bool signs_in;
    };
    const Case cases[] = {
        {kPanelUser, kPanelPassword, true}, {odd_user, odd_password, true},
        {kPanelUser, "wrong", false},       {"nobody", kPanelPassword, false},
        {"off", "off-pass", false},         {"zero", "zero-pass", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto account = panel_.api(c.user, c.password);
        auto streams = panel_.api(c.user, c.password, "get_live_streams");
        // `auth` may be a number or text, and a JSON text never equals a number. For "zero" the
        // answer "0" passes the first comparison and only the second one recognizes the refusal;
        // with a plain 0 it is the other way round.
        EXPECT_EQ(
            account.at("user_info").at("auth") != 0 && account.at("user_info").at("auth") != "0",
            c.signs_in);
        // A refused caller still gets JSON, but not a list, so the shape alone tells the two
        // apart.
        EXPECT_EQ(streams.is_array(), c.signs_in);
        const long expected = c.signs_in ? 200 : 403;
        EXPECT_EQ(panel_.fetch(panel_.stream_url(c.user, c.password, kNewsChannel, "hls")).status,
                  expected);
        // The last argument limits how many bytes are read; 188 is one transport stream packet,
        // enough to see the status without following a live stream.
        EXPECT_EQ(panel_.fetch(panel_.stream_url(c.user, c.password, kNewsChannel, "ts"), 30s, 188)
                      .status,
                  expected);
    }
    // A disabled account is still told its status, so a client can distinguish it from a wrong
    // password.
    EXPECT_EQ(panel_.api("off", "off-pass").at("user_info").at("status"), "Disabled");
}

TEST_F(FakePanelTest, ChannelListsKeepTheirShapeUpToAHundredThousandChannels) {
    auto list = panel_.api(kPanelUser, kPanelPassword, "get_live_streams");
    // Fatal on failure, because the loops below index the list.
    ASSERT_EQ(list.size(), 60u);
    const char* names[] = {"Demo News", "Demo Sports", "Demo Movies", "Demo No Audio",
                           "Demo TS Only"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list[i].at("name"), names[i]);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Ids start at 1 and have no gaps: the entry at index 0 has id 1, the last one id 60.
        EXPECT_EQ(list[i].at("stream_id"), i + 1);
        EXPECT_EQ(list[i].at("stream_type"), "live");
        EXPECT_TRUE(list[i].at("name").is_string());
    }

    // The largest list is checked by its text: one entry per channel, the last one whole.
    panel_.configure({{"channels", 100000}, {"ids_as_text", true}});
    auto big = panel_.fetch(panel_.api_url(kPanelUser, kPanelPassword, "get_live_streams"));
    ASSERT_EQ(big.status, 200);
    std::size_t entries = 0;
    // Each entry opens with its `num` key, so counting that text counts the channels without
    // parsing the whole list. Starting again at `at + 1` keeps the search from finding the same
    // place twice.
    for (auto at = big.body.find("{\"num\":"); at != std::string::npos;
         at = big.body.find("{\"num\":", at + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 100000u);
    ASSERT_EQ(big.body.back(), ']');
    // The text from the last entry to the end still includes the list's closing bracket. If the
    // body has 1000 characters and the entry starts at 950, the piece has 50 and `erase(49)` drops
    // just the bracket, leaving one whole object.
    const auto last = Json::parse(big.body.substr(big.body.rfind("{\"num\":"))
                                      .erase(big.body.size() - big.body.rfind("{\"num\":") - 1));
    // `ids_as_text` changes the id but not `num`, which stays a number.
    EXPECT_EQ(last.at("stream_id"), "100000");
    EXPECT_EQ(last.at("num"), 100000);
    // The last id in the list has a stream and the next one does not, so the stream addresses
    // follow the configured count.
    EXPECT_EQ(panel_.fetch(panel_.stream_url(kPanelUser, kPanelPassword, 100000, "hls")).status,
              200);
    EXPECT_EQ(panel_.fetch(panel_.stream_url(kPanelUser, kPanelPassword, 100001, "hls")).status,
              404);

    panel_.configure({{"channels", 20}, {"ids_as_text", false}, {"hostile", true}});
    list = panel_.api(kPanelUser, kPanelPassword, "get_live_streams");
    // A set, so that one such name repeated over many channels cannot reach the count of three.
    std::set<std::string> hostile;
    for (const auto& entry : list) {
        const std::string name = entry.at("name");
        if (name.find('<') != std::string::npos) hostile.insert(name);
    }
    EXPECT_GE(hostile.size(), 3u);

    // A scenario's own list goes out as it is, wrong types and all.
    const Json own = Json::parse(
        R"([{"stream_id":"12a","name":"A"},null,{"stream_id":7,"name":5},{"stream_id":"007","name":"B"}])");
    panel_.configure({{"streams", own}});
    EXPECT_EQ(panel_.api(kPanelUser, kPanelPassword, "get_live_streams"), own);
    // Its ids are the channels there are.
    EXPECT_EQ(panel_.fetch(panel_.stream_url(kPanelUser, kPanelPassword, 7, "hls")).status, 200);
    // Id 1 exists in the default list; its 404 shows that the scenario's list replaces that one
    // instead of adding to it.
    EXPECT_EQ(panel_.fetch(panel_.stream_url(kPanelUser, kPanelPassword, 1, "hls")).status, 404);
}

TEST_F(FakePanelTest, ShortEpgListsTheProgrammeOnAirFirst) {
    // Checks the alphabet and the padding at the end, not the length; an empty text does not
    // match.
    const std::regex base64("[A-Za-z0-9+/]+={0,2}");
    auto epg = panel_.api(kPanelUser, kPanelPassword, "get_short_epg",
                          {{"stream_id", "2"}, {"limit", "3"}});
    const auto& listings = epg.at("epg_listings");
    ASSERT_EQ(listings.size(), 3u);
    const double now = now_seconds();
    // `now` is read after the answer, so a programme may have ended in between. With a stop at
    // 100.0 and `now` at 100.05, the second of slack still accepts it.
    EXPECT_LE(std::stod(listings[0].at("start_timestamp").get<std::string>()), now + 1);
    EXPECT_GT(std::stod(listings[0].at("stop_timestamp").get<std::string>()), now - 1);
    for (std::size_t i = 0; i < listings.size(); ++i) {
        EXPECT_TRUE(std::regex_match(listings[i].at("title").get<std::string>(), base64));
        EXPECT_TRUE(std::regex_match(listings[i].at("description").get<std::string>(), base64));
        if (i > 0) {
            // Each programme starts exactly when the one before it stops: no gap and no overlap.
            EXPECT_EQ(listings[i].at("start_timestamp"), listings[i - 1].at("stop_timestamp"));
        }
    }

    // A channel's listings given by the test: Base64 of the text, times around now.
    panel_.set_epg(3, Json::array({{{"title", "Demo"}, {"start", 600}, {"stop", 1200}},
                                   {{"title_raw", 42},
                                    {"start", -60},
                                    {"stop", 60},
                                    {"stop_key", "end_timestamp"},
                                    {"as_text", false}},
                                   nullptr}));
    auto own =
        panel_
            .api(kPanelUser, kPanelPassword, "get_short_epg", {{"stream_id", "3"}, {"limit", "3"}})
            .at("epg_listings");
    ASSERT_EQ(own.size(), 3u);
    // The Base64 of "Demo": four bytes make eight characters, two of them padding.
    EXPECT_EQ(own[0].at("title"), "RGVtbw==");
    EXPECT_GT(std::stod(own[0].at("start_timestamp").get<std::string>()), now);
    EXPECT_EQ(own[1].at("title"), 42);
    EXPECT_TRUE(own[1].at("end_timestamp").is_number());
    // The stop time is found only under the new name, so a reader that knows just the usual key
    // meets a listing without an end.
    EXPECT_FALSE(own[1].contains("stop_timestamp"));
    // The null is kept in its place and counts towards the three entries.
    EXPECT_TRUE(own[2].is_null());

    // An unknown channel gets a well-formed answer with no listings, not an error.
    EXPECT_EQ(panel_.api(kPanelUser, kPanelPassword, "get_short_epg",
                         {{"stream_id", "99999"}, {"limit", "3"}}),
              Json::parse(R"({"epg_listings":[]})"));
}

TEST_F(FakePanelTest, ConfiguredFailuresTakeTheirRequests) {
    // Each case pairs a failure with an address it should hit and the answer expected from it.
    struct Case {
        const char* name;
        Json failure;
        std::string url;
        long status;
        std::string body;  // empty: not compared
    };
    const auto account = panel_.api_url(kPanelUser, kPanelPassword);
    const auto streams = panel_.api_url(kPanelUser, kPanelPassword, "get_live_streams");
    // The last case fails a single channel, so it needs a stream address instead of an API one.
    const auto ts = panel_.stream_url(kPanelUser, kPanelPassword, kSportsChannel, "ts");
    const Case cases[] = {
        {"http-error",
         {{"target", "account"}, {"status", 503}, {"text", "down"}},
         account,
         503,
         "down"},
        {"wrong-type",
         {{"target", "live_streams"}, {"json", {{"error", "busy"}}}},
         streams,
         200,
         R"({"error":"busy"})"},
        {"not-json",
         {{"target", "api"}, {"text", "<html>maintenance</html>"}},
         streams,
         200,
         "<html>maintenance</html>"},
        {"redirect",
         {{"target", "account"}, {"redirect", "https://elsewhere.example/"}},
         account,
         302,
         ""},
        {"one-channel",
         {{"target", "live"}, {"stream_id", kSportsChannel}, {"status", 404}, {"text", "gone"}},
         ts,
         404,
         "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json failure = c.failure;
        // Added to a copy, since the cases are const. With one use each, a failure is spent within
        // its own round and cannot disturb the next case.
        failure["times"] = 1;
        panel_.fail(failure);
        // The byte limit matters for the stream address, which would otherwise go on sending. The
        // redirect case expects the 302 itself, so `fetch` must not follow it.
        auto first = panel_.fetch(c.url, 30s, 1000);
        EXPECT_EQ(first.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(first.body, c.body);
        }
        // `times` 1: the next request is answered normally again.
        EXPECT_EQ(panel_.fetch(c.url, 30s, 1000).status, 200);
    }

    // A slow answer is late, not lost: a short wait gives up, a long one gets it.
    panel_.fail({{"target", "account"}, {"delay_ms", 1500}});
    // Status 0 stands for no answer in time: the wait is 300 ms and the delay 1500 ms.
    EXPECT_EQ(panel_.fetch(account, 300ms).status, 0);
    EXPECT_EQ(panel_.fetch(account, 30s).status, 200);
    // This failure was set without `times`, so it is cleared explicitly before the last request.
    panel_.fail({{"clear", true}});
    EXPECT_EQ(panel_.fetch(account, 30s).status, 200);
}

TEST_F(FakePanelTest, LiveHlsIsASlidingWindowThatAdvancesWithTheClock) {
    const auto url = panel_.stream_url(kPanelUser, kPanelPassword, kNewsChannel, "hls");
    auto playlist = panel_.fetch(url);
    ASSERT_EQ(playlist.status, 200);
    // `rfind` with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(playlist.body.rfind("#EXTM3U\n", 0), 0u);
    EXPECT_NE(playlist.body.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos);
    // The end marker would tell a player that the playlist is complete; a live one must not carry
    // it.
    EXPECT_EQ(playlist.body.find("#EXT-X-ENDLIST"), std::string::npos);
    const long first = media_sequence(playlist.body);
    ASSERT_GE(first, 0);
    // Five segments from the media sequence on, relative to the playlist's address.
    std::vector<std::string> uris;
    std::istringstream lines(playlist.body);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') uris.push_back(line);
    }
    ASSERT_EQ(uris.size(), 5u);
    // The first address carries the media sequence itself: at 42 it is "1/42.ts", and the five run
    // to 46.
    EXPECT_EQ(uris[0], "1/" + std::to_string(first) + ".ts");

    // Keeps everything up to and including the last slash, the part against which a player
    // resolves the relative addresses.
    const std::string base = url.substr(0, url.rfind('/') + 1);
    auto segment = panel_.fetch(base + uris.back());
    ASSERT_EQ(segment.status, 200);
    ASSERT_GT(segment.body.size(), 0u);
    // Only whole 188-byte packets, so that segments can be joined without losing alignment.
    EXPECT_EQ(segment.body.size() % 188, 0u);
    EXPECT_EQ(ts_stream_types(segment.body), (std::vector<int>{kStreamTypeH264, kStreamTypeAac}));
    // The window covers `first` to `first + 4`, so 50 further on is far ahead of it even if it has
    // moved meanwhile.
    EXPECT_EQ(panel_.fetch(base + "1/" + std::to_string(first + 50) + ".ts").status, 404);

    // The window moves on every two seconds.
    long later = first;
    // Long enough for several steps of the window, so a slow machine does not fail the test. A
    // failed fetch yields -1, which ends the loop and then fails the comparison below.
    const auto deadline = Clock::now() + 15s;
    while (later == first && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        later = media_sequence(panel_.fetch(url).body);
    }
    EXPECT_GT(later, first);
}

TEST_F(FakePanelTest, ChannelVariantsServeTheirForms) {
    struct Case {
        int channel;
        long hls;
        std::vector<int> types;  // of the TS form
    };
    // The channel without audio has only a video stream type, and the TS-only one answers 404 for
    // its playlist while its TS form works.
    const Case cases[] = {
        {kSportsChannel, 200, {kStreamTypeH264, kStreamTypeAac}},
        {kNoAudioChannel, 200, {kStreamTypeH264}},
        {kTsOnlyChannel, 404, {kStreamTypeH264, kStreamTypeAac}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        EXPECT_EQ(
            panel_.fetch(panel_.stream_url(kPanelUser, kPanelPassword, c.channel, "hls")).status,
            c.hls);
        // Reads at most 300 packets, 56,400 bytes. Getting exactly that many shows that the stream
        // was not cut short.
        auto ts = panel_.fetch(panel_.stream_url(kPanelUser, kPanelPassword, c.channel, "ts"), 30s,
                               188 * 300);
        EXPECT_EQ(ts.status, 200);
        EXPECT_EQ(ts.body.size(), 188u * 300);  // the first seconds come at once
        EXPECT_EQ(ts_stream_types(ts.body), c.types);
    }
}

TEST_F(FakePanelTest, OpenStreamsAreActiveConnectionsAndTheLimitCanBeEnforced) {
    // Asks the panel anew on each call and returns the raw JSON value, so the checks below also
    // see whether it is text or a number.
    const auto active = [&] {
        return panel_.api(kSoloUser, kSoloPassword).at("user_info").at("active_cons");
    };
    auto client = base::HttpClient::create({});
    ASSERT_TRUE(client.has_value());
    const auto ts = panel_.stream_url(kSoloUser, kSoloPassword, kMoviesChannel, "ts");
    {
        // The response is held open without reading its body, which keeps one connection in use
        // until the end of this block.
        auto open = client->get(ts);
        ASSERT_TRUE(open.ok());
        EXPECT_EQ(active(), "1");
        // Switched on only once the first stream is running, so the 403 can only come from the
        // connection already in use.
        panel_.configure({{"enforce_limit", true}});
        EXPECT_EQ(panel_.fetch(ts, 30s, 188).status, 403);
    }
    // Dropping the response closes its connection; the panel notices.
    const auto deadline = Clock::now() + 10s;
    while (active() != "0" && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // The loop above also ends at its deadline, so this check decides whether the count really
    // fell.
    EXPECT_EQ(active(), "0");
    // The limit is still enforced, so a 200 shows that the closed stream has given its place back.
    EXPECT_EQ(panel_.fetch(ts, 30s, 188).status, 200);

    // A fixed count, of any type, replaces the panel's own.
    panel_.set_account({{"username", kSoloUser}, {"password", kSoloPassword}, {"active_cons", 3}});
    // A number this time, as it was set, where the panel's own count was text.
    EXPECT_EQ(active(), 3);
}

}  // namespace
}  // namespace dp::test
