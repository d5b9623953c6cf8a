#include "shell/local_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace dp::shell
