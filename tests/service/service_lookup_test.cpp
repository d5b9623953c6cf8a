#include "service/service_lookup.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>

#include "recorder/library.h"
#include "recorder/recorder_fixture.h"
#include "recorder/start_recording.h"
#include "service/service_texts.h"
#include "support/fake_world.h"

namespace dp::service {
namespace {

using base::Json;
using base::to_compact;

constexpr const char* kService = "https://tv.example.com";
constexpr const char* kHost = "tv.example.com";
constexpr const char* kDirectory = "/api/desktop/services/";

// The maker's directory is host 0 of the world; the panels the records name are made up, or
// host 1 where a test records from one.
class ServiceLookupTest : public recorder::test::RecorderFixture {
protected:
    MakerSettings settings() const { return {world_.origin(0), world_.origin(1), "zelto-desktop"}; }

    Json record(const std::string& host = kHost) const {
        return {{"custom_domain", host},
                {"brand_name", "Example TV"},
                {"logo_url", "https://cdn.example.com/logo.png"},
                {"accent_color", "#0af"},
                {"panel_origin", world_.origin(1)},
                {"support", {{"email", "help@example.com"}, {"hours", nullptr}}}};
    }

    // The directory's answer for `host`: world.serve's response plus record, pad_to, hold...
    void answer(const std::string& host, Json response) {
        response["op"] = "maker_service";
        response["host"] = host;
        world_.call(std::move(response));
    }

    // "record " and the answer, or the sentence.
    static std::string lookup(Service& service, const std::string& origin,
                              const MakerSettings& settings) {
        auto found = desktop_service(service, origin, settings);
        return found.ok() ? "record " + to_compact(*found) : found.error();
    }
    std::string lookup(const std::string& origin) { return lookup(service_, origin, settings()); }

    ServiceState state() {
        auto guard = service_.lock_state();
        if (!guard.ok()) throw std::runtime_error("service state failed");
        return **guard;
    }

    void set_connected(const std::string& tenant, std::optional<std::string> panel) {
        auto guard = service_.lock_state();
        (*guard)->tenant_origin = tenant;
        (*guard)->connected_panel_origin = std::move(panel);
    }

    static void mark_failed(Service& service) {
        try {
            auto guard = service.lock_state();
            throw std::runtime_error("a holder ends abnormally");
        } catch (const std::runtime_error&) {
        }
    }

    std::string start_recording() {
        recorder::StartRequest request;
        request.url = world_.url("/ts/endless", 1);
        request.channel = "Sports";
        request.program = "Match";
        request.format = "ts";
        request.maxConnections = 1;
        auto started = recorder::start_recording_checked(service_, recorder_, request);
        return started.ok() ? "started" : started.error();
    }

    dp::test::FakeWorld world_;
    Service service_;
};

TEST_F(ServiceLookupTest, AnAcceptedRecordIsAnsweredAsSentAndItsPanelRemembered) {
    answer(kHost, {{"record", record()}});
    EXPECT_EQ(lookup(kService), "record " + to_compact(record()));
    auto s = state();
    EXPECT_EQ(s.tenant_origin, kService);
    EXPECT_EQ(s.connected_panel_origin, world_.origin(1));
    EXPECT_EQ(s.lookup_generation, 1u);

    auto seen = world_.requests(kDirectory);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], std::string(kDirectory) + kHost);
    EXPECT_EQ(seen[0]["method"], "GET");
    std::set<std::string> headers;
    for (const auto& h : seen[0]["headers"]) {
        headers.insert(h[0].get<std::string>() + ": " + h[1].get<std::string>());
    }
    const std::string host_header =
        "Host: " + world_.host(0).address + ":" + std::to_string(world_.host(0).https);
    EXPECT_EQ(headers, (std::set<std::string>{host_header, "Accept: application/json",
                                              "Cache-Control: no-cache"}));
}

