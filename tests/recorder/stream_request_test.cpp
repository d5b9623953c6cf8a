/*
 * Tests how a recording gets its bytes: building the HTTP client, opening the stream under the
 * redirect rule, and copying the body into a writer. A typical test makes a client, opens an
 * address on the fixture's local server, passes the opened stream to copy_stream_body() and
 * compares the file with the pattern the server sent. Opening and copying can end in three ways,
 * which the tests keep apart: success, failure with a sentence for the user, and interruption by a
 * stop or a deadline. The CopyBody tests use FakeBody in place of the network, so that the size of
 * each incoming piece is exact.
 */
#include "recorder/transfer/stream_request.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "recorder/recorder.h"
#include "support/fake_world.h"
#include "temp_folder.h"

namespace dp::recorder {
namespace {

using namespace std::chrono_literals;
using base::Json;
using dp::test::FakeWorld;
using dp::test::pattern_bytes;

// Short limits so that the waits the tests provoke stay short; a test that must not hit a limit
// uses kPatient.
constexpr RecordingLimits kQuick{500ms, 500ms};
constexpr RecordingLimits kPatient{10s, 120s};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A recording file and its writer in a fresh folder, on a drive that always has room.
struct Recording {
    // The order of these members matters: `file` is built from `folder`, and `writer` from both.
    // They are destroyed in reverse, so the writer goes before its folder is removed.
    dp::test::TempFolder folder;
    std::string file = folder.join("recording.ts");
    RecordingWriter writer = open();

    // Runs inside a member initialiser, where a gtest ASSERT cannot be used, so a failure is
    // thrown. std::get likewise throws if the file could not be created.
    RecordingWriter open() {
        auto fd = base::create_exclusive(file, 0644);
        auto opened =
            open_writer(std::get<base::UniqueFd>(std::move(fd)), folder.path(),
                        [](const std::string&) { return Result<std::uint64_t>(1ull << 40); });
        if (!opened.ok()) throw std::runtime_error(opened.error());
        return std::move(opened.value());
    }
    std::string bytes() const { return read_file(file); }
};

class StreamRequestTest : public ::testing::Test {
protected:
    // Uses EXPECT because ASSERT returns without a value and so works only in void functions.
    base::HttpClient client(RecordingLimits limits = kPatient) {
        auto made = recording_client(limits);
        EXPECT_TRUE(made.ok());
        return std::move(made.value());
    }

    // gtest builds a new fixture for each test, so a test sees no requests made by another.
    FakeWorld world;
};

TEST_F(StreamRequestTest, TheClientSendsOnlyAcceptAnyOverHttp11) {
    auto c = client();
    auto opened = open_stream(c, world.url("/bytes/188"));
    ASSERT_TRUE(opened.ok());
    Recording recording;
    // The body is read to its end before the server's record of the request is examined.
    ASSERT_TRUE(copy_stream_body(std::move(opened.value()), recording.writer).ok());

    auto request = world.requests("/bytes/188").at(0);
    EXPECT_EQ(request.at("httpVersion"), "1.1");
    const std::string host = world.host().address + ":" + std::to_string(world.host().https);
    // The whole header list is compared, names and order included, so a header added by the HTTP
    // library, such as User-Agent, would fail the test.
    EXPECT_EQ(request.at("headers"),
              Json::array({Json::array({"Host", host}), Json::array({"Accept", "*/*"})}));
}

TEST(HttpsRedirectPolicy, FollowsHttpsTargetsOnAnyHostUpToFourHops) {
    struct Case {
        std::string target;
        std::size_t earlier;
        base::RedirectAction action;
    };
    using enum base::RedirectAction;
    // `earlier` is the number of addresses already requested, so 1 stands for the first redirect
    // and 4 for the fourth, the last to be followed. With 5 the hop is refused whatever the
    // target. "httpsx" shows that the whole scheme is compared, not just its first letters.
    const std::vector<Case> cases = {
        {"https://panel.example/live/1.ts", 1, follow},
        {"https://cdn.elsewhere.example:8443/a.ts", 4, follow},
        {"https://panel.example/live/1.ts", 5, stop},
        {"https://panel.example/live/1.ts", 9, stop},
        {"http://panel.example/live/1.ts", 1, stop},
        {"ftp://panel.example/live/1.ts", 1, stop},
        {"httpsx://panel.example/", 1, stop},
    };
    for (const auto& c : cases) {
        // The list repeats one address, which is also the target in some cases. Those are still
        // followed, so returning to an earlier address is not refused; the length of the list
        // decides.
        std::vector<std::string> earlier(c.earlier, "https://panel.example/live/1.ts");
        EXPECT_EQ(https_redirect_policy(c.target, earlier), c.action)
            << c.target << " after " << c.earlier;
    }
}

TEST_F(StreamRequestTest, FollowsFourRedirectsAndReportsTheFifth) {
    auto c = client();
    // Four redirects: the fifth address answers with the body.
    auto followed = open_stream(c, world.url("/chain/4/bytes/1880"));
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed.value().final_url(), world.url("/chain/0/bytes/1880"));
    Recording recording;
    ASSERT_TRUE(copy_stream_body(std::move(followed.value()), recording.writer).ok());
    EXPECT_EQ(recording.bytes(), pattern_bytes(0, 1880));

