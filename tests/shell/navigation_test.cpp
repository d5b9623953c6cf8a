#include "shell/navigation.h"

#include <gtest/gtest.h>

namespace dp::shell {
namespace {

TEST(ParseNavigation, SerialisesTheOriginAsTheUrlStandardDoes) {
    struct Case {
        std::string_view url, scheme, host, origin;
    };
    const Case cases[] = {
        {"https://maker.example/sign-in?x=1#y", "https", "maker.example", "https://maker.example"},
        {"https://maker.example:443/", "https", "maker.example", "https://maker.example"},
        {"https://maker.example:8443/", "https", "maker.example", "https://maker.example:8443"},
        {"http://maker.example:80/", "http", "maker.example", "http://maker.example"},
        {"HTTPS://maker.example/", "https", "maker.example", "https://maker.example"},
        {"https://user:pw@other.example/", "https", "other.example", "https://other.example"},
        {"https://maker.example@other.example/", "https", "other.example", "https://other.example"},
        {"https://[::1]:9000/", "https", "::1", "https://[::1]:9000"},
        {"dp://localhost/index.html", "dp", "localhost", "dp://localhost"},
        {"data:text/html,hi", "data", "", "null"},
        {"about:blank", "about", "", "null"},
        {"file:///etc/passwd", "file", "", "null"},
        {"blob:dp://localhost/1234", "blob", "", "null"},
    };
    for (const auto& c : cases) {
        auto request = parse_navigation("main", std::string(c.url));
        ASSERT_TRUE(request) << c.url;
        EXPECT_EQ(request->scheme, c.scheme) << c.url;
        EXPECT_EQ(request->host.value_or(""), c.host) << c.url;
        EXPECT_EQ(request->origin(), c.origin) << c.url;
        EXPECT_EQ(request->webview_label, "main");
    }
    EXPECT_FALSE(parse_navigation("main", "not a url"));
}

TEST(OwnOrigin, IsTheOwnSchemeOnTheLoopbackNameWhateverThePortAndPath) {
    struct Case {
        std::string_view url;
        bool own;
    };
    const Case cases[] = {
        {"dp://localhost/index.html", true},
        {"dp://localhost:8080/a/b?c#d", true},
        {"DP://LOCALHOST/", true},
        {"dp://localhost.example/", false},
        {"dp://127.0.0.1/", false},
        {"dp-file://localhost/rec/News.ts", false},
        {"https://localhost/", false},
        {"blob:dp://localhost/1234", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) {
        auto request = parse_navigation("main", std::string(c.url));
        ASSERT_TRUE(request) << c.url;
        EXPECT_EQ(is_own_origin(*request), c.own) << c.url;
    }
}

}  // namespace
}  // namespace dp::shell