TEST_F(ServiceLookupTest, PortAndLetterCaseOfTheOriginNeverReachTheDirectoryAddress) {
    answer(kHost, {{"record", record()}});
    for (const char* origin :
         {"https://tv.example.com:8443", "HTTPS://TV.Example.COM/", "https://tv.example.com:443"}) {
        EXPECT_EQ(lookup(origin), "record " + to_compact(record())) << origin;
        EXPECT_EQ(state().tenant_origin, origin);
    }
    for (const auto& request : world_.requests(kDirectory)) {
        EXPECT_EQ(request["path"], std::string(kDirectory) + kHost);
    }

    // The core leaves the panel-on-another-host condition to the page.
    auto same_host = record();
    same_host["panel_origin"] = "https://TV.example.com:443/";
    answer(kHost, {{"record", same_host}});
    EXPECT_EQ(lookup(kService), "record " + to_compact(same_host));
    EXPECT_EQ(state().connected_panel_origin, "https://tv.example.com");
}

TEST_F(ServiceLookupTest, EveryFailureHasItsSentenceAndDisconnectsTheService) {
    auto with = [&](const char* key, Json value) {
        auto r = record();
        if (value.is_discarded()) {
            r.erase(key);
        } else {
            r[key] = std::move(value);
        }
        return r;
    };
    const Json missing(Json::value_t::discarded);
    const std::string accepted = "record";
    struct Case {
        const char* name;
        Json response;
        std::string sentence;
    };
    const Case cases[] = {
        {"redirect not followed",
         {{"status", 301},
          {"headers", {{"Location", std::string(kDirectory) + "other.example"}}},
          {"record", record()}},
         kDirectoryRefused},
        {"no content", {{"status", 204}}, kDirectoryRefused},
        {"created", {{"status", 201}, {"record", record()}}, kDirectoryRefused},
        {"server error", {{"status", 500}, {"record", record()}}, kDirectoryRefused},
        {"exactly 65,536 bytes", {{"record", record()}, {"pad_to", 65536}}, accepted},
        {"65,537 bytes", {{"record", record()}, {"pad_to", 65537}}, kDirectoryFormat},
        {"65,537 bytes in chunks",
         {{"record", record()}, {"pad_to", 65537}, {"chunked", true}},
         kDirectoryFormat},
        {"not JSON", {{"body", "<html>busy</html>"}}, kDirectoryFormat},
        {"two JSON values", {{"body", to_compact(record()) + " {}"}}, kDirectoryFormat},
        {"invalid UTF-8",
         {{"body", Json::array({"{\"brand_name\":\"", Json::object({{"hex", "ff"}}), "\"}"})}},
         kDirectoryFormat},
        {"nested too deep",
         {{"body", Json::array({Json::object({{"repeat", "["}, {"count", 600}}),
                                Json::object({{"repeat", "]"}, {"count", 600}})})}},
         kDirectoryFormat},
        {"body cut short",
         {{"record", record()}, {"cut", true}, {"headers", {{"Content-Length", "5000"}}}},
         kDirectoryIncomplete},
        {"not an object", {{"body", "[1,2]"}}, kDirectoryNoPanel},
        {"no panel", {{"record", with("panel_origin", missing)}}, kDirectoryNoPanel},
        {"panel not text", {{"record", with("panel_origin", 443)}}, kDirectoryNoPanel},
        {"panel with a path",
         {{"record", with("panel_origin", "https://panel.example/api")}},
         kOriginNotBare},
        {"panel over http",
         {{"record", with("panel_origin", "http://panel.example")}},
         kOriginNotBare},
        {"panel not a URL", {{"record", with("panel_origin", "panel.example")}}, kOriginUnparsable},
        {"domain in other case",
         {{"record", with("custom_domain", "TV.example.com")}},
         kDirectoryRecordMismatch},
        {"domain with trailing dot",
         {{"record", with("custom_domain", "tv.example.com.")}},
         kDirectoryRecordMismatch},
        {"domain with port",
         {{"record", with("custom_domain", "tv.example.com:443")}},
         kDirectoryRecordMismatch},
        {"no domain", {{"record", with("custom_domain", missing)}}, kDirectoryRecordMismatch},
        {"brand of white space",
         {{"record", with("brand_name", " \t\u00a0\u3000\u2028 ")}},
         kDirectoryRecordMismatch},
        {"brand not text", {{"record", with("brand_name", 7)}}, kDirectoryRecordMismatch},
        {"no brand", {{"record", with("brand_name", missing)}}, kDirectoryRecordMismatch},
        {"brand padded", {{"record", with("brand_name", "\u00a0 TV ")}}, accepted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_connected(kService, "https://panel.example");
        answer(kHost, c.response);
        auto got = lookup(kService);
        if (c.sentence == accepted) {
            EXPECT_EQ(got.rfind("record {", 0), 0u) << got;
            EXPECT_EQ(state().connected_panel_origin, world_.origin(1));
        } else {
            EXPECT_EQ(got, c.sentence);
            EXPECT_EQ(state().connected_panel_origin, std::nullopt);
        }
    }
    EXPECT_TRUE(world_.requests(std::string(kDirectory) + "other.example").empty());
    EXPECT_EQ(state().lookup_generation, std::size(cases));
}

TEST_F(ServiceLookupTest, TheOriginsAreCheckedBeforeAnythingIsFetched) {
    struct Case {
        std::string origin;
        std::string maker;
        std::string sentence;
    };
    const Case cases[] = {
        {"tv.example.com", world_.origin(0), kOriginUnparsable},
        {"https://user@tv.example.com", world_.origin(0), kOriginNotBare},
        {"https://tv.example.com/?", world_.origin(0), kOriginNotBare},
        {"https://tv.example.com#", world_.origin(0), kOriginNotBare},
        {"https://tv.example.com/live", world_.origin(0), kOriginNotBare},
        {kService, "http://" + world_.host(0).address, kOriginNotBare},
        {kService, world_.origin(0) + "/api", kOriginNotBare},
        {kService, "app.zelto", kOriginUnparsable},
    };
    std::uint64_t generation = 0;
    for (const auto& c : cases) {
        set_connected(kService, "https://panel.example");
        auto maker = settings();
        maker.app_origin = c.maker;
        EXPECT_EQ(lookup(service_, c.origin, maker), c.sentence) << c.origin << " " << c.maker;
        auto s = state();
        EXPECT_EQ(s.lookup_generation, ++generation);
        EXPECT_EQ(s.tenant_origin, c.origin);
        EXPECT_EQ(s.connected_panel_origin, std::nullopt);
    }
    EXPECT_TRUE(world_.requests(kDirectory).empty());
}

// Each of these takes the whole time limit, so they run side by side.
TEST_F(ServiceLookupTest, FourSecondsCoverConnectionHeadAndWholeBody) {
    answer("slow-head.example", {{"record", record("slow-head.example")}, {"delay_ms", 6000}});
    answer("stalled.example", {{"record", record("stalled.example")},
                               {"stall", true},
                               {"headers", {{"Content-Length", "9999"}}}});
    // Each piece comes well within a second; only a limit on the whole body ends it.
    answer("trickle.example", {{"record", record("trickle.example")},
                               {"pad_to", 2000},
                               {"trickle_ms", 600},
                               {"pieces", 10}});
    struct Case {
        std::string origin;
        std::string maker;
        std::string sentence;
    };
    const Case cases[] = {
        {"https://slow-head.example", world_.origin(0), kDirectoryTransport},
        {"https://stalled.example", world_.origin(0), kDirectoryIncomplete},
        {"https://trickle.example", world_.origin(0), kDirectoryIncomplete},
        {kService, world_.silent_url(""), kDirectoryTransport},
        {kService, world_.untrusted_url(""), kDirectoryTransport},
        {kService, "https://127.0.0.1:1", kDirectoryTransport},
    };
    std::vector<std::future<std::string>> running;
    std::vector<std::unique_ptr<Service>> services;
    for (const auto& c : cases) {
        auto maker = settings();
        maker.app_origin = c.maker;
        services.push_back(std::make_unique<Service>());
        running.push_back(
            std::async(std::launch::async, [&service = *services.back(), origin = c.origin, maker] {
                return lookup(service, origin, maker);
            }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(running[i].get(), cases[i].sentence) << cases[i].origin;
    }
}

TEST_F(ServiceLookupTest, OnlyTheLookupBegunLastDecidesTheConnectedPanel) {
    auto a = record("a.example");
    a["panel_origin"] = "https://panel-a.example";
    auto b = record("b.example");
    b["panel_origin"] = "https://panel-b.example";
    answer("a.example", {{"record", a}, {"hold", "a"}});
    answer("b.example", {{"record", b}});

    auto first = std::async(std::launch::async, [&] { return lookup("https://a.example"); });
    world_.wait_requests(std::string(kDirectory) + "a.example");
    EXPECT_EQ(lookup("https://b.example"), "record " + to_compact(b));
    world_.call({{"op", "maker_go"}, {"name", "a"}});
    EXPECT_EQ(first.get(), kTenantChanged);
    EXPECT_EQ(state().connected_panel_origin, "https://panel-b.example");
    EXPECT_EQ(state().tenant_origin, "https://b.example");

    // The same origin twice: the earlier still yields, and a later failure wins over it.
    answer("a.example", {{"record", a}, {"hold", "a2"}});
    auto earlier = std::async(std::launch::async, [&] { return lookup("https://a.example"); });
    world_.wait_requests(std::string(kDirectory) + "a.example", 2);
    answer("a.example", {{"status", 503}});
    EXPECT_EQ(lookup("https://a.example"), kDirectoryRefused);
    world_.call({{"op", "maker_go"}, {"name", "a2"}});
    EXPECT_EQ(earlier.get(), kTenantChanged);
    EXPECT_EQ(state().connected_panel_origin, std::nullopt);
    EXPECT_EQ(state().lookup_generation, 4u);
}

TEST_F(ServiceLookupTest, OfManyLookupsAtOnceTheLastBegunConnectsAndEachAnswersOnlyItsOwn) {
    constexpr int kLookups = 12;
    std::vector<Json> records;
    for (int i = 0; i < kLookups; ++i) {
        const std::string host = "s" + std::to_string(i) + ".example";
        auto r = record(host);
        r["panel_origin"] = "https://panel-" + std::to_string(i) + ".example";
        answer(host, {{"record", r}});
        records.push_back(std::move(r));
    }
    std::vector<std::future<std::string>> running;
    for (int i = 0; i < kLookups; ++i) {
        running.push_back(std::async(std::launch::async, [this, i] {
            return lookup("https://s" + std::to_string(i) + ".example");
        }));
    }
    std::vector<std::string> answers;
    for (auto& r : running) answers.push_back(r.get());

    // Whichever began last was never overtaken, so it holds the service at the end.
    const ServiceState s = state();
    EXPECT_EQ(s.lookup_generation, static_cast<std::uint64_t>(kLookups));
    int connected = -1;
    for (int i = 0; i < kLookups; ++i) {
        const bool own = answers[i] == "record " + to_compact(records[i]);
        EXPECT_TRUE(own || answers[i] == kTenantChanged) << i << ": " << answers[i];
        if (s.tenant_origin == "https://s" + std::to_string(i) + ".example") connected = i;
    }
    ASSERT_NE(connected, -1) << s.tenant_origin;
    EXPECT_EQ(answers[connected], "record " + to_compact(records[connected]));
    EXPECT_EQ(s.connected_panel_origin, records[connected]["panel_origin"]);
}

TEST_F(ServiceLookupTest, AnotherOriginTextDisconnectsAtOnceTheSameTextOnlyAtItsEnd) {
    answer(kHost, {{"record", record()}, {"hold", "same"}});
    set_connected(kService, "https://panel.example");
    auto same = std::async(std::launch::async, [&] { return lookup(kService); });
    world_.wait_requests(kDirectory);
    EXPECT_EQ(state().connected_panel_origin, "https://panel.example");
    world_.call({{"op", "maker_go"}, {"name", "same"}});
    EXPECT_EQ(same.get().rfind("record", 0), 0u);

    // Upper case names the same service, but it is another text.
    answer(kHost, {{"record", record()}, {"hold", "other"}});
    auto other = std::async(std::launch::async, [&] { return lookup("HTTPS://TV.EXAMPLE.COM"); });
    world_.wait_requests(kDirectory, 2);
    EXPECT_EQ(state().connected_panel_origin, std::nullopt);
    EXPECT_EQ(state().tenant_origin, "HTTPS://TV.EXAMPLE.COM");
    EXPECT_EQ(start_recording(), recorder::kStreamNotAllowed);
    world_.call({{"op", "maker_go"}, {"name", "other"}});
    EXPECT_EQ(other.get().rfind("record", 0), 0u);
    EXPECT_EQ(state().connected_panel_origin, world_.origin(1));
}

TEST_F(ServiceLookupTest, AFailedLookupOfTheConnectedServiceStopsRecordingsUntilOneSucceeds) {
    answer(kHost, {{"record", record()}});
    ASSERT_EQ(lookup(kService).rfind("record", 0), 0u);
    // Past the origin check: the next check wants a recording folder.
    EXPECT_EQ(start_recording(), recorder::kChooseFolderFirst);

    answer(kHost, {{"status", 502}});
    EXPECT_EQ(lookup(kService), kDirectoryRefused);
    EXPECT_EQ(start_recording(), recorder::kStreamNotAllowed);

    answer(kHost, {{"record", record()}});
    ASSERT_EQ(lookup(kService).rfind("record", 0), 0u);
    EXPECT_EQ(start_recording(), recorder::kChooseFolderFirst);
}

TEST_F(ServiceLookupTest, AFailedServiceMutexRefusesAtEitherEndAndChangesNothing) {
    answer(kHost, {{"record", record()}});
    Service broken;
    mark_failed(broken);
    EXPECT_EQ(lookup(broken, kService, settings()), kServiceStateFailed);
    EXPECT_TRUE(world_.requests(kDirectory).empty());

    // Marked while the request is out.
    answer(kHost, {{"record", record()}, {"hold", "h"}});
    set_connected(kService, "https://panel.example");
    auto running = std::async(std::launch::async, [&] { return lookup(kService); });
    world_.wait_requests(kDirectory);
    mark_failed(service_);
    world_.call({{"op", "maker_go"}, {"name", "h"}});
    EXPECT_EQ(running.get(), kServiceStateFailed);
    EXPECT_FALSE(service_.lock_state().ok());
}

TEST(ServiceRecord, MatchesOnlyTheExactHostAndAVisibleBrand) {
    const Json good = {{"custom_domain", "tv.example.com"}, {"brand_name", "TV"}};
    EXPECT_TRUE(service_record_matches(good, "tv.example.com"));
    EXPECT_TRUE(service_record_matches({{"custom_domain", "[::1]"}, {"brand_name", "x"}}, "[::1]"));
    EXPECT_FALSE(service_record_matches(good, "tv.example.com."));
    EXPECT_FALSE(service_record_matches(good, "TV.example.com"));
    EXPECT_FALSE(service_record_matches(Json::array({good}), "tv.example.com"));
    EXPECT_FALSE(service_record_matches(Json("tv.example.com"), "tv.example.com"));
    EXPECT_FALSE(service_record_matches(
        {{"custom_domain", "tv.example.com"}, {"brand_name", "\u2003\u00a0\u0085"}},
        "tv.example.com"));
}

}  // namespace
}  // namespace dp::service
