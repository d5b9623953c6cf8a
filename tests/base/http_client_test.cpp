/*
 * Runs the HTTP client against a fake world that serves scripted and built-in paths and keeps a
 * log of the requests it got. A test builds settings, makes a client and calls get, which gives
 * either a failure or a response whose head has arrived; drain then reads the body piece by piece
 * until its end or a failure. Many tests also look into the world's log, since an answer alone
 * does not show whether a request was sent or a connection reused. Stops and deadlines reach the
 * client as an Interrupt passed with each call, often fired from a second thread. The proxy tests
 * change process-wide state and undo it after each test.
 */
#include "base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/watch.h"
#include "support/fake_world.h"

namespace dp::base {
namespace {

using namespace std::chrono_literals;
using dp::test::FakeWorld;
using dp::test::pattern_bytes;
using Clock = std::chrono::steady_clock;

// Long enough never to fire in a test that does not wait for it.
constexpr auto kNever = 120s;

// What a body gave until reading ended. The body keeps the bytes that came before a failure, and
// last is the read that ended the loop, so it is an end or a failure and not a piece.
struct Drained {
    std::string body;
    BodyRead last;
    int pieces = 0;
    std::size_t largest = 0;
};

// Reads until the reader answers something other than a piece. The interrupt goes into every read,
// so it can fire between pieces as well as during a wait. An empty piece fails the test but does
// not end the loop.
Drained drain(BodyReader& reader, const Interrupt& interrupt = {}) {
    Drained out;
    for (;;) {
        out.last = reader.next_piece(interrupt);
        if (out.last.kind != BodyRead::Kind::piece) return out;
        EXPECT_FALSE(out.last.piece.empty());
        out.body.append(out.last.piece);
        out.largest = std::max(out.largest, out.last.piece.size());
        ++out.pieces;
    }
}

// The default read limit is kNever, so a test about something else cannot end by it. No redirect
// rule is set here; a test that wants redirects followed adds its own.
HttpClientSettings settings(std::chrono::milliseconds read = kNever) {
    HttpClientSettings s;
    s.connect_limit = 10s;
    s.read_limit = read;
    s.headers = {{"Accept", "*/*"}};
    return s;
}

// Takes the settings by value: a test can hand over its own object, keep it and change a copy for
// a second client.
HttpClient make_client(HttpClientSettings s) {
    auto client = HttpClient::create(std::move(s));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// Keeps the pairs in the order of the echo, so comparing the result checks order and repeated
// headers too. It returns copies, which lets a caller loop over the result of a temporary echo.
std::vector<std::pair<std::string, std::string>> headers_of(const Json& echo) {
    return echo.at("headers").get<std::vector<std::pair<std::string, std::string>>>();
}

// A stop signal like a recording's: empty until a sentence is set.
struct StopSignal {
    // The sender comes first and the receiver second. Destroying the StopSignal drops the sender,
    // which is a way of its own to fire an interrupt.
    std::pair<WatchSender<std::optional<std::string>>, WatchReceiver<std::optional<std::string>>>
        channel = watch_channel<std::optional<std::string>>(std::nullopt);
    // Fires once the watched value holds a sentence, or at the deadline if one is given.
    Interrupt interrupt(std::optional<Clock::time_point> deadline = std::nullopt) const {
        return Interrupt(
            channel.second, [](const std::optional<std::string>& v) { return v.has_value(); },
            deadline);
    }
    // The sentence stays in the channel, so an interrupt made after the stop fires as well.
    void stop() { channel.first.send("stopped"); }
};

// GoogleTest builds a new fixture for each test, so each starts with a world and a request log of
// its own. Clients are locals of the test body and are gone before the world is destroyed.
class HttpClientTest : public ::testing::Test {
protected:
    FakeWorld& world() { return world_; }

    // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
    // request is recorded and gives an empty object instead of touching a response that is not
    // there.
    Json echo(HttpClient& client, const std::string& url, const std::vector<HttpHeader>& h = {}) {
        auto result = client.get(url, h);
        EXPECT_TRUE(result.ok());
        if (!result.ok()) return Json::object();
        auto drained = drain(result.response());
        EXPECT_EQ(drained.last.kind, BodyRead::Kind::end);
        return Json::parse(drained.body);
    }

    FakeWorld world_;
};

// Runs the same body with and without a declared length. A chunked response has no length to
// report, so content_length is empty there, not zero.
TEST_F(HttpClientTest, StreamsTheBodyInPiecesWithStatusLengthAndAddress) {
    auto client = make_client(settings());
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        const std::string url = world().url(chunked ? "/bytes/300000?chunked" : "/bytes/300000");
        auto result = client.get(url);
        ASSERT_TRUE(result.ok());
        auto& response = result.response();
        EXPECT_EQ(response.status(), 200);
        EXPECT_EQ(response.final_url(), url);
        if (chunked) {
            EXPECT_EQ(response.content_length(), std::nullopt);
        } else {
            EXPECT_EQ(response.content_length(), 300000u);
        }
        auto drained = drain(response);
        EXPECT_EQ(drained.last.kind, BodyRead::Kind::end);
        EXPECT_EQ(drained.body, pattern_bytes(0, 300000));
        // With pieces of at most 65,536 bytes, which the next test checks, 300,000 bytes need at
        // least five.
        EXPECT_GT(drained.pieces, 1);
        // The end is answered again, not turned into a failure.
        EXPECT_EQ(response.next_piece().kind, BodyRead::Kind::end);
    }
}

// With the bound of 65,536 bytes, 8,000,000 bytes take at least 123 pieces, so a body that arrives
// faster than it is read must still be handed over in parts.
TEST_F(HttpClientTest, AFastLargeBodyArrivesWholeInBoundedPieces) {
    auto client = make_client(settings());
    constexpr std::size_t kSize = 8'000'000;
    auto result = client.get(world().url("/ts/endless?source=pattern&limit=8000000"));
    ASSERT_TRUE(result.ok());
    auto drained = drain(result.response());
    EXPECT_EQ(drained.last.kind, BodyRead::Kind::end);
    EXPECT_EQ(drained.body.size(), kSize);
    // Compares inside EXPECT_TRUE so that a mismatch does not print two strings of eight million
    // bytes; the size check above already tells a short body from a wrong one.
    EXPECT_TRUE(drained.body == pattern_bytes(0, kSize));
    EXPECT_LE(drained.largest, 65'536u);
}

// The first read must already be the end. An empty piece before it would count in pieces and fail
// the test.
TEST_F(HttpClientTest, EmptyAndBodilessResponsesEndAtOnce) {
    auto client = make_client(settings());
    for (const char* path : {"/bytes/0", "/status/204", "/status/404"}) {
        SCOPED_TRACE(path);
        auto result = client.get(world().url(path));
        ASSERT_TRUE(result.ok());
        auto drained = drain(result.response());
        EXPECT_EQ(drained.last.kind, BodyRead::Kind::end);
        EXPECT_EQ(drained.pieces, 0);
    }
}

// ok() says only that a head arrived. Error statuses such as 404 and 503 are therefore responses,
// and judging them is left to the caller.
TEST_F(HttpClientTest, ReportsAnyStatusAsTheResponse) {
    auto client = make_client(settings());
    for (long status : {200L, 204L, 206L, 299L, 300L, 304L, 404L, 500L, 503L}) {
        auto result = client.get(world().url("/status/" + std::to_string(status)));
        ASSERT_TRUE(result.ok()) << status;
        EXPECT_EQ(result.response().status(), status);
    }
}

// Compares the whole header list, so a header the client adds unasked, such as a User-Agent, fails
// the test. The order is Host, then the client's headers, then those of the single request.
TEST_F(HttpClientTest, SendsHttp11WithOnlyTheConfiguredHeaders) {
    auto client = make_client(settings());
    auto request = echo(client, world().url("/echo"), {{"Cache-Control", "no-cache"}});
    EXPECT_EQ(request.at("httpVersion"), "1.1");
    EXPECT_EQ(request.at("method"), "GET");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The world's port is part of the expected Host value, as HTTP requires for a port that is not
    // the scheme's default.
    const std::string host = world().host().address + ":" + std::to_string(world().host().https);
    EXPECT_EQ(headers_of(request),
              (Headers{{"Host", host}, {"Accept", "*/*"}, {"Cache-Control", "no-cache"}}));

    // Without an Accept of the client's own, libcurl's default is not sent either.
    HttpClientSettings bare = settings();
    bare.headers.clear();
    auto bare_client = make_client(bare);
    EXPECT_EQ(headers_of(echo(bare_client, world().url("/echo"))), (Headers{{"Host", host}}));
}

// Covers both ways a cookie could come back: across the redirect inside the first request, and in
// a second request of the same client. The rule must follow, or the first answer would be the
// redirect and not an echo.
TEST_F(HttpClientTest, KeepsNoCookies) {
    HttpClientSettings s = settings();
    s.redirect_rule = [](const std::string&, const std::vector<std::string>&) {
        return RedirectAction::follow;
    };
    auto client = make_client(s);
    for (const char* path : {"/set-cookie?then=/echo", "/echo"}) {
        for (const auto& [name, value] : headers_of(echo(client, world().url(path)))) {
            EXPECT_NE(name, "Cookie") << path;
        }
    }
}

TEST_F(HttpClientTest, AsksTheRuleAtEveryHopWithTheAddressesSoFar) {
    // The rule captures these locals by reference. They are declared before the client, so they
    // outlive it.
    std::vector<std::pair<std::string, std::vector<std::string>>> asked;
    std::size_t follow_up_to = 99;
    HttpClientSettings s = settings();
    s.redirect_rule = [&](const std::string& target, const std::vector<std::string>& earlier) {
        asked.emplace_back(target, earlier);
        // At the first hop earlier holds one address, at the second two. A limit of 99 therefore
        // follows the whole chain, while a limit of 1 follows the first hop (1 <= 1) and stops at
        // the second (2 > 1).
        return earlier.size() <= follow_up_to ? RedirectAction::follow : RedirectAction::stop;
    };
    auto client = make_client(s);
    const std::string first = world().url("/chain/2/bytes/10");
    const std::string second = world().url("/chain/1/bytes/10");
    const std::string third = world().url("/chain/0/bytes/10");

    auto followed = client.get(first);
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed.response().status(), 200);
    EXPECT_EQ(followed.response().final_url(), third);
    EXPECT_EQ(drain(followed.response()).body, pattern_bytes(0, 10));
    using Asked = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // The earlier addresses include the one first asked for and leave out the target in question.
    EXPECT_EQ(asked, (Asked{{second, {first}}, {third, {first, second}}}));

    // When the rule stops, the redirect response itself is the answer.
    asked.clear();
    follow_up_to = 1;
    auto stopped = client.get(first);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped.response().status(), 302);
    // The address is that of the redirect response itself, not of the target the rule turned down.
    EXPECT_EQ(stopped.response().final_url(), second);
    EXPECT_EQ(asked.size(), 2u);
    // The one request in the log comes from the first get; the stopped one added none.
    EXPECT_TRUE(world().requests("/chain/0/").size() == 1);
}

TEST_F(HttpClientTest, WithoutARuleRedirectsAreNotFollowed) {
    auto client = make_client(settings());
    auto result = client.get(world().url("/chain/1/bytes/10"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response().status(), 302);
    EXPECT_TRUE(world().requests("/chain/0/").empty());
}

// In the followed cases the status is that of /bytes/1, so 200 proves the hop. The cases with 300,
// 304 and 200 carry a target too, yet the rule must not even be asked.
TEST_F(HttpClientTest, OnlyRedirectStatusesWithATargetAreRedirects) {
    int asked = 0;
    HttpClientSettings s = settings();
    s.redirect_rule = [&](const std::string&, const std::vector<std::string>&) {
        ++asked;
        return RedirectAction::follow;
    };
    auto client = make_client(s);
    struct Case {
        std::string path;
        long status;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"/redirect?code=301&to=/bytes/1", 200, true},
        {"/redirect?code=302&to=/bytes/1", 200, true},
        {"/redirect?code=303&to=/bytes/1", 200, true},
        {"/redirect?code=307&to=/bytes/1", 200, true},
        {"/redirect?code=308&to=/bytes/1", 200, true},
        {"/redirect?code=300&to=/bytes/1", 300, false},
        {"/redirect?code=304&to=/bytes/1", 304, false},
        {"/redirect?code=200&to=/bytes/1", 200, false},
        {"/status/302", 302, false},  // no Location
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The rule's counter runs across requests, so it starts again for each case.
        asked = 0;
        auto result = client.get(world().url(c.path));
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.response().status(), c.status);
        EXPECT_EQ(asked, c.followed ? 1 : 0);
    }
}

