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
        {"https://[::1]:9000/", "https", "[::1]", "https://[::1]:9000"},
        {"https://maker.example%2F@other.example/", "https", "other.example",
         "https://other.example"},
        {"https://maker.example:443@other.example/", "https", "other.example",
         "https://other.example"},
        // A stray "%" outside the host is taken as the page takes it.
        {"https://maker.example/search?q=100%", "https", "maker.example", "https://maker.example"},
        {"https://maker.example/100%/off#5%", "https", "maker.example", "https://maker.example"},
        {"dp://localhost/index.html#50%", "dp", "localhost", "null"},
        // Only the special schemes have a tuple origin.
        {"dp://localhost/index.html", "dp", "localhost", "null"},
        {"data:text/html,hi", "data", "", "null"},
        {"about:blank", "about", "", "null"},
        {"file:///etc/passwd", "file", "", "null"},
        // A blob: address has the origin of the http or https address inside it.
        {"blob:https://maker.example/6f1c0a52-3b1e-4c8e-9d5a-2f1b7e0c9a44", "blob", "",
         "https://maker.example"},
        {"blob:https://maker.example:8443/1234", "blob", "", "https://maker.example:8443"},
        {"blob:dp://localhost/1234", "blob", "", "null"},
        {"blob:data:text/html,hi", "blob", "", "null"},
    };
    for (const auto& c : cases) {
        auto request = parse_navigation("main", std::string(c.url));
        ASSERT_TRUE(request) << c.url;
        EXPECT_EQ(request->scheme, c.scheme) << c.url;
        EXPECT_EQ(request->host.value_or(""), c.host) << c.url;
        EXPECT_EQ(request->origin, c.origin) << c.url;
        EXPECT_EQ(request->webview_label, "main");
    }
    for (std::string_view url : {"not a url", "https://", "https://exa mple.com/"}) {
        EXPECT_FALSE(parse_navigation("main", std::string(url))) << url;
    }
}

TEST(OwnOrigin, IsTheOwnSchemeOnTheLoopbackNameWhateverThePortAndPath) {
    struct Case {
        std::string_view url;
        bool own;
    };
    const Case cases[] = {
        {"dp://localhost/index.html", true},
        {"dp://localhost:8080/a/b?c#d", true},
        {"DP://localhost/", true},
        {"dp://localhost/index.html#50%", true},
        // The host of a non-special scheme keeps its case, and is compared byte for byte.
        {"dp://LOCALHOST/", false},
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
