#include "service/semver.h"

#include <gtest/gtest.h>

namespace dp::service {
namespace {

TEST(SemanticVersion, ParsesOnlyStrictVersions) {
    const char* good[] = {"0.1.1",
                          "10.20.30",
                          "1.0.0-alpha",
                          "1.0.0-alpha.1",
                          "1.0.0-0.3.7",
                          "1.0.0-x.7.z.92",
                          "1.0.0+20130313144700",
                          "1.0.0-beta+exp.sha.5114f85",
                          "1.0.0-alpha-a.b-c"};
    for (const char* text : good) EXPECT_TRUE(parse_semantic_version(text)) << text;
    const char* bad[] = {"",
                         "1",
                         "1.2",
                         "1.2.3.4",
                         "01.2.3",
                         "1.02.3",
                         "v1.2.3",
                         " 1.2.3",
                         "1.2.3 ",
                         "1.2.3-",
                         "1.2.3+",
                         "1.2.3-01",
                         "1.2.3-a..b",
                         "1.2.3-a_b",
                         "-1.2.3",
                         "1.2.x",
                         "18446744073709551616.0.0"};
    for (const char* text : bad) EXPECT_FALSE(parse_semantic_version(text)) << text;
}

TEST(SemanticVersion, OrdersByPrecedence) {
    // Each ranks below the next.
    const char* ordered[] = {"0.1.0",      "0.1.1-alpha",  "0.1.1-alpha.1", "0.1.1-alpha.beta",
                             "0.1.1-beta", "0.1.1-beta.2", "0.1.1-beta.11", "0.1.1-rc.1",
                             "0.1.1",      "0.1.2",        "0.2.0",         "0.10.0",
                             "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = *parse_semantic_version(ordered[i]);
        auto b = *parse_semantic_version(ordered[i + 1]);
        EXPECT_TRUE(compare_versions(a, b) < 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_TRUE(compare_versions(b, a) > 0) << ordered[i + 1] << " > " << ordered[i];
    }
    EXPECT_TRUE(compare_versions(*parse_semantic_version("1.0.0+a"),
                                 *parse_semantic_version("1.0.0+b")) == 0);
}

}  // namespace
}  // namespace dp::service
