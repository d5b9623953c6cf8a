/*
 * Checks that embedded front-end files are unpacked and looked up correctly, using Brotli streams
 * built from stored blocks. The asset tests share one small table of files, script hashes and page
 * hashes.
 */
#include "shell/front_end_files.h"

#include <gtest/gtest.h>

#include "brotli_stored.h"

namespace dp::shell {
namespace {

using test::brotli_stored;

TEST(BrotliDecode, RestoresStreamsOfEverySize) {
    // The sizes sit around the 65536-byte block: 65536 fills one, 65537 needs a second for a
    // single byte, and 200000 takes four.
    for (std::size_t size : {0u, 1u, 100u, 65536u, 65537u, 200000u}) {
        std::string plain(size, '\0');
        // The period of 23 does not divide the block size, so the second block starts with 'j'
        // instead of 'a' and swapped blocks would show.
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>('a' + i % 23);
        auto decoded = brotli_decode(brotli_stored(plain));
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(*decoded, plain) << size;
    }
}

TEST(BrotliDecode, RefusesDamagedStreams) {
    std::string packed = brotli_stored("hello, page");
    EXPECT_FALSE(brotli_decode(packed.substr(0, packed.size() - 1))) << "truncated";
    EXPECT_FALSE(brotli_decode(packed + "x")) << "trailing bytes";
    EXPECT_FALSE(brotli_decode("\xff\xff\xff\xff")) << "garbage";
}

class AssetSourceTest : public ::testing::Test {
protected:
    const std::string index_ = brotli_stored("<!doctype html>");
    const std::string script_ = brotli_stored("export {}");
    const EmbeddedFile files_[2] = {{"/assets/a.js", script_}, {"/index.html", index_}};
    const HashSource scripts_[2] = {{HashKind::Script, "'sha256-one'"},
                                    {HashKind::Script, "'sha256-two'"}};
    const HashSource page_own_[1] = {{HashKind::Style, "'sha256-style'"}};
    const PageHashes pages_[2] = {{"/index.html", {}}, {"/other.html", page_own_}};
    // Declared last, because members are initialised in order and this one is built from the
    // arrays above.
    AssetSource assets_{FrontEndFiles{files_, scripts_, pages_}};
};

TEST_F(AssetSourceTest, FindsFilesByExactPathOnly) {
    EXPECT_EQ(assets_.get("/index.html"), "<!doctype html>");
    EXPECT_EQ(assets_.get("/assets/a.js"), "export {}");
    EXPECT_FALSE(assets_.get("index.html"));
    EXPECT_FALSE(assets_.get("/INDEX.html"));
    EXPECT_FALSE(assets_.get("/assets/a.js/"));
    EXPECT_EQ(assets_.entries(), (std::vector<std::string_view>{"/assets/a.js", "/index.html"}));
}

TEST_F(AssetSourceTest, PageHashSourcesAreTheScriptListThenThePagesOwn) {
    auto index = assets_.hash_sources("/index.html");
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].text, "'sha256-one'");
    EXPECT_EQ(index[1].text, "'sha256-two'");
    auto other = assets_.hash_sources("/other.html");
    // The two shared scripts come first, so the page's own style hash is at index 2.
    ASSERT_EQ(other.size(), 3u);
    EXPECT_EQ(other[2].text, "'sha256-style'");
    EXPECT_EQ(other[2].kind, HashKind::Style);
}

}  // namespace
}  // namespace dp::shell
