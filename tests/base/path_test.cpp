/*
 * Checks the path helpers in two groups. The first works on text alone: comparing, ordering,
 * splitting and joining go by components and never resolve "..". The second asks the file system,
 * in a temporary folder built anew for each test, where links and ".." are resolved and a path
 * must exist to have a canonical form.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace dp::base {
namespace {

TEST(PathCompare, EqualityIgnoresRepeatedAndTrailingSeparatorsAndInnerDots) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // The empty path has no components while "." has one, so the two differ.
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
    // The component "b" is a prefix of the other names and sorts first, which brings b/x.ts to the
    // front. The rest differ in the byte after "b": space 0x20, "-" 0x2D, "." 0x2E.
    EXPECT_EQ(paths, (std::vector<std::string>{"/data/tv/b/x.ts", "/data/tv/b c.ts",
                                               "/data/tv/b-c.ts", "/data/tv/b.ts"}));
}

// Gives the order root, ".", "..", then names by byte value; upper case comes before lower, as
// 0x42 < 0x61.
TEST(PathCompare, SpecialComponentsSortBeforeNamesAndBytesAreUnsigned) {
    EXPECT_TRUE(PathLess{}("/", "."));
    EXPECT_TRUE(PathLess{}("./x", "../x"));
    EXPECT_TRUE(PathLess{}("../x", "a"));
    EXPECT_TRUE(PathLess{}("/z", "/\xC3\xA9"));  // 0x7A < 0xC3 as unsigned
    EXPECT_TRUE(PathLess{}("/B", "/a"));
}

// The root has no parent, and ".." is no file name. A trailing separator neither hides the last
// name nor doubles when joining.
TEST(PathParts, ParentAndFileName) {
    EXPECT_EQ(parent_path("/a/b.ts"), "/a");
    EXPECT_EQ(parent_path("/b.ts"), "/");
    EXPECT_EQ(parent_path("/"), std::nullopt);
    EXPECT_EQ(file_name("/a/b.ts/"), "b.ts");
    EXPECT_EQ(file_name("/a/.."), std::nullopt);
    EXPECT_EQ(join_path("/a/", "b"), "/a/b");
}

// A folder with a directory, a file and links to each, plus a dangling link.
class PathOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "dp-path-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The temporary folder may itself lie behind a link; without this step the expected paths
        // would not match canonical results.
        root_ = std::filesystem::canonical(pattern).string();
        std::filesystem::create_directory(at("d"));
        { std::ofstream(at("f")) << "x"; }
        std::filesystem::create_directory_symlink(at("d"), at("link-d"));
        std::filesystem::create_symlink(at("f"), at("link-f"));
        std::filesystem::create_symlink(at("missing"), at("dangling"));
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string at(std::string_view rest) const { return root_ + "/" + std::string(rest); }
    // `at(before)`, a NUL byte, then `after`: the system calls would read only the first part.
    std::string cut(std::string_view before, std::string_view after) const {
        // The NUL is added by count, since a string literal would be read only up to it.
        return at(before) + std::string(1, '\0') + std::string(after);
    }

    std::string root_;
};

// Unlike the comparison above, ".." is followed here: d/../f gives f. The path with a NUL must
// give nothing, although its first part alone, d, exists.
TEST_F(PathOnDisk, CanonicalPathResolvesLinksAndDotsOfExistingPaths) {
    struct Case {
        std::string path;
        std::optional<std::string> canonical;
    };
    const Case cases[] = {
        {at("d/../f"), at("f")},           {at("link-d/."), at("d")},
        {at("link-f"), at("f")},           {at("d//"), at("d")},
        {at("missing"), std::nullopt},     {at("dangling"), std::nullopt},
        {at("f/"), std::nullopt},  // a file is no folder
        {cut("d", "/../f"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_path(c.path), c.canonical) << c.path;
    }
}

// A link counts as what it points to. Cut at its NUL the last path would be the folder d, so false
// shows that the whole string is judged.
TEST_F(PathOnDisk, IsDirectoryFollowsLinks) {
    const std::pair<std::string, bool> cases[] = {
        {at("d"), true},        {at("link-d"), true},   {at("f"), false},
        {at("link-f"), false},  {at("missing"), false}, {at("dangling"), false},
        {cut("d", "x"), false},
    };
    for (const auto& [path, directory] : cases) {
        EXPECT_EQ(is_directory(path), directory) << path;
    }
}

}  // namespace
}  // namespace dp::base