// The target is made absolute before the rule sees it. From /dir/a, "b?x=1" becomes /dir/b?x=1;
// the second target is already absolute and points to host 1 of the world.
TEST_F(HttpClientTest, RedirectTargetsResolveAgainstTheCurrentAddress) {
    std::vector<std::string> targets;
    HttpClientSettings s = settings();
    s.redirect_rule = [&](const std::string& target, const std::vector<std::string>&) {
        targets.push_back(target);
        return RedirectAction::follow;
    };
    auto client = make_client(s);
    // Relative to the directory of the current address, then to another host.
    world().script("/dir/a",
                   Json::array({{{"status", 302}, {"headers", {{"Location", "b?x=1"}}}}}));
    world().script(
        "/dir/b",
        Json::array({{{"status", 307}, {"headers", {{"Location", "{https:1}/bytes/3"}}}}}));
    auto result = client.get(world().url("/dir/a"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response().status(), 200);
    EXPECT_EQ(targets,
              (std::vector<std::string>{world().url("/dir/b?x=1"), world().url("/bytes/3", 1)}));
    EXPECT_EQ(result.response().final_url(), world().url("/bytes/3", 1));
}

// The rule here agrees to every hop, so the refusal must come from https_only itself. A refused
// redirect is a failure and does not fall back to the 302 as the answer.
TEST_F(HttpClientTest, HttpsOnlyRefusesPlainAddressesFirstOrRedirected) {
    HttpClientSettings s = settings();
    s.https_only = true;
    s.redirect_rule = [](const std::string&, const std::vector<std::string>&) {
        return RedirectAction::follow;
    };
    auto client = make_client(s);
    auto first = client.get(world().http_url("/bytes/1"));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.failure(), HttpFailure::no_head);

    auto redirected = client.get(world().url("/redirect?to=" + world().http_url("/bytes/1")));
    ASSERT_FALSE(redirected.ok());
    EXPECT_EQ(redirected.failure(), HttpFailure::no_head);
    // The failure alone would not show that nothing was sent; the empty log does.
    EXPECT_TRUE(world().requests("/bytes/1").empty());
}