    // Five: the fifth address is fetched, and its redirect is the answer.
    auto stopped = open_stream(c, world.url("/chain/5/bytes/1880?five"));
    ASSERT_TRUE(stopped.failed());
    EXPECT_EQ(stopped.error(), "The stream server returned HTTP 302.");
    EXPECT_EQ(world.requests("/chain/1/bytes/1880?five").size(), 1u);
    EXPECT_TRUE(world.requests("/chain/0/bytes/1880?five").empty());
}

TEST_F(StreamRequestTest, ARedirectToPlainHttpIsNotFollowed) {
    auto c = client();
    const std::string plain = world.http_url("/bytes/188");
    // A redirect that is refused becomes the final answer, so the sentence carries its own code,
    // 301, and the plain-http address is not contacted.
    auto opened = open_stream(c, world.url("/redirect?code=301&to=" + plain));
    ASSERT_TRUE(opened.failed());
    EXPECT_EQ(opened.error(), "The stream server returned HTTP 301.");
    EXPECT_TRUE(world.requests("/bytes/188").empty());
}

TEST_F(StreamRequestTest, AcceptsEvery2xxStatusAndRefusesTheRest) {
    auto c = client();
    for (long status : {200L, 201L, 204L, 206L, 299L}) {
        auto opened = open_stream(c, world.url("/status/" + std::to_string(status)));
        EXPECT_TRUE(opened.ok()) << status;
    }
    // The 3xx codes belong here too: one that is not followed counts as the final answer and is
    // reported by its number.
    for (long status : {300L, 301L, 302L, 304L, 400L, 403L, 404L, 500L, 503L, 599L}) {
        auto opened = open_stream(c, world.url("/status/" + std::to_string(status)));
        ASSERT_TRUE(opened.failed()) << status;
        EXPECT_EQ(opened.error(),
                  "The stream server returned HTTP " + std::to_string(status) + ".");
    }
}

TEST_F(StreamRequestTest, NoResponseHeadIsAConnectionFailure) {
    // The two silent cases can end only through a time limit, so the short limits are used.
    auto c = client(kQuick);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"server accepts and sends nothing", world.url("/silent")},
        {"TLS handshake never answered", world.silent_url("/live/1.ts")},
        {"certificate of an unknown authority", world.untrusted_url("/bytes/188")},
    };
    // The three causes differ, but the user gets the same sentence for each.
    for (const auto& [what, url] : cases) {
        auto opened = open_stream(c, url);
        ASSERT_TRUE(opened.failed()) << what;
        EXPECT_EQ(opened.error(), kConnectMessage) << what;
    }
}

