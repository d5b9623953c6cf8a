/*
 * Tests open_native_player, which focuses an existing viewer window or fetches a manifest from the
 * app origin, compares it with the settings and then opens the web site. A fake world plays the
 * servers and a fake platform records windows, so each test can check the answer, the requests
 * sent and the windows built. The order matters throughout: the caller is checked first, then the
 * open window, and only then is the network used. The last test calls the manifest functions
 * directly, without a server.
 */
#include "service/native_player.h"

#include <gtest/gtest.h>

#include <future>

#include "service/fake_service_platform.h"
#include "service/service_texts.h"
#include "support/fake_world.h"

namespace dp::service {
namespace {

using base::Json;

// The maker's app servers are host 0 of the world and its web site host 1.
class NativePlayerTest : public ::testing::Test {
protected:
    // The origins carry no trailing slash, whereas a matching sign_in_url is the web origin plus
    // "/".
    MakerSettings settings() const { return {world_.origin(0), world_.origin(1), "zelto-desktop"}; }

    Json manifest() const {
        return {{"tenant", "zelto-desktop"},
                {"sign_in_url", world_.origin(1) + "/"},
                {"name", "Zelto"}};
    }

    // Adds the operation name to whatever the test describes, so a test lists only how the answer
    // should look.
    void serve_manifest(Json response) {
        response["op"] = "maker_manifest";
        world_.call(std::move(response));
    }

    // "opened", or the sentence.
    static std::string open(test::FakeServicePlatform& platform, std::string_view caller,
                            const MakerSettings& settings) {
        // Success carries JSON null and failure carries a sentence. Folding both into one string
        // lets tests compare a single value. This overload touches no fixture member, so it can
        // run with another platform and other settings.
        auto opened = open_native_player(platform, caller, settings);
        if (!opened.ok()) return opened.error();
        EXPECT_TRUE(opened->is_null());
        return "opened";
    }
    std::string open(std::string_view caller = "main") {
        return open(platform_, caller, settings());
    }

    // Lets a test prove that a call was settled without any network traffic.
    std::size_t manifest_requests() { return world_.requests(std::string(kManifestPath)).size(); }

    dp::test::FakeWorld world_;
    // gtest builds a new fixture for every test, so windows and switches set here do not leak into
    // the next test.
    test::FakeServicePlatform platform_;
};

TEST_F(NativePlayerTest, OpensTheMakersWebSiteOnceTheManifestNamesIt) {
    serve_manifest({{"manifest", manifest()}});
    EXPECT_EQ(open(), "opened");
    ASSERT_EQ(platform_.opened.size(), 1u);
    const auto& window = platform_.opened[0];
    EXPECT_EQ(window.label, "native-viewer");
    EXPECT_EQ(window.url, world_.origin(1) + "/");
    EXPECT_EQ(window.title, "Zelto");
    EXPECT_EQ(window.width, 1152);
    EXPECT_EQ(window.height, 790);

    // Only Host goes out: no header of the command's own.
    auto seen = world_.requests(std::string(kManifestPath));
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0]["headers"].size(), 1u);
    EXPECT_EQ(seen[0]["headers"][0][0], "Host");
}

TEST_F(NativePlayerTest, OnlyThePlayerWindowMayAskAndItAsksForNothingElse) {
    serve_manifest({{"manifest", manifest()}});
    // The label must equal "main" exactly: other capitals, a trailing blank, a longer word, the
    // viewer's own label and an empty label are all refused. A good manifest is being served, so
    // the refusal can come only from the caller check.
    for (const char* caller : {"Main", "MAIN", "main ", "mainx", "native-viewer", ""}) {
        EXPECT_EQ(open(caller), kNotFromPlayer) << caller;
    }
    EXPECT_EQ(manifest_requests(), 0u);
    EXPECT_TRUE(platform_.opened.empty());
}

TEST_F(NativePlayerTest, AnOpenViewerIsOnlyFocusedEvenWhenTheMakerIsUnreachable) {
    platform_.windows.insert("native-viewer");
    auto unreachable = settings();
    // Were the manifest fetched before looking for the window, this call would answer with a
    // gateway failure instead of "opened".
    unreachable.app_origin = world_.silent_url("");
    EXPECT_EQ(open(platform_, "main", unreachable), "opened");
    EXPECT_EQ(platform_.focused, std::vector<std::string>{"native-viewer"});

    // A failed focus is reported as such; it does not fall back to fetching the manifest and
    // building a second window.
    platform_.focus_works = false;
    EXPECT_EQ(open(), kCouldNotFocus);
    EXPECT_EQ(manifest_requests(), 0u);
    EXPECT_TRUE(platform_.opened.empty());
}