// Returns a port on which nothing listens. The socket is bound but never listens, and closing it
// gives the port back, so a connection to it is refused.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname then reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A caller cannot tell these causes apart: each gives no_head, from a bad address to a server that
// never answers. The short limits bound the cases that hang, which would otherwise wait for 10 or
// 120 seconds.
TEST_F(HttpClientTest, EveryWayOfGettingNoHeadIsNoHead) {
    HttpClientSettings s = settings(500ms);
    s.connect_limit = 500ms;
    auto client = make_client(s);
    const auto& host = world().host();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"certificate of an unknown authority", world().untrusted_url("/bytes/1")},
        {"TLS handshake never answered", world().silent_url("/bytes/1")},
        {"connection refused", "https://127.0.0.2:" + std::to_string(closed_port()) + "/bytes/1"},
        {"TLS spoken to a plain server",
         "https://" + host.address + ":" + std::to_string(host.http) + "/bytes/1"},
        {"head never sent", world().url("/silent")},
        {"unknown scheme", "ftp://127.0.0.2/x"},
        {"not an address", "no address at all"},
    };
    for (const auto& [what, url] : cases) {
        SCOPED_TRACE(what);
        auto result = client.get(url);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure(), HttpFailure::no_head);
    }
}

TEST_F(HttpClientTest, TheHeadMustArriveWithinTheReadLimit) {
    auto client = make_client(settings(400ms));
    const auto start = Clock::now();
    auto result = client.get(world().url("/silent"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure(), HttpFailure::no_head);
    // A refused connection gives no_head as well, so the time shows that the limit ended the wait
    // and not an earlier error.
    EXPECT_GE(Clock::now() - start, 400ms);

    // A head that is slow but within the limit is fine.
    world().script("/slow", Json::array({{{"status", 200}, {"delay_ms", 100}, {"body", "ok"}}}));
    auto slow = client.get(world().url("/slow"));
    ASSERT_TRUE(slow.ok());
    EXPECT_EQ(drain(slow.response()).body, "ok");
}

// The head arrives in every case, so get succeeds and the fault shows only while reading. Silence
// gives read_stalled and a broken connection read_failed.
TEST_F(HttpClientTest, BodyThatStopsOrBreaksOffFails) {
    auto client = make_client(settings(400ms));
    struct Case {
        std::string path;
        HttpFailure failure;
    };
    // Each fault runs with and without a declared length. Without one, a connection that closes
    // early must still not pass for the end of the body.
    const std::vector<Case> cases = {
        {"/stall?bytes=1000&length=100000", HttpFailure::read_stalled},
        {"/stall?bytes=1000", HttpFailure::read_stalled},
        {"/cut?bytes=1000&length=100000", HttpFailure::read_failed},
        {"/cut?bytes=1000", HttpFailure::read_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = client.get(world().url(c.path));
        ASSERT_TRUE(result.ok());
        auto drained = drain(result.response());
        // The bytes that came before the fault are still delivered, ahead of the failure.
        EXPECT_EQ(drained.body, pattern_bytes(0, 1000));
        ASSERT_EQ(drained.last.kind, BodyRead::Kind::failed);
        EXPECT_EQ(drained.last.failure, c.failure);
        // The failure is answered again.
        auto again = result.response().next_piece();
        EXPECT_EQ(again.kind, BodyRead::Kind::failed);
        EXPECT_EQ(again.failure, c.failure);
    }
}

// The body takes about 4 seconds against a limit of 1.5. A limit on the whole body would cut it
// near 150,000 bytes.
TEST_F(HttpClientTest, TheReadLimitAppliesToEachPieceNotToTheWholeBody) {
    // The limit leaves room for a loaded machine; the body still takes far longer in all.
    auto client = make_client(settings(1500ms));
    // 400,000 bytes at 100,000 bytes a second take longer than the limit, in small pieces.
    auto result = client.get(world().url("/ts/endless?source=pattern&rate=100000&limit=400000"));
    ASSERT_TRUE(result.ok());
    auto drained = drain(result.response());
    EXPECT_EQ(drained.last.kind, BodyRead::Kind::end);
    EXPECT_TRUE(drained.body == pattern_bytes(0, 400000));
}

// The read limit is kNever here, so only the total limit can end these requests. It gives no_head
// before the head and read_stalled in the body, even though bytes are still flowing.
TEST_F(HttpClientTest, TheTotalLimitBoundsHeadAndBody) {
    HttpClientSettings s = settings();
    s.total_limit = 2s;  // long enough for a head even on a loaded machine
    auto client = make_client(s);
    auto silent = client.get(world().url("/silent"));
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.failure(), HttpFailure::no_head);

    // Each request has its own 2 seconds: the silent one has used up its share, yet this one still
    // gets its head.
    auto endless = client.get(world().url("/ts/endless?source=pattern&rate=100000"));
    ASSERT_TRUE(endless.ok());
    auto drained = drain(endless.response());
    ASSERT_EQ(drained.last.kind, BodyRead::Kind::failed);
    EXPECT_EQ(drained.last.failure, HttpFailure::read_stalled);
    EXPECT_FALSE(drained.body.empty());
}

// The stop is sent only after the world has seen the request, so it reaches a client that is
// waiting for the head and not one that has yet to connect.
TEST_F(HttpClientTest, AStopEndsAWaitForTheHeadAtOnceAndDropsTheConnection) {
    auto client = make_client(settings(kNever));
    StopSignal signal;
    std::thread stopper([&] {
        world().wait_requests("/silent");
        signal.stop();
    });
    auto result = client.get(world().url("/silent"), {}, signal.interrupt());
    // Joined before the first ASSERT, which may leave the function: destroying a thread that is
    // still joinable ends the whole process.
    stopper.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure(), HttpFailure::interrupted);
    EXPECT_EQ(world().wait_requests("/silent", 1, true).size(), 1u);
}

