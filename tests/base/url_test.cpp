/*
 * Compares the URL parser and its encoders with Node's, then pins down by hand what that
 * comparison cannot show: host kinds, absent against empty parts, and origin equality. The oracle
 * script and the C++ test read the same case file, and answers are matched by position. Where our
 * answer differs on purpose, the case file carries the expected href itself.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/json.h"

namespace dp::base {
namespace {

// Both paths start from the source directory set by the build, so the tests do not depend on the
// working directory.
const std::string kCasesPath = std::string(DP_SOURCE_DIR) + "/tests/base/url_cases.json";
const std::string kOraclePath = std::string(DP_SOURCE_DIR) + "/tests/base/url_oracle.mjs";

Json read_json_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

// Runs Node's URL parser over the cases; nullopt when node cannot be run.
std::optional<Json> run_oracle() {
    // Only the exit status matters here; the output is discarded. A non-zero status means the
    // shell found no node, and the caller then skips the test.
    if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
    std::string command = "node '" + kOraclePath + "' '" + kCasesPath + "'";
    // The deleter is pclose, so the pipe is closed and the child waited for on every way out,
    // including an exception from the parse.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    char chunk[65536];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, n);
    return Json::parse(out);
}

// Our answer in the shape of the web's URL object (the oracle's shape).
Json describe(const std::optional<Url>& url) {
    // A URL that failed to parse becomes JSON null.
    if (!url) return nullptr;
    // An absent port becomes empty text, and the host then carries no colon. For port 8443 the
    // fields are "8443" and "example.com:8443".
    std::string port = url->port() ? std::to_string(*url->port()) : "";
    auto origin = url->origin();
    // An empty query or fragment is written like an absent one, because the web's object shows ""
    // for both. UrlComponents checks the difference that is lost here.
    const auto& query = url->query();
    const auto& fragment = url->fragment();
    return Json{
        {"href", url->href()},
        {"origin", origin ? origin->serialize() : "null"},
        {"host", std::string(url->hostname()) + (port.empty() ? "" : ":" + port)},
        {"hostname", std::string(url->hostname())},
        {"port", port},
        {"pathname", url->pathname()},
        {"search", query && !query->empty() ? "?" + *query : ""},
        {"hash", fragment && !fragment->empty() ? "#" + *fragment : ""},
        {"username", url->username()},
        {"password", url->password()},
    };
}

TEST(UrlOracle, ParsesAsTheWebParserDoes) {
    auto oracle = run_oracle();
    if (!oracle) GTEST_SKIP() << "node is not installed";
    Json cases = read_json_file(kCasesPath);
    // The lookups below pair cases and answers by index, so a different number of groups stops the
    // test at once.
    ASSERT_EQ(oracle->at("urls").size(), cases.at("urls").size());

    for (std::size_t g = 0; g < cases["urls"].size(); ++g) {
        const Json& group = cases["urls"][g];
        std::optional<Url> base;
        if (group.contains("base")) {
            base = Url::parse(group["base"].get<std::string>());
            // A base that fails to parse would silently turn the relative cases into absolute
            // ones, so the test stops here.
            ASSERT_TRUE(base) << group["base"];
        }
        for (std::size_t i = 0; i < group["inputs"].size(); ++i) {
            // A case is the input alone, or an object that also gives our own answer (href,
            // or null for a failure) and why it differs from Node's.
            const Json& entry = group["inputs"][i];
            // The input is either the entry itself or its "input" member, depending on the form of
            // the case.
            std::string input = (entry.is_string() ? entry : entry["input"]).get<std::string>();
            auto url = base ? Url::parse(input, *base) : Url::parse(input);
            std::string where = group["group"].get<std::string>() + ": " + Json(input).dump();
            if (entry.is_object()) {
                // The case's own answer replaces the oracle's here, and only the href is compared,
                // with null standing for a failed parse.
                EXPECT_EQ(url ? Json(url->href()) : Json(nullptr), entry["href"]) << where;
            } else {
                EXPECT_EQ(describe(url).dump(), (*oracle)["urls"][g][i].dump()) << where;
            }
            // A serialized URL parses to itself.
            if (url) {
                auto again = Url::parse(url->href());
                // The check of `again` comes first, so a failed second parse is reported and not
                // dereferenced.
                EXPECT_TRUE(again && again->href() == url->href()) << where;
            }
        }
    }

    for (std::size_t i = 0; i < cases["components"].size(); ++i) {
        std::string text = cases["components"][i].get<std::string>();
        EXPECT_EQ(percent_encode_component(text), (*oracle)["components"][i].get<std::string>())
            << Json(text).dump();
    }
    for (std::size_t i = 0; i < cases["forms"].size(); ++i) {
        // A vector of pairs keeps the order and any repeated keys of the case, which a map would
        // lose.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& pair : cases["forms"][i]) pairs.emplace_back(pair[0], pair[1]);
        EXPECT_EQ(form_urlencode(pairs), (*oracle)["forms"][i].get<std::string>())
            << cases["forms"][i].dump();
    }
}

TEST(UrlHost, KindsAndSerialization) {
    struct Case {
        const char* input;
        bool special;
        std::optional<Host> host;
    };
    const Case cases[] = {
        {"Example.COM", true, Host{HostKind::domain, "example.com"}},
        {"b\u00fccher.de", true, Host{HostKind::domain, "xn--bcher-kva.de"}},
        {"0x7f.1", true, Host{HostKind::ipv4, "127.0.0.1"}},
        {"2130706433", true, Host{HostKind::ipv4, "127.0.0.1"}},
        {"0177.0.0.1", true, Host{HostKind::ipv4, "127.0.0.1"}},
        {"[0:0::1]", true, Host{HostKind::ipv6, "[::1]"}},
        {"[::1]", false, Host{HostKind::ipv6, "[::1]"}},
        {"Ex%41mple", false, Host{HostKind::opaque, "Ex%41mple"}},
        {"", false, Host{HostKind::empty, ""}},
        {"", true, std::nullopt},
        {"a b", true, std::nullopt},
        {"1.2.3.256", true, std::nullopt},
        {"[::1", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_host(c.input, c.special), c.host) << c.input;
}

TEST(UrlComponents, PortsQueryAndFragmentPresence) {
    // 443 is the default for https, so the explicit port disappears and only port_or_default still
    // gives it. The bare "?" and "#" leave parts that are present but empty, unlike the nullopt of
    // the next URL.
    auto url = Url::parse("https://u:p@example.com:443/a?#");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port(), std::nullopt);
    EXPECT_EQ(url->port_or_default(), 443);
    EXPECT_EQ(url->query(), "");
    EXPECT_EQ(url->fragment(), "");
    EXPECT_TRUE(url->has_credentials());

    url = Url::parse("https://example.com:8443/a");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->query(), std::nullopt);
    EXPECT_EQ(url->fragment(), std::nullopt);
    EXPECT_FALSE(url->has_credentials());

    url = Url::parse("mailto:x@example.com");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), std::nullopt);
    EXPECT_TRUE(url->has_opaque_path());
    EXPECT_EQ(url->port_or_default(), std::nullopt);

    url = Url::parse("file:///tmp/x");
    ASSERT_TRUE(url);
    // A file URL has a host that is empty, equal to a default Host, whereas the mailto URL above
    // has none at all.
    EXPECT_EQ(url->host(), Host{});
}

TEST(UrlOrigin, EqualityComparesSchemeHostAndEffectivePort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Paths, credentials and a written default port do not count, and hosts are compared after
    // normalization. A trailing dot makes a different host, and a blob URL takes the origin of the
    // URL inside it.
    const Case cases[] = {
        {"https://example.com", "https://EXAMPLE.com:443/x?y#z", true},
        {"https://example.com", "https://u:p@example.com/", true},
        {"https://example.com", "http://example.com", false},
        {"https://example.com", "https://example.com:8443", false},
        {"https://example.com", "https://example.com./", false},
        {"https://example.com", "https://www.example.com", false},
        {"https://127.0.0.1", "https://0x7f.1/", true},
        {"https://[::1]", "https://[0:0:0:0:0:0:0:1]:443", true},
        {"https://b\u00fccher.de", "https://xn--bcher-kva.de", true},
        {"https://example.com", "blob:https://example.com/id", true},
    };
    for (const auto& c : cases) {
        auto a = Url::parse(c.a), b = Url::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        // Both origins must exist before they are dereferenced below; a pair with an opaque origin
        // would stop here.
        ASSERT_TRUE(a->origin() && b->origin());
        EXPECT_EQ(*a->origin() == *b->origin(), c.same) << c.a << " vs " << c.b;
    }

    auto origin = Url::parse("https://example.com:8443/a")->origin();
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->port, 8443);
    EXPECT_EQ(origin->serialize(), "https://example.com:8443");
    // No port is written in this URL, so the origin has to fill in 80 from the scheme.
    EXPECT_EQ(Url::parse("http://[::1]/")->origin()->port, 80);

    // Opaque origins.
    for (const char* s : {"file:///x", "sc://host/x", "data:,x", "blob:sc://x/y"})
        EXPECT_EQ(Url::parse(s)->origin(), std::nullopt) << s;
}

TEST(PercentDecode, DecodesEscapesAndKeepsBrokenOnes) {
    EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
    // An escape needs two hex digits: "%zz" has none and "%4" ends after one, so both stay as
    // text.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(percent_decode("100%"), "100%");
    // Round trip of the component encoding, whatever the bytes.
    for (std::string text : {"a b/c?d#e%f&g=h+i", "\xC3\xA9t\xC3\xA9", "\x01\xFF", ""})
        EXPECT_EQ(percent_decode(percent_encode_component(text)), text);
}

}  // namespace
}  // namespace dp::base
