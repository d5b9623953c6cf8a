// The playlist parser on any bytes. The first line is the playlist's address (the parser's
// base); when it is not an absolute URL, the unit test's address stands in. The rest is the
// playlist. Whatever it accepts holds only https addresses that serialize to themselves and a poll
// interval within its bounds; whatever it refuses, it refuses with one of its sentences.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recorder/hls_playlist_cases.h"
#include "recorder/transfer/hls_playlist.h"

namespace {

using dp::base::Url;
namespace rec = dp::recorder;

void check_address(const Url& url) {
    if (url.scheme() != "https") std::abort();
    auto again = Url::parse(url.href());
    if (!again || again->href() != url.href()) std::abort();
}

bool is_parser_sentence(const std::string& sentence) {
    for (const char* known : {rec::kNotHlsPlaylistMessage, rec::kInvalidSegmentSequenceMessage,
                              rec::kInvalidTargetDurationMessage, rec::kUnsupportedMediaMessage,
                              rec::kInvalidMediaUrlMessage, rec::kUnsupportedMediaUrlMessage}) {
        if (sentence == known) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Url fallback = *Url::parse(dp::recorder::test::kHlsPlaylistBase);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view text = input;
    std::optional<Url> base;
    if (auto split = input.find('\n'); split != std::string_view::npos) {
        base = Url::parse(input.substr(0, split));
        text = input.substr(split + 1);
    }

    auto result = rec::parse_media_playlist(text, base ? *base : fallback);
    if (!result.ok()) {
        if (!is_parser_sentence(result.error())) std::abort();
        return 0;
    }
    for (const auto& segment : result->segments) check_address(segment);
    if (result->variant) check_address(*result->variant);
    using std::chrono::milliseconds;
    if (result->poll_interval < milliseconds(500) || result->poll_interval > milliseconds(5000))
        std::abort();
    return 0;
}