TEST_F(HttpClientTest, AStopEndsAStalledBodyAtOnceAndDropsTheConnection) {
    auto client = make_client(settings(kNever));
    StopSignal signal;
    auto result = client.get(world().url("/stall?bytes=500"), {}, signal.interrupt());
    ASSERT_TRUE(result.ok());
    // One piece is read first, so the stop meets a body that has already begun.
    auto first = result.response().next_piece(signal.interrupt());
    ASSERT_EQ(first.kind, BodyRead::Kind::piece);
    // The stop may come before the drain or during its wait; both orders must end in the same
    // failure.
    std::thread stopper([&] { signal.stop(); });
    Drained drained = drain(result.response(), signal.interrupt());
    stopper.join();
    ASSERT_EQ(drained.last.kind, BodyRead::Kind::failed);
    EXPECT_EQ(drained.last.failure, HttpFailure::interrupted);
    EXPECT_EQ(world().wait_requests("/stall", 1, true).size(), 1u);
}

// The queries after /silent and /bytes/1 only tell the requests of the steps apart in the log.
TEST_F(HttpClientTest, InterruptsFireOnDeadlinesOnClosedSignalsAndBeforeAnyRequest) {
    auto client = make_client(settings(kNever));
    {
        SCOPED_TRACE("deadline while waiting for the head");
        auto result =
            client.get(world().url("/silent?deadline"), {}, Interrupt(Clock::now() + 300ms));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure(), HttpFailure::interrupted);
    }
    {
        SCOPED_TRACE("deadline while the body flows");
        // This get has no interrupt. The deadline comes with the reads alone, and it must end a
        // body that never pauses, not just a wait.
        auto result = client.get(world().url("/ts/endless?source=pattern&rate=100000"));
        ASSERT_TRUE(result.ok());
        auto drained = drain(result.response(), Interrupt(Clock::now() + 300ms));
        ASSERT_EQ(drained.last.kind, BodyRead::Kind::failed);
        EXPECT_EQ(drained.last.failure, HttpFailure::interrupted);
    }
    {
        SCOPED_TRACE("sender dropped while waiting");
        // Held by pointer so that the signal can be destroyed while the request is still running.
        // The interrupt made from it is used beyond that moment.
        auto signal = std::make_unique<StopSignal>();
        Interrupt interrupt = signal->interrupt();
        std::thread dropper([&] {
            world().wait_requests("/silent?dropped");
            // No sentence is ever sent here: losing the sender must count as a stop, or the
            // request would wait for something that can no longer come.
            signal.reset();
        });
        auto result = client.get(world().url("/silent?dropped"), {}, interrupt);
        dropper.join();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure(), HttpFailure::interrupted);
    }
    {
        SCOPED_TRACE("stop set before the request");
        StopSignal signal;
        signal.stop();
        auto result = client.get(world().url("/bytes/1?early"), {}, signal.interrupt());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure(), HttpFailure::interrupted);
        // A stop that is already set must be seen before anything is sent.
        EXPECT_TRUE(world().requests("/bytes/1?early").empty());
    }
}