TEST_F(StreamRequestTest, CopiesTheBodyIntoTheRecording) {
    auto c = client();
    auto opened = open_stream(c, world.url("/ts/media"));
    ASSERT_TRUE(opened.ok());
    Recording recording;
    ASSERT_TRUE(copy_stream_body(std::move(opened.value()), recording.writer).ok());
    const std::string file = recording.bytes();
    // The writer puts whole packets in the file, so the size must divide by the packet size. The
    // minimum size below keeps an empty file, which would divide as well, from passing.
    ASSERT_EQ(file.size() % kPacketSize, 0u);
    EXPECT_GT(file.size(), 100'000u);
    EXPECT_EQ(recording.writer.written, file.size());
}

TEST_F(StreamRequestTest, ABodyThatStallsOrBreaksOffKeepsWhatArrived) {
    // The first address sends 18,800 bytes and then nothing, so the time limit ends it. The second
    // announces 1,000,000 bytes and breaks off after 18,800. Both amounts are 100 whole packets,
    // so nothing is left over to be dropped.
    for (const char* path : {"/stall?bytes=18800", "/cut?bytes=18800&length=1000000"}) {
        SCOPED_TRACE(path);
        auto c = client(kQuick);
        auto opened = open_stream(c, world.url(path));
        ASSERT_TRUE(opened.ok());
        Recording recording;
        auto copied = copy_stream_body(std::move(opened.value()), recording.writer);
        ASSERT_TRUE(copied.failed());
        EXPECT_EQ(copied.error(), kInterruptedMessage);
        EXPECT_EQ(recording.bytes(), pattern_bytes(0, 18800));
    }
}

TEST_F(StreamRequestTest, AnEmptyBodySucceedsWithoutWriting) {
    auto c = client();
    auto opened = open_stream(c, world.url("/bytes/0"));
    ASSERT_TRUE(opened.ok());
    int writes = 0;
    // copy_body() takes any function as its target, so the calls can be counted without a file.
    // The target must not be called with an empty slice.
    auto copied = copy_body(opened.value(), [&](std::string_view) {
        ++writes;
        return success();
    });
    EXPECT_TRUE(copied.ok());
    EXPECT_EQ(writes, 0);
}

TEST_F(StreamRequestTest, TheWritersRefusalEndsTheCopyWithItsSentence) {
    auto c = client();
    // The text has 13 characters, so 1,000 repeats give 13,000 bytes. That is more than one
    // packet, and the writer checks a packet only once it is complete.
    world.script(
        "/not-ts",
        Json::array({{{"status", 200}, {"body", {{"repeat", "not a stream "}, {"count", 1000}}}}}));
    // Opening succeeds because the status is 200; what the body holds is left to the writer to
    // judge.
    auto opened = open_stream(c, world.url("/not-ts"));
    ASSERT_TRUE(opened.ok());
    Recording recording;
    auto copied = copy_stream_body(std::move(opened.value()), recording.writer);
    ASSERT_TRUE(copied.failed());
    EXPECT_EQ(copied.error(), kSourceMessage);
    EXPECT_EQ(recording.writer.written, 0u);
}

// Hands out pieces of the given sizes, then the end.
class FakeBody : public base::BodyReader {
public:
    explicit FakeBody(std::vector<std::size_t> sizes) : sizes_(sizes.begin(), sizes.end()) {}
    // The pieces continue one pattern, which is why a test can compare the joined slices with
    // pattern_bytes(0, total). The bytes are kept in a member so they outlive the call. Once the
    // sizes are used up, every further call answers the end and still counts as a read.
    base::BodyRead next_piece(const base::Interrupt&) override {
        ++reads;
        if (sizes_.empty()) return {base::BodyRead::Kind::end, {}, base::HttpFailure::no_head};
        piece_ = pattern_bytes(offset_, sizes_.front());
        offset_ += sizes_.front();
        sizes_.pop_front();
        return {base::BodyRead::Kind::piece, piece_, base::HttpFailure::no_head};
    }
    int reads = 0;

private:
    std::deque<std::size_t> sizes_;
    std::string piece_;
    std::uint64_t offset_ = 0;
};

TEST(CopyBody, SlicesPiecesIntoAtMost65536Bytes) {
    struct Case {
        std::vector<std::size_t> pieces;
        std::vector<std::size_t> slices;
    };
    // 150,000 bytes become 65,536 + 65,536 + 18,928, and 65,537 leaves a slice of one byte. Empty
    // pieces are skipped without ending the copy, and a body with no pieces at all is a success
    // without a call.
    const std::vector<Case> cases = {
        {{65'536}, {65'536}},
        {{65'537}, {65'536, 1}},
        {{150'000}, {65'536, 65'536, 18'928}},
        {{0, 10, 0}, {10}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        FakeBody body(c.pieces);
        std::vector<std::size_t> slices;
        std::string joined;
        auto copied = copy_body(body, [&](std::string_view slice) {
            slices.push_back(slice.size());
            joined.append(slice);
            return success();
        });
        EXPECT_TRUE(copied.ok());
        EXPECT_EQ(slices, c.slices);
        std::size_t total = 0;
        for (auto n : c.pieces) total += n;
        EXPECT_EQ(joined, pattern_bytes(0, total));
    }
}

TEST(CopyBody, StopsAtTheFirstRefusedSliceWithoutReadingFurther) {
    // The first piece makes three slices. The second slice is refused, so the third is not offered
    // and the 1,000-byte piece is not even read, which leaves `reads` at 1.
    FakeBody body({150'000, 1000});
    int writes = 0;
    auto copied = copy_body(body, [&](std::string_view) -> Status {
        if (++writes == 2) return fail(kReserveMessage);
        return success();
    });
    ASSERT_TRUE(copied.failed());
    EXPECT_EQ(copied.error(), kReserveMessage);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(body.reads, 1);
}

TEST_F(StreamRequestTest, AStopEndsAStalledRequestOrCopyAtOnce) {
    // Limits far beyond the test: only the stop can end these waits.
    auto c = client(kPatient);
    {
        SCOPED_TRACE("waiting for the head");
        // Needed only for its pair of stop channel ends; no file named x.ts is made.
        auto signals = new_recording("x.ts");
        auto interrupt = stop_interrupt(signals.task.stop, std::nullopt);
        // The stop waits until the server has the request. Sent earlier, it could end the call
        // before there was any wait to interrupt.
        std::thread stopper([&] {
            world.wait_requests("/silent");
            signals.active.stop.send(std::string(kStoppedMessage));
        });
        auto opened = open_stream(c, world.url("/silent"), interrupt);
        stopper.join();
        // A stop is reported as an interruption, not as a failure, so the caller can tell it from
        // a server that did not answer.
        EXPECT_TRUE(opened.interrupted());
        world.wait_requests("/silent", 1, true);
    }
    {
        SCOPED_TRACE("waiting for the body");
        auto signals = new_recording("x.ts");
        auto interrupt = stop_interrupt(signals.task.stop, std::nullopt);
        auto opened = open_stream(c, world.url("/stall?bytes=1880"), interrupt);
        ASSERT_TRUE(opened.ok());
        Recording recording;
        auto [written_tx, written_rx] = base::watch_channel(false);
        std::thread stopper([&, written = written_rx] {
            // The stop comes once the first bytes are on the drive.
            bool late = false;
            written.wait_until([](bool v) { return v; }, std::chrono::steady_clock::now() + 30s,
                               &late);
            EXPECT_FALSE(late);
            signals.active.stop.send(std::string(kStoppedMessage));
        });
        // Calls copy_body() with its own target instead of copy_stream_body(), so the test can
        // signal after write_packets() has returned. The stop then cannot come before the bytes
        // are in the file.
        auto copied = copy_body(
            opened.value(),
            [&](std::string_view slice) {
                Status status = write_packets(recording.writer, slice);
                written_tx.send(true);
                return status;
            },
            interrupt);
        // The thread uses local variables by reference, so it must have ended before they go out
        // of scope.
        stopper.join();
        EXPECT_TRUE(copied.interrupted());
        EXPECT_EQ(recording.bytes(), pattern_bytes(0, 1880));
        world.wait_requests("/stall", 1, true);
    }
    {
        SCOPED_TRACE("duration deadline");
        auto signals = new_recording("x.ts");
        // No stop is sent here. The deadline alone ends the wait, and it counts as an interruption
        // too, because the client's own limits are far longer than 200 ms.
        auto interrupt =
            stop_interrupt(signals.task.stop, std::chrono::steady_clock::now() + 200ms);
        auto opened = open_stream(c, world.url("/silent?deadline"), interrupt);
        EXPECT_TRUE(opened.interrupted());
    }
}

}  // namespace
}  // namespace dp::recorder
