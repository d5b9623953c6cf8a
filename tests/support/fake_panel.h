#pragma once
// The fake world's IPTV panel (world/panel.mjs) as a test sees it: its addresses built the way
// the page builds them, its control operations, plain GETs of its answers, and a reader of the
// stream types that a transport stream's program map announces.
// One thread uses a FakePanel at a time, as its FakeWorld.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/fake_world.h"

namespace dp::test {

// Accounts and channels the panel has from the start.
inline constexpr const char* kPanelUser = "demo";
inline constexpr const char* kPanelPassword = "demo-pass";  // 4 connections
inline constexpr const char* kSoloUser = "solo";
inline constexpr const char* kSoloPassword = "solo-pass";  // 1 connection
inline constexpr int kNewsChannel = 1;
inline constexpr int kSportsChannel = 2;
inline constexpr int kMoviesChannel = 3;
inline constexpr int kNoAudioChannel = 4;  // video only
inline constexpr int kTsOnlyChannel = 5;   // its HLS form answers 404
// Listed only when the panel is configured with "dolby": video with Dolby audio, and a master
// playlist whose default audio rendition is AC-3 beside an AAC one.
inline constexpr int kDolbyAc3Channel = 100001;
inline constexpr int kDolbyEac3Channel = 100002;
inline constexpr int kDolbyOrAacChannel = 100003;

// MPEG-TS stream types of a program map.
inline constexpr int kStreamTypeH264 = 0x1b;
inline constexpr int kStreamTypeAac = 0x0f;

struct Fetched {
    long status = 0;  // 0: no answer came
    std::string body;
};

class FakePanel {
public:
    // The panel on host `host` of `world` (a host apart from the service's, as in real use).
    explicit FakePanel(FakeWorld& world, std::size_t host = 1) : world_(world), host_(host) {}

    std::string origin() const { return world_.origin(host_); }

    // "/player_api.php" with the query form-encoded: username, password, then the action and
    // its extra keys when an action is given.
    std::string api_url(const std::string& user, const std::string& password,
                        const std::string& action = "",
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) const;
    // "/live/USER/PASS/ID.m3u8" ("hls") or ".ts", user and password URI-component encoded.
    std::string stream_url(const std::string& user, const std::string& password, int channel,
                           const std::string& format) const;

    // The control operations of world/panel.mjs; each answers the world's reply.
    base::Json configure(base::Json settings);
    base::Json set_account(base::Json account);
    base::Json fail(base::Json failure);
    base::Json set_epg(int channel, base::Json listings);
    base::Json info();

    // One GET of `url` that trusts the world's CA and follows no redirect; the body is read
    // whole, at most `max_bytes`, within `limit`.
    Fetched fetch(const std::string& url,
                  std::chrono::milliseconds limit = std::chrono::seconds(30),
                  std::size_t max_bytes = 64u << 20) const;
    // fetch() of an API address whose answer must be 200 with a JSON body; throws otherwise.
    base::Json api(const std::string& user, const std::string& password,
                   const std::string& action = "",
                   const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

private:
    FakeWorld& world_;
    std::size_t host_;
};

// The stream types that the first program map of `ts` lists, in its order; empty when the
// bytes hold no complete PAT and PMT.
std::vector<int> ts_stream_types(const std::string& ts);

}  // namespace dp::test