// Compares the connection that the world noted for each request. The drain matters: a connection
// can be used again only once its response has been read to the end.
TEST_F(HttpClientTest, ReusesTheConnectionOfABodyReadToItsEnd) {
    auto client = make_client(settings());
    auto read = [&](const std::string& path) {
        auto result = client.get(world().url(path));
        ASSERT_TRUE(result.ok());
        drain(result.response());
    };
    read("/bytes/100?one");
    read("/bytes/100?two");
    const auto one = world().requests("/bytes/100?one").at(0);
    const auto two = world().requests("/bytes/100?two").at(0);
    EXPECT_EQ(one.at("connection"), two.at("connection"));

    // A response dropped before its end takes its connection with it.
    {
        // Nothing of this body is read, and the response is destroyed at the end of the block. Its
        // remaining bytes would stand before the next answer if the connection were kept.
        auto dropped = client.get(world().url("/bytes/1000000?dropped"));
        ASSERT_TRUE(dropped.ok());
    }
    read("/bytes/100?three");
    const auto dropped = world().wait_requests("/bytes/1000000?dropped", 1, true).at(0);
    EXPECT_NE(world().requests("/bytes/100?three").at(0).at("connection"),
              dropped.at("connection"));
}

// Host 0 serves as the proxy and host 1 as the target. The hook and the environment belong to the
// whole process, so TearDown, which also runs after a failed ASSERT, clears them before the next
// test.
class ProxyTest : public HttpClientTest {
protected:
    void TearDown() override {
        // The hooks capture locals of a test by reference and must not stay set once another test
        // runs.
        set_proxy_resolver(nullptr);
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
    }
    std::string proxy_url() const {
        const auto& host = world_.host(0);
        return "http://" + host.address + ":" + std::to_string(host.proxy);
    }
    // A tunnel is logged under the host and port of its target, as a CONNECT request names them,
    // so this is the key to look it up by.
    std::string target_authority() const {
        const auto& host = world_.host(1);
        return host.address + ":" + std::to_string(host.https);
    }
};

