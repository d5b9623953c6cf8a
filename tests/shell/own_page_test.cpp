#include "shell/own_page.h"

#include <gtest/gtest.h>

#include "brotli_stored.h"

namespace dp::shell {
namespace {

using test::brotli_stored;

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";

class OwnPageTest : public ::testing::Test {
protected:
    const std::string index_ = brotli_stored("INDEX");
    const std::string about_ = brotli_stored("ABOUT");
    const std::string docs_ = brotli_stored("DOCS");
    const std::string script_ = brotli_stored("SCRIPT");
    const std::string style_ = brotli_stored("STYLE");
    const std::string odd_ = brotli_stored("ODD");
    const EmbeddedFile files_[6] = {{"/about.html", about_},     {"/assets/app.css", style_},
                                    {"/assets/app.js", script_}, {"/docs/index.html", docs_},
                                    {"/index.html", index_},     {"/\xEF\xBF\xBD.txt", odd_}};
    const HashSource scripts_[2] = {{HashKind::Script, "'sha256-A='"},
                                    {HashKind::Script, "'sha256-B='"}};
    const PageHashes pages_[3] = {
        {"/about.html", {}}, {"/docs/index.html", {}}, {"/index.html", {}}};
    AssetSource assets_{FrontEndFiles{files_, scripts_, pages_}};
};

TEST_F(OwnPageTest, LooksUpThePathThenHtmlThenIndexThenTheRootPage) {
    struct Case {
        std::string_view request, served, body, type;
    };
    const Case cases[] = {
        {"", "/index.html", "INDEX", "text/html"},
        {"/", "/index.html", "INDEX", "text/html"},
        {"/index.html", "/index.html", "INDEX", "text/html"},
        {"/about", "/about.html", "ABOUT", "text/html"},
        {"/about/", "/about.html", "ABOUT", "text/html"},
        {"/docs", "/docs/index.html", "DOCS", "text/html"},
        {"/docs/", "/docs/index.html", "DOCS", "text/html"},
        {"/%61bout", "/about.html", "ABOUT", "text/html"},
        {"/assets/app.js", "/assets/app.js", "SCRIPT", "text/javascript"},
        {"/assets/app.css", "/assets/app.css", "STYLE", "text/css"},
        {"/no/such/file.js", "/index.html", "INDEX", "text/html"},
        {"/assets/APP.js", "/index.html", "INDEX", "text/html"},
        // Invalid UTF-8 after decoding becomes U+FFFD before the lookup.
        {"/%FF.txt", "/\xEF\xBF\xBD.txt", "ODD", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        auto page = serve_own_page(assets_, kPolicy, c.request);
        EXPECT_EQ(page.status, 200) << c.request;
        EXPECT_EQ(page.path, c.served) << c.request;
        EXPECT_EQ(page.body, c.body) << c.request;
        EXPECT_EQ(page.content_type, c.type) << c.request;
    }
}

TEST_F(OwnPageTest, OnlyHtmlPagesCarryThePolicyWithTheScriptHashes) {
    const std::string expected =
        "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='; style-src 'self' "
        "'unsafe-inline'; object-src 'none'";
    EXPECT_EQ(serve_own_page(assets_, kPolicy, "/").csp, expected);
    EXPECT_EQ(serve_own_page(assets_, kPolicy, "/missing").csp, expected);
    EXPECT_EQ(serve_own_page(assets_, kPolicy, "/docs").csp, expected);
    EXPECT_FALSE(serve_own_page(assets_, kPolicy, "/assets/app.js").csp);
    EXPECT_FALSE(serve_own_page(assets_, kPolicy, "/assets/app.css").csp);
}

TEST(OwnPage, FailsWhenEvenTheIndexIsMissing) {
    const std::string script = brotli_stored("x");
    const EmbeddedFile files[1] = {{"/a.js", script}};
    AssetSource assets(FrontEndFiles{files, {}, {}});
    EXPECT_EQ(serve_own_page(assets, kPolicy, "/").status, 404);
    EXPECT_EQ(serve_own_page(assets, kPolicy, "/a.js").status, 200);
}

TEST(PageCsp, AddsScriptAndStyleHashesToTheirDirectivesOnly) {
    const std::vector<HashSource> hashes = {{HashKind::Script, "'sha256-s1'"},
                                            {HashKind::Style, "'sha256-c1'"},
                                            {HashKind::Script, "'sha256-s2'"}};
    EXPECT_EQ(page_csp("default-src 'self'; script-src 'self'; style-src 'self'", hashes),
              "default-src 'self'; script-src 'self' 'sha256-s1' 'sha256-s2'; style-src 'self' "
              "'sha256-c1'");
    EXPECT_EQ(page_csp("script-src 'self'", {}), "script-src 'self'");
    // A directive whose name only begins like script-src is left alone.
    EXPECT_EQ(page_csp("script-src-elem 'self'", hashes), "script-src-elem 'self'");
}

}  // namespace
}  // namespace dp::shell
