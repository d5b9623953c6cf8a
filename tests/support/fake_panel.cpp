/*
 * Drives the fake panel in two ways: control operations travel as JSON through the shared
 * FakeWorld, while the player's API and streams are fetched over HTTP from the panel's own host.
 * An API call builds its address, fetches it, and turns any status but 200 into an exception. The
 * stream type reader needs no panel: it takes bytes, such as a fetched body, and follows the PAT
 * to the first program's PMT. A FakePanel holds only a reference to its world, so the world must
 * outlive it.
 */
#include "support/fake_panel.h"

#include <optional>
#include <stdexcept>

#include "base/http_client.h"
#include "base/url.h"

namespace dp::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacket = 188;

// The section that starts in packet `p` (whose payload unit starts there), or empty.
std::string_view section_at(std::string_view ts, std::size_t p) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(ts[p + i]); };
    // Without the unit start flag there is no pointer field to read, and without the payload flag
    // there are no section bytes at all.
    if (!(byte(1) & 0x40) || !(byte(3) & 0x10)) return {};
    std::size_t payload = 4;
    if (byte(3) & 0x20) payload += 1 + byte(4);
    if (payload >= kPacket) return {};
    payload += 1 + byte(payload);  // pointer field
    if (payload + 3 > kPacket) return {};
    // The 12-bit length counts what follows the three header bytes: a length of 13 makes a section
    // of 16 bytes. One that runs on into the next packet counts as incomplete and gives empty.
    const std::size_t length = ((byte(payload + 1) & 0x0f) << 8) | byte(payload + 2);
    if (payload + 3 + length > kPacket) return {};
    return ts.substr(p + payload, 3 + length);
}

unsigned pid_of(std::string_view ts, std::size_t p) {
    return ((static_cast<unsigned char>(ts[p + 1]) & 0x1f) << 8) |
           static_cast<unsigned char>(ts[p + 2]);
}

}  // namespace

std::string FakePanel::api_url(
    const std::string& user, const std::string& password, const std::string& action,
    const std::vector<std::pair<std::string, std::string>>& extra) const {
    std::vector<std::pair<std::string, std::string>> query = {{"username", user},
                                                              {"password", password}};
    if (!action.empty()) {
        query.emplace_back("action", action);
        query.insert(query.end(), extra.begin(), extra.end());
    }
    return origin() + "/player_api.php?" + base::form_urlencode(query);
}

std::string FakePanel::stream_url(const std::string& user, const std::string& password, int channel,
                                  const std::string& format) const {
    // Any format other than "ts" gets the playlist address.
    return origin() + "/live/" + base::percent_encode_component(user) + "/" +
           base::percent_encode_component(password) + "/" + std::to_string(channel) +
           (format == "ts" ? ".ts" : ".m3u8");
}

base::Json FakePanel::configure(base::Json settings) {
    // Set after the caller's keys, so an "op" among them is overwritten.
    settings["op"] = "panel_config";
    return world_.call(std::move(settings));
}

base::Json FakePanel::set_account(base::Json account) {
    account["op"] = "panel_account";
    return world_.call(std::move(account));
}

base::Json FakePanel::fail(base::Json failure) {
    failure["op"] = "panel_fail";
    return world_.call(std::move(failure));
}

base::Json FakePanel::set_epg(int channel, base::Json listings) {
    return world_.call(
        {{"op", "panel_epg"}, {"stream_id", channel}, {"listings", std::move(listings)}});
}

base::Json FakePanel::info() {
    return world_.call({{"op", "panel_info"}});
}

Fetched FakePanel::fetch(const std::string& url, std::chrono::milliseconds limit,
                         std::size_t max_bytes) const {
    base::HttpClientSettings settings;
    settings.connect_limit = std::chrono::seconds(10);
    auto client = base::HttpClient::create(std::move(settings));
    if (!client) throw std::runtime_error("no HTTP client");
    // One deadline covers the request and all body reads together, so a slow body cannot renew the
    // limit.
    const base::Interrupt deadline(Clock::now() + limit);
    auto result = client->get(url, {}, deadline);
    Fetched out;
    if (!result) return out;
    auto& response = result.response();
    out.status = response.status();
    while (out.body.size() < max_bytes) {
        auto read = response.next_piece(deadline);
        // The end of the body, a failed read and the deadline all stop here, and what has arrived
        // is returned with its status. An endless live stream thus yields the bytes received
        // within the limit.
        if (read.kind != base::BodyRead::Kind::piece) break;
        out.body.append(read.piece.substr(0, max_bytes - out.body.size()));
    }
    return out;
}

base::Json FakePanel::api(const std::string& user, const std::string& password,
                          const std::string& action,
                          const std::vector<std::pair<std::string, std::string>>& extra) const {
    // When no answer came the status is 0, which throws as well.
    auto answer = fetch(api_url(user, password, action, extra));
    if (answer.status != 200) {
        throw std::runtime_error("panel answered " + std::to_string(answer.status));
    }
    return base::Json::parse(answer.body);
}

std::vector<int> ts_stream_types(const std::string& bytes) {
    const std::string_view ts(bytes);
    // Unset until a PAT has named a program; map packets before that are passed over.
    std::optional<unsigned> pmt_pid;
    for (std::size_t p = 0; p + kPacket <= ts.size(); p += kPacket) {
        if (ts[p] != 0x47) return {};
        const unsigned pid = pid_of(ts, p);
        if (!pmt_pid && pid == 0) {
            auto pat = section_at(ts, p);
            // Program entries follow the 8-byte header; the last 4 bytes are the CRC.
            for (std::size_t i = 8; i + 4 + 4 <= pat.size(); i += 4) {
                const unsigned program = (static_cast<unsigned char>(pat[i]) << 8) |
                                         static_cast<unsigned char>(pat[i + 1]);
                if (program == 0) continue;  // the network PID
                pmt_pid = ((static_cast<unsigned char>(pat[i + 2]) & 0x1f) << 8) |
                          static_cast<unsigned char>(pat[i + 3]);
                break;
            }
        } else if (pmt_pid && pid == *pmt_pid) {
            auto pmt = section_at(ts, p);
            // Twelve header bytes and four of CRC are the least a map can have. This also keeps
            // the subtraction below from wrapping on an empty section; a later repetition of the
            // map may still be complete.
            if (pmt.size() < 16) continue;
            const auto at = [&](std::size_t i) { return static_cast<unsigned char>(pmt[i]); };
            std::vector<int> types;
            std::size_t i = 12 + (((at(10) & 0x0f) << 8) | at(11));
            // Each entry is five bytes plus its descriptors. In a 26-byte section without
            // descriptors, entries start at 12 and 17, and the loop stops at 22, where the CRC
            // begins.
            while (i + 5 <= pmt.size() - 4) {
                types.push_back(at(i));
                i += 5 + (((at(i + 3) & 0x0f) << 8) | at(i + 4));
            }
            return types;
        }
    }
    return {};
}

}  // namespace dp::test