TEST_F(ProxyTest, TheHookChoosesTheProxyForEachAddress) {
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    std::vector<std::string> asked;
    set_proxy_resolver([&](const std::string& url, const Interrupt&) -> std::optional<std::string> {
        asked.push_back(url);
        return proxy_url();
    });
    auto client = make_client(settings());
    const std::string url = world().url("/bytes/5?via-hook", 1);
    auto result = client.get(url);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(drain(result.response()).body, pattern_bytes(0, 5));
    // The hook is asked once, with the full address and not just its host.
    EXPECT_EQ(asked, std::vector<std::string>{url});
    auto tunnels = world().requests(target_authority());
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].at("scheme"), "proxy");
    EXPECT_EQ(tunnels[0].at("method"), "CONNECT");
}

// The log counts tunnels over all the steps: one from the environment, two after the hook without
// an opinion, and still two after the direct request.
TEST_F(ProxyTest, TheEnvironmentIsHonouredUnlessTheHookSaysDirect) {
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ::setenv("https_proxy", proxy_url().c_str(), 1);
    // Each step has a client of its own, so no tunnel of an earlier step is reused.
    {
        auto client = make_client(settings());
        auto result = client.get(world().url("/bytes/5?env", 1));
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(world().requests(target_authority()).size(), 1u);
    }
    // The hook has no opinion: the environment still applies.
    set_proxy_resolver(
        [](const std::string&, const Interrupt&) { return std::optional<std::string>(); });
    {
        auto client = make_client(settings());
        auto result = client.get(world().url("/bytes/5?no-opinion", 1));
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(world().requests(target_authority()).size(), 2u);
    }
    // A proxy that does not exist in the environment is bypassed when the hook says direct.
    ::setenv("https_proxy", ("http://127.0.0.2:" + std::to_string(closed_port())).c_str(), 1);
    set_proxy_resolver([](const std::string&, const Interrupt&) {
        return std::optional<std::string>("direct://");
    });
    auto client = make_client(settings());
    auto direct = client.get(world().url("/bytes/5?direct", 1));
    // The proxy in the environment now points at a closed port, so going through it would have
    // failed.
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct.response().status(), 200);
    EXPECT_EQ(world().requests(target_authority()).size(), 2u);
}

