#include "recorder/transfer/hls_playlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/hls_playlist_cases.h"

namespace dp::recorder {
namespace {

using test::hls_playlist_cases;
using test::HlsExpected;
using test::kHlsPlaylistBase;

TEST(HlsPlaylist, ParsesEveryCase) {
    auto base = base::Url::parse(kHlsPlaylistBase);
    ASSERT_TRUE(base);
    for (const auto& c : hls_playlist_cases()) {
        SCOPED_TRACE(c.name);
        auto result = parse_media_playlist(c.text, *base);
        if (!c.playlist) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.sentence);
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error();
        const HlsExpected& want = *c.playlist;
        std::vector<std::string> segments;
        for (const auto& url : result->segments) segments.push_back(url.href());
        EXPECT_EQ(segments, want.segments);
        EXPECT_EQ(result->variant ? std::optional(result->variant->href()) : std::nullopt,
                  want.variant);
        EXPECT_EQ(result->poll_interval, want.poll_interval);
        EXPECT_EQ(result->media_sequence, want.media_sequence);
        EXPECT_EQ(result->end_list, want.end_list);
    }
}

}  // namespace
}  // namespace dp::recorder