TEST_F(NativePlayerTest, TheManifestDecidesWithItsOwnSentences) {
    auto with = [&](const char* key, Json value) {
        auto m = manifest();
        if (value.is_discarded()) {
            m.erase(key);
        } else {
            m[key] = std::move(value);
        }
        return m;
    };
    // A discarded value marks "erase this key". Null would not do as the marker, because it is a
    // legitimate JSON value that a manifest could hold.
    const Json missing(Json::value_t::discarded);
    const std::string opened = "opened";
    struct Case {
        const char* name;
        Json response;
        std::string sentence;
    };
    // The sentences follow three stages. A wrong status, a declared length over 4,096 bytes or no
    // declared length gives kNativeSignInUnavailable, even if the body is a good manifest, as in
    // the 404 case. A body that is cut short or does not parse gives kInvalidManifest. JSON that
    // parses but has the wrong shape or values gives kInvalidNativeService.
    const Case cases[] = {
        {"exactly 4,096 bytes declared", {{"manifest", manifest()}, {"pad_to", 4096}}, opened},
        {"4,097 bytes declared",
         {{"manifest", manifest()}, {"pad_to", 4097}},
         kNativeSignInUnavailable},
        {"in chunks without a length",
         {{"manifest", manifest()}, {"chunked", true}},
         kNativeSignInUnavailable},
        {"moved permanently",
         {{"status", 301}, {"headers", {{"Location", "/elsewhere.json"}}}},
         kNativeSignInUnavailable},
        {"found",
         {{"status", 302}, {"headers", {{"Location", world_.url("/manifest.json", 1)}}}},
         kNativeSignInUnavailable},
        {"not found", {{"status", 404}, {"manifest", manifest()}}, kNativeSignInUnavailable},
        {"no content", {{"status", 204}}, kNativeSignInUnavailable},
        {"not JSON", {{"body", "tenant=zelto-desktop"}}, kInvalidManifest},
        {"empty body", {{"body", ""}}, kInvalidManifest},
        {"body cut short",
         {{"manifest", manifest()}, {"cut", true}, {"headers", {{"Content-Length", "300"}}}},
         kInvalidManifest},
        {"an array", {{"body", "[\"zelto-desktop\"]"}}, kInvalidNativeService},
        {"a string", {{"body", "\"zelto-desktop\""}}, kInvalidNativeService},
        {"sign-in without the slash",
         {{"manifest", with("sign_in_url", world_.origin(1))}},
         kInvalidNativeService},
        {"sign-in on the app origin",
         {{"manifest", with("sign_in_url", world_.origin(0) + "/")}},
         kInvalidNativeService},
        {"tenant with a trailing blank",
         {{"manifest", with("tenant", "zelto-desktop ")}},
         kInvalidNativeService},
        {"tenant in capitals",
         {{"manifest", with("tenant", "ZELTO-DESKTOP")}},
         kInvalidNativeService},
        {"tenant not text", {{"manifest", with("tenant", 13)}}, kInvalidNativeService},
        {"no tenant", {{"manifest", with("tenant", missing)}}, kInvalidNativeService},
        {"no sign-in", {{"manifest", with("sign_in_url", missing)}}, kInvalidNativeService},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps the window of a successful case. Left in place, it would make the next
        // call merely focus it and answer "opened" whatever the manifest says.
        platform_.windows.clear();
        platform_.opened.clear();
        serve_manifest(c.response);
        EXPECT_EQ(open(), c.sentence);
        EXPECT_EQ(platform_.opened.size(), c.sentence == opened ? 1u : 0u);
    }
    // Redirects are answers, never followed.
    EXPECT_TRUE(world_.requests("/elsewhere.json").empty());
    EXPECT_TRUE(world_.requests("/manifest.json").empty());
}

TEST_F(NativePlayerTest, AWindowThatCannotBeBuiltIsReported) {
    serve_manifest({{"manifest", manifest()}});
    platform_.build_works = false;
    EXPECT_EQ(open(), kCouldNotOpen);
    EXPECT_TRUE(platform_.opened.empty());
}

