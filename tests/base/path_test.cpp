#include "base/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace dp::base {
namespace {

TEST(PathCompare, EqualityIgnoresRepeatedAndTrailingSeparatorsAndInnerDots) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"/a//b.ts", "/a/b.ts", true},
        {"/a/b/", "/a/b", true},
        {"/a/./b", "/a/b", true},
        {"./a", "a", false},  // a leading "." of a relative path is a component
        {"a/.", "a", true},
        {"/a/../b", "/b", false},  // ".." is never resolved
        {"/", "//", true},
        {"", ".", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(PathCompare, OrdersByComponentsNotByString) {
    // Plain string order would put "b.ts" before "b c.ts" and "b-c.ts" before "b/x.ts".
    std::vector<std::string> paths = {"/data/tv/b.ts", "/data/tv/b c.ts", "/data/tv/b-c.ts",
                                      "/data/tv/b/x.ts"};
    std::sort(paths.begin(), paths.end(), PathLess{});
    EXPECT_EQ(paths, (std::vector<std::string>{"/data/tv/b/x.ts", "/data/tv/b c.ts",
                                               "/data/tv/b-c.ts", "/data/tv/b.ts"}));
}

TEST(PathCompare, SpecialComponentsSortBeforeNamesAndBytesAreUnsigned) {
    EXPECT_TRUE(PathLess{}("/", "."));
    EXPECT_TRUE(PathLess{}("./x", "../x"));
    EXPECT_TRUE(PathLess{}("../x", "a"));
    EXPECT_TRUE(PathLess{}("/z", "/\xC3\xA9"));  // 0x7A < 0xC3 as unsigned
    EXPECT_TRUE(PathLess{}("/B", "/a"));
}

TEST(PathParts, ParentAndFileName) {
    EXPECT_EQ(parent_path("/a/b.ts"), "/a");
    EXPECT_EQ(parent_path("/b.ts"), "/");
    EXPECT_EQ(parent_path("/"), std::nullopt);
    EXPECT_EQ(file_name("/a/b.ts/"), "b.ts");
    EXPECT_EQ(file_name("/a/.."), std::nullopt);
    EXPECT_EQ(join_path("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace dp::base
