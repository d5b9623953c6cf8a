#include "shell/local_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "shell/range_stream.h"

namespace dp::shell {
namespace {

TEST(ParseRange, SelectsTheRequestedBytes) {
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        RangeKind kind;
        std::uint64_t first, last;
    };
    const Case cases[] = {
        {std::nullopt, 100, RangeKind::Whole, 0, 0},
        {"bytes=0-9", 100, RangeKind::Partial, 0, 9},
        {"bytes=10-", 100, RangeKind::Partial, 10, 99},
        {"bytes=90-200", 100, RangeKind::Partial, 90, 99},
        {"bytes=-10", 100, RangeKind::Partial, 90, 99},
        {"bytes=-500", 100, RangeKind::Partial, 0, 99},
        {"bytes=99-99", 100, RangeKind::Partial, 99, 99},
        {" bytes= 5 - 6 ", 100, RangeKind::Partial, 5, 6},
        {"bytes=100-", 100, RangeKind::Unsatisfiable, 0, 0},
        {"bytes=-0", 100, RangeKind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeKind::Unsatisfiable, 0, 0},
        // Anything this server does not take selects the whole file.
        {"bytes=9-5", 100, RangeKind::Whole, 0, 0},
        {"bytes=0-1,5-6", 100, RangeKind::Whole, 0, 0},
        {"items=0-9", 100, RangeKind::Whole, 0, 0},
        {"bytes=a-9", 100, RangeKind::Whole, 0, 0},
        {"bytes=", 100, RangeKind::Whole, 0, 0},
        {"bytes=-", 100, RangeKind::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        ByteRange r = parse_range(c.header, c.size);
        std::string label(c.header.value_or("(none)"));
        EXPECT_EQ(r.kind, c.kind) << label;
        if (c.kind == RangeKind::Partial) {
            EXPECT_EQ(r.first, c.first) << label;
            EXPECT_EQ(r.last, c.last) << label;
        }
    }
}

TEST(FileGrants, AllowAbsolutePathsOnlyComparedByComponents) {
    FileGrants grants;
    EXPECT_FALSE(grants.allowed("/rec/News.ts"));
    EXPECT_FALSE(grants.allow("rec/News.ts"));
    EXPECT_FALSE(grants.allow(""));
    ASSERT_TRUE(grants.allow("/rec//News.ts"));
    EXPECT_TRUE(grants.allowed("/rec/News.ts"));
    EXPECT_TRUE(grants.allowed("/rec/./News.ts"));
    EXPECT_FALSE(grants.allowed("/rec/News.mp4"));
    EXPECT_FALSE(grants.allowed("/rec/sub/../News.ts")) << "no resolution of .. components";
    EXPECT_FALSE(grants.allowed("/rec"));
}

TEST(LocalFileUrl, RoundTripsEveryPathInBothEncodings) {
    EXPECT_EQ(local_file_url("/media/usb/TV/News - 2024-05-01 20-00.ts"),
              "dp-file://localhost/media/usb/TV/News%20-%202024-05-01%2020-00.ts");
    EXPECT_EQ(local_file_url("/home/ann/Vid\xC3\xA9os/a#b?c%d.ts"),
              "dp-file://localhost/home/ann/Vid%C3%A9os/a%23b%3Fc%25d.ts");
    for (std::string path : {"/x/Match (2).mp4", "/a b/%41/#?.ts", "/\xC3\xA9t\xC3\xA9.ts", "/"}) {
        std::string url = local_file_url(path);
        std::string request_path = url.substr(std::string("dp-file://localhost").size());
        EXPECT_EQ(local_file_path(request_path), path) << url;
    }
    // Separators encoded as well.
    EXPECT_EQ(local_file_path("/%2Fhome%2Fann%2Fa%20b.ts"), "/home/ann/a b.ts");
}

std::string read_all(GInputStream* stream) {
    std::string out;
    char buffer[7];  // small, so reads cross the range in several steps
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(RangeStream, ReadsExactlyTheRangeAndStopsEarlyOnAShorterFile) {
    char name[] = "/tmp/dp-range-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

    GInputStream* middle = range_stream_new(dup(fd), 5, 10);
    EXPECT_EQ(read_all(middle), "56789abcde");
    g_object_unref(middle);

    GInputStream* past_end = range_stream_new(dup(fd), 30, 100);
    EXPECT_EQ(read_all(past_end), "uvwxyz");
    g_object_unref(past_end);

    close(fd);
    unlink(name);
}

// Opens `path` as the protocol does, on a thread of its own: a stalled open is reported, then
// released by a writer, so a fault fails the test instead of hanging it.
std::string open_outcome(const std::string& path) {
    std::promise<std::optional<ServedFile>> promise;
    auto opened = promise.get_future();
    std::thread opener([&] { promise.set_value(open_served_file(path)); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        opener.join();
        if (writer >= 0) close(writer);
        return "stalled";
    }
    opener.join();
    auto file = opened.get();
    if (!file) return "refused";
    int flags = fcntl(file->fd.get(), F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK)) return "non-blocking";
    std::string content(file->size, '\0');
    if (pread(file->fd.get(), content.data(), content.size(), 0) !=
        static_cast<ssize_t>(content.size())) {
        return "unreadable";
    }
    return content;
}

TEST(OpenServedFile, ServesRegularFilesOnlyAndNeverWaits) {
    char pattern[] = "/tmp/dp-served-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::string dir = pattern;
    {
        std::ofstream(dir + "/News.ts") << "recording";
        std::ofstream(dir + "/Other.ts") << "someone else's file";
    }
    ASSERT_EQ(symlink((dir + "/Other.ts").c_str(), (dir + "/Link.ts").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/Pipe.ts").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/Folder.ts").c_str(), 0700), 0);

    struct Case {
        const char* name;
        std::string outcome;
    } cases[] = {
        {"News.ts", "recording"},
        {"Link.ts", "refused"},    // a granted name replaced by a link to another file
        {"Pipe.ts", "refused"},    // a FIFO without a writer would block the open for ever
        {"Folder.ts", "refused"},  // not a regular file
        {"Missing.ts", "refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_outcome(dir + "/" + c.name), c.outcome) << c.name;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dp::shell