// Two calls that both find no window both fetch; the shell lets only one build the label.
TEST_F(NativePlayerTest, OfTwoOverlappingCallsOnlyOneOpensTheWindow) {
    serve_manifest({{"manifest", manifest()}, {"hold", "both"}});
    auto first = std::async(std::launch::async, [&] { return open(); });
    auto second = std::async(std::launch::async, [&] { return open(); });
    // Both requests must have arrived before the answers are released. Otherwise the first call
    // could open its window before the second looks for one, and the second would then focus it
    // and also answer "opened".
    world_.wait_requests(std::string(kManifestPath), 2);
    world_.call({{"op", "maker_go"}, {"name", "both"}});
    // Either call may win, so the answers are compared without regard to order.
    std::multiset<std::string> answers = {first.get(), second.get()};
    EXPECT_EQ(answers, (std::multiset<std::string>{"opened", kCouldNotOpen}));
    EXPECT_EQ(platform_.opened.size(), 1u);
}

// Each of these takes the whole time limit, so they run side by side.
TEST_F(NativePlayerTest, FiveSecondsCoverConnectionHeadAndBody) {
    struct Case {
        std::string maker;
        std::string sentence;
    };
    // One manifest answer serves every call: the body's pieces come well within a second, but
    // the whole takes longer than the limit.
    serve_manifest(
        {{"manifest", manifest()}, {"pad_to", 3000}, {"trickle_ms", 700}, {"pieces", 10}});
    // With pieces 700 ms apart, ten of them need at least 9 x 700 = 6,300 ms, beyond the five
    // seconds. A limit restarted at each piece would never run out. The slow body answers
    // kInvalidManifest because its head did arrive; the other makers never deliver one.
    const Case cases[] = {
        {world_.origin(0), kInvalidManifest},
        {world_.silent_url(""), kGatewayUnavailable},
        {world_.untrusted_url(""), kGatewayUnavailable},
        {"https://127.0.0.1:1", kGatewayUnavailable},
    };
    // Each call gets its own platform, so no call finds a window opened by another. The pointers
    // keep the addresses stable while the vector grows, as running calls hold references. Declared
    // before the futures, the platforms also outlive them, since a future from std::async waits in
    // its destructor.
    std::vector<std::unique_ptr<test::FakeServicePlatform>> platforms;
    std::vector<std::future<std::string>> running;
    for (const auto& c : cases) {
        auto maker = settings();
        maker.app_origin = c.maker;
        platforms.push_back(std::make_unique<test::FakeServicePlatform>());
        running.push_back(std::async(std::launch::async, [&p = *platforms.back(), maker] {
            return open(p, "main", maker);
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(running[i].get(), cases[i].sentence) << cases[i].maker;
    }
}

TEST_F(NativePlayerTest, AHeadLaterThanFiveSecondsIsAGatewayFailure) {
    // Here the head itself is held back for 7,000 ms, so the limit runs out before there is any
    // answer to judge, unlike the slow body above.
    serve_manifest({{"manifest", manifest()}, {"delay_ms", 7000}});
    EXPECT_EQ(open(), kGatewayUnavailable);
}

TEST(NativeManifest, ComparesBothValuesByteForByte) {
    MakerSettings settings{"https://app.zelto.tv", "https://zelto.tv", "zelto-desktop"};
    // False covers both a value that cannot be read as a manifest and one that reads well but
    // differs from the settings.
    auto matches = [&](const Json& value) {
        auto manifest = read_native_manifest(value);
        return manifest && native_manifest_matches(*manifest, settings);
    };
    EXPECT_TRUE(
        matches({{"tenant", "zelto-desktop"}, {"sign_in_url", "https://zelto.tv/"}, {"x", 1}}));
    // Different capitals in the host and a spelled-out default port lead to the same site, yet
    // both are refused because the addresses are compared as text, without normalising. Unknown
    // keys, such as "x" above, do no harm.
    EXPECT_FALSE(matches({{"tenant", "zelto-desktop"}, {"sign_in_url", "https://ZELTO.tv/"}}));
    EXPECT_FALSE(matches({{"tenant", "zelto-desktop"}, {"sign_in_url", "https://zelto.tv:443/"}}));
    EXPECT_FALSE(matches({{"tenant", " zelto-desktop"}, {"sign_in_url", "https://zelto.tv/"}}));
    EXPECT_FALSE(matches({{"tenant", "zelto-desktop"}, {"sign_in_url", nullptr}}));
    // JSON that is not an object yields an empty result rather than an exception.
    EXPECT_FALSE(read_native_manifest(Json::array()).has_value());
}

}  // namespace
}  // namespace dp::service