TEST_F(ProxyTest, AStopWhileTheHookWaitsDropsTheRequest) {
    // A hook that waits until its request's interrupt fires, as a slow desktop lookup may.
    std::mutex mutex;
    // Serves two waits with different conditions, the stopper's for asked and the hook's for the
    // interrupt, hence notify_all throughout.
    std::condition_variable changed;
    bool asked = false;
    set_proxy_resolver(
        [&](const std::string&, const Interrupt& interrupt) -> std::optional<std::string> {
            // Subscribed before the mutex is taken, because the callback locks it too. The handle
            // is declared ahead of the lock, so the mutex is free again when the subscription
            // ends.
            auto wake = interrupt.subscribe([&] {
                // Without this lock the wake-up could fall between the hook's check of fired() and
                // its sleep, and be lost.
                std::lock_guard lock(mutex);
                changed.notify_all();
            });
            std::unique_lock lock(mutex);
            asked = true;
            changed.notify_all();
            changed.wait_for(lock, kNever, [&] { return interrupt.fired(); });
            // Returns no opinion, as an uninterrupted hook may, so the client itself must notice
            // the stop and not go on to connect.
            return std::nullopt;
        });
    auto client = make_client(settings(kNever));
    StopSignal signal;
    std::thread stopper([&] {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return asked; });
        }
        // Sent after the block has released the mutex: if the stop runs the hook's callback on
        // this thread, holding it would deadlock.
        signal.stop();
    });
    auto result = client.get(world().url("/bytes/5?stopped-in-hook", 1), {}, signal.interrupt());
    stopper.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure(), HttpFailure::interrupted);
    EXPECT_TRUE(world().requests("/bytes/5?stopped-in-hook").empty());
}

}  // namespace
}  // namespace dp::base
