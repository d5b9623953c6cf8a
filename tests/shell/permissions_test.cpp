/*
 * Checks the shell's permission rules from the bottom up: first the glob matcher alone against a
 * table of patterns and texts, then a PermissionSet built from one list of allowing entries and
 * one of denying entries. Each question to the set names a command, a window, a webview and a page
 * kind.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace dp::shell {
namespace {

TEST(GlobMatch, MatchesStarsQuestionMarksAndLiterals) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    // The pattern must cover the whole text, so "main" refuses both "main2" and "mai". In
    // "axxbyyc" the stars of "a*b*c" take "xx" and "yy"; without the final c no split fits.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main*", "main2", true},
        {"*", "", true},
        {"*-viewer", "native-viewer", true},
        {"n?tive-viewer", "native-viewer", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"", "", true},
        {"", "main", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    }
}

TEST(PermissionSet, AnswersOnlyMatchingWindowsAndPageKinds) {
    static constexpr std::string_view main_window[] = {"main"};
    static constexpr std::string_view any_window[] = {"*"};
    static constexpr std::string_view viewer_webview[] = {"native-viewer"};
    static constexpr ResolvedCommand allowed[] = {
        {"app:name", main_window, {}, true, false},
        {"window:close", any_window, {}, true, false},
        {"window:title", main_window, {}, true, false},
        {"window:title", {}, viewer_webview, false, true},
    };
    static constexpr ResolvedCommand denied[] = {
        {"window:close", main_window, {}, true, false},
    };
    PermissionSet set(allowed, denied);

    EXPECT_TRUE(set.allows("app:name", "main", "main", PageKind::Local));
    EXPECT_FALSE(set.allows("app:name", "main", "main", PageKind::Remote));
    EXPECT_FALSE(set.allows("app:name", "native-viewer", "native-viewer", PageKind::Local));
    EXPECT_FALSE(set.allows("app:version", "main", "main", PageKind::Local)) << "not in the set";
    // A second entry for the same command, for a webview and remote pages.
    EXPECT_TRUE(set.allows("window:title", "other", "native-viewer", PageKind::Remote));
    // Conditions are not pooled across entries: one title entry takes local pages but only in
    // window main, the other takes this webview but only for remote pages.
    EXPECT_FALSE(set.allows("window:title", "other", "native-viewer", PageKind::Local));
    // A denying entry wins over an allowing one.
    EXPECT_FALSE(set.allows("window:close", "main", "main", PageKind::Local));
    // The denial names window main alone, so the "*" entry still holds elsewhere.
    EXPECT_TRUE(set.allows("window:close", "other", "other", PageKind::Local));
    EXPECT_FALSE(PermissionSet().allows("app:name", "main", "main", PageKind::Local));
}

}  // namespace
}  // namespace dp::shell
