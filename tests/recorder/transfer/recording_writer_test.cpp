/*
 * Tests the packet writer on real files: opening it, writing slices of any size, finishing, and
 * the checks of free space and folder it relies on. Incoming bytes wait in `pending` until they
 * make at least one whole packet; then the folder, the free space and the sync bytes are checked,
 * and whole packets alone go to the file. `written` counts what was stored completely, and
 * finish_writer() cuts the file back to that length, which removes the remains of a failed write.
 * Free space comes from an injected function, so its limits are tested to the byte, while write
 * errors are provoked with a real size limit, a full device and a read-only file.
 */
#include "recorder/transfer/recording_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include "../temp_folder.h"

namespace dp::recorder {
namespace {

// `count` packets, each the sync byte followed by `body` bytes (0x47 included, as real
// payloads may hold it).
std::string packets(std::size_t count, unsigned char body = 0x47) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += static_cast<char>(kSyncByte);
        // The fill changes with the packet's index, so swapped or repeated neighbours would show
        // up in a comparison. It wraps after 256 packets.
        out.append(kPacketSize - 1, static_cast<char>(body + i));
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::uint64_t file_size(const std::string& path) {
    return std::filesystem::file_size(path);
}

// F_GETFD fails for a closed descriptor. The answer means something only while no other file has
// been opened since, because the system reuses free numbers.
bool fd_is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// A free-space source the test sets, counting its queries.
struct FakeFreeSpace {
    // Shared, not plain, because the writer keeps the function it was opened with: a later set()
    // must still reach it.
    std::shared_ptr<Result<std::uint64_t>> answer =
        std::make_shared<Result<std::uint64_t>>(std::uint64_t{1} << 40);
    std::shared_ptr<int> queries = std::make_shared<int>(0);

    FreeSpaceFn fn() const {
        return [answer = answer, queries = queries](const std::string&) {
            ++*queries;
            return *answer;
        };
    }
    void set(std::uint64_t bytes) { *answer = bytes; }
    void set_failure(const char* sentence) { *answer = fail(sentence); }
};

// A recording folder with a new empty file in it and a writer on that file.
class WriterTest : public ::testing::Test {
protected:
    // The file sits in a subfolder of the temporary one, so a test can remove, rename or replace
    // the recording folder while the root stays.
    void SetUp() override {
        std::filesystem::create_directory(folder_);
        auto created = base::create_exclusive(file_, 0666);
        ASSERT_TRUE(std::holds_alternative<base::UniqueFd>(created));
        auto opened =
            open_writer(std::move(std::get<base::UniqueFd>(created)), folder_, free_space_.fn());
        ASSERT_TRUE(opened.ok()) << opened.error();
        // Opening asks for the free space as well. The counter is set back afterwards, so tests
        // count the queries made by write_packets() alone.
        writer_.emplace(std::move(opened).value());
        *free_space_.queries = 0;
    }

    RecordingWriter& writer() { return *writer_; }

    // Declared first and so destroyed last, after writer_ has let go of the file inside it.
    test::TempFolder root_;
    std::string folder_ = root_.join("recordings");
    std::string file_ = base::join_path(folder_, "rec.ts");
    FakeFreeSpace free_space_;
    // Optional because a writer comes only from open_writer(), which SetUp calls after the file
    // exists.
    std::optional<RecordingWriter> writer_;
};

TEST_F(WriterTest, OpensOnTheFolderWithEmptyCounters) {
    EXPECT_EQ(writer().path, folder_);
    EXPECT_EQ(writer().written, 0u);
    EXPECT_TRUE(writer().pending.empty());
    // The writer remembers which folder it was opened on by device and inode; later writes compare
    // against these.
    auto identity = drive_identity(folder_);
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(writer().device, identity->device);
    EXPECT_EQ(writer().inode, identity->inode);
}

TEST_F(WriterTest, PartialPacketWaitsForTheRestWithoutAnyCheck) {
    const std::string data = packets(1);
    // 100 of 188 bytes make no packet, so neither the drive nor the file is touched. The remaining
    // 88 complete it and cause exactly one query.
    ASSERT_TRUE(write_packets(writer(), data.substr(0, 100)).ok());
    EXPECT_EQ(writer().pending.size(), 100u);
    EXPECT_EQ(writer().written, 0u);
    EXPECT_EQ(*free_space_.queries, 0);
    EXPECT_EQ(file_size(file_), 0u);

    ASSERT_TRUE(write_packets(writer(), data.substr(100)).ok());
    EXPECT_EQ(writer().pending.size(), 0u);
    EXPECT_EQ(writer().written, 188u);
    EXPECT_EQ(*free_space_.queries, 1);
    EXPECT_EQ(read_file(file_), data);
}

TEST_F(WriterTest, SlicesOfAnySizeGiveTheSameFileAndKeepTheRemainder) {
    const std::string data = packets(700, 0x00);
    std::size_t calls_with_packets = 0;
    std::size_t offset = 0;
    // The slices come to 67,289 bytes. The first leaves 1 byte pending and the second completes a
    // packet. The 65,536 bytes give 348 packets with 112 left, then 377 gives 2 with 113 left, 188
    // gives 1 with 113 left, and 1,000 gives 5 with 173 left. That is 357 packets, or 67,116
    // bytes, written in five of the six calls.
    for (std::size_t size : {1u, 187u, 65536u, 377u, 188u, 1000u}) {
        std::size_t before = writer().pending.size();
        ASSERT_TRUE(write_packets(writer(), std::string_view(data).substr(offset, size)).ok());
        offset += size;
        // One free-space query is expected for each call that completes a packet, however many
        // packets it completes.
        if (before + size >= kPacketSize) ++calls_with_packets;
        EXPECT_LT(writer().pending.size(), kPacketSize);
        EXPECT_EQ(writer().written, offset - writer().pending.size());
    }
    EXPECT_EQ(*free_space_.queries, static_cast<int>(calls_with_packets));
    EXPECT_EQ(read_file(file_), data.substr(0, writer().written));
}

TEST_F(WriterTest, PacketWithoutSyncByteRefusesTheWholeCall) {
    std::string data = packets(2);
    // This is the first byte of the second packet. The first packet is sound but is not written
    // either, so the sync bytes of the whole call are checked before anything goes to the file.
    data[188] = 0x00;
    auto refused = write_packets(writer(), data);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kSourceMessage);
    EXPECT_EQ(writer().written, 0u);
    EXPECT_EQ(file_size(file_), 0u);
}

TEST_F(WriterTest, StreamStartingMidPacketIsRefusedOnceItsFirstPacketIsComplete) {
    // The data starts 50 bytes into a packet, so its first byte is payload. The next real packet
    // begins at offset 138, but the writer does not search for it: byte 188 completes a packet
    // with a wrong first byte and the stream is refused.
    const std::string data = packets(2, 0x00).substr(50);
    ASSERT_TRUE(write_packets(writer(), data.substr(0, 187)).ok());
    auto refused = write_packets(writer(), data.substr(187, 1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kSourceMessage);
    EXPECT_EQ(file_size(file_), 0u);
}

struct ReserveCase {
    const char* label;
    std::uint64_t pending_before;  // bytes of an earlier call still pending
    std::uint64_t slice;
    // Signed, because one case lies below the reserve.
    std::int64_t free_beyond_reserve;  // free space minus 1,000,000,000
    bool writes;

    // gtest prints this label when a case fails, in place of the raw bytes of the struct.
    friend void PrintTo(const ReserveCase& c, std::ostream* out) { *out << c.label; }
};

class WriteReserve : public WriterTest, public ::testing::WithParamInterface<ReserveCase> {};

TEST_P(WriteReserve, ComparesTheReserveWithTheWholePacketsAboutToBeWritten) {
    const auto& c = GetParam();
    const std::string data = packets(4);
    ASSERT_TRUE(write_packets(writer(), data.substr(0, c.pending_before)).ok());
    // The division rounds down to whole packets: 100 pending and 400 new bytes give 500 / 188 = 2
    // packets, 376 bytes.
    const std::uint64_t whole = (c.pending_before + c.slice) / kPacketSize * kPacketSize;
    // Added as signed numbers so that -1 gives 999,999,999 free bytes.
    free_space_.set(static_cast<std::uint64_t>(static_cast<std::int64_t>(kReserveBytes) +
                                               c.free_beyond_reserve));

    auto status = write_packets(writer(), data.substr(c.pending_before, c.slice));
    if (c.writes) {
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(writer().written, whole);
        EXPECT_EQ(file_size(file_), whole);
    } else {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), kReserveMessage);
        EXPECT_EQ(writer().written, 0u);
        EXPECT_EQ(file_size(file_), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, WriteReserve,
    ::testing::Values(ReserveCase{"exactly_whole", 0, 376, 376, true},
                      ReserveCase{"one_byte_short", 0, 376, 375, false},
                      // 100 pending + 400 new = 500 bytes, of which 376 are whole packets.
                      ReserveCase{"whole_not_slice", 100, 400, 376, true},
                      ReserveCase{"whole_not_slice_short", 100, 400, 375, false},
                      ReserveCase{"below_reserve", 0, 188, -1, false}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(WriterTest, FailedFreeSpaceQueryGivesItsSentence) {
    free_space_.set_failure(kDriveMessage);
    auto refused = write_packets(writer(), packets(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kDriveMessage);
    EXPECT_EQ(file_size(file_), 0u);
}

TEST_F(WriterTest, FolderGoneFailsOnlyOnceAPacketIsComplete) {
    const std::string data = packets(2);
    ASSERT_TRUE(write_packets(writer(), data.substr(0, 188)).ok());
    // On POSIX a deleted file can still be written through its open descriptor, so the write alone
    // would not fail. It takes the check of the folder to notice the loss.
    std::filesystem::remove(file_);
    std::filesystem::remove(folder_);

    EXPECT_TRUE(write_packets(writer(), data.substr(188, 100)).ok());
    auto refused = write_packets(writer(), data.substr(288));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kDriveMessage);
    EXPECT_EQ(writer().written, 188u);
    // The count stays at 1 from the first packet: the folder is checked before the free space, and
    // its failure ends the call.
    EXPECT_EQ(*free_space_.queries, 1);
}

TEST_F(WriterTest, FolderReplacedByAnotherOfTheSameNameGivesTheDriveMessage) {
    ASSERT_TRUE(write_packets(writer(), packets(1)).ok());
    // A folder with the right name exists again, but with another inode. Comparing paths would
    // miss this, and the packets would go to the file that was moved away.
    std::filesystem::rename(folder_, root_.join("moved away"));
    std::filesystem::create_directory(folder_);

    auto refused = write_packets(writer(), packets(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kDriveMessage);
    EXPECT_EQ(writer().written, 188u);
    EXPECT_EQ(file_size(root_.join("moved away/rec.ts")), 188u);
}

TEST_F(WriterTest, FinishLeavesExactlyTheWrittenBytes) {
    const std::string data = packets(3);
    // 400 bytes are two packets and 24 bytes more. Those 24 are still pending at the end and do
    // not reach the file.
    ASSERT_TRUE(write_packets(writer(), data.substr(0, 400)).ok());
    ASSERT_TRUE(finish_writer(writer()).ok());
    EXPECT_EQ(read_file(file_), data.substr(0, 376));
    // Finishing does not close the file; the descriptor stays with the writer.
    EXPECT_TRUE(fd_is_open(writer().file.get()));
}

TEST_F(WriterTest, FinishWithNothingWrittenLeavesAnEmptyFile) {
    // One byte short of a packet, so nothing was written and finishing leaves a length of 0.
    ASSERT_TRUE(write_packets(writer(), packets(1).substr(0, 187)).ok());
    ASSERT_TRUE(finish_writer(writer()).ok());
    EXPECT_EQ(file_size(file_), 0u);
}

TEST_F(WriterTest, FinishCutsBytesBeyondTheLastWholePacket) {
    const std::string data = packets(1);
    ASSERT_TRUE(write_packets(writer(), data).ok());
    // What a write that failed part-way leaves behind.
    ASSERT_EQ(::write(writer().file.get(), "\x47partial", 8), 8);
    // The file has 196 bytes, but `written` still says 188 because the extra 8 went past the
    // writer. Finishing goes by the counter, not by the size on the drive.
    ASSERT_TRUE(finish_writer(writer()).ok());
    EXPECT_EQ(read_file(file_), data);
}

// Limits file sizes for this process so that a write stops part-way, as on a full drive.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
        // write() return an error that the writer can handle.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        // Only the soft limit changes, so the destructor can raise it again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(WriterTest, WriteFailingPartWayGivesTheDriveMessageAndFinishCutsThePartialPacket) {
    const std::string data = packets(3);
    ASSERT_TRUE(write_packets(writer(), data.substr(0, 188)).ok());
    {
        // The file holds 188 bytes and may grow to 288. Of the 376 bytes offered, 100 fit and the
        // rest fails, which leaves part of a packet in the file.
        FileSizeLimit limit(188 + 100);
        auto refused = write_packets(writer(), data.substr(188));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), kDriveMessage);
    }
    // The 100 bytes that did arrive are not counted, which is what lets finish_writer() cut them
    // off. It runs after the limit has been lifted.
    EXPECT_EQ(writer().written, 188u);
    EXPECT_EQ(file_size(file_), 288u);
    ASSERT_TRUE(finish_writer(writer()).ok());
    EXPECT_EQ(read_file(file_), data.substr(0, 188));
}

struct BrokenTarget {
    const char* label;
    const char* path;
    int flags;

    friend void PrintTo(const BrokenTarget& c, std::ostream* out) { *out << c.label; }
};

class WriteToBrokenTarget : public WriterTest,
                            public ::testing::WithParamInterface<BrokenTarget> {};

TEST_P(WriteToBrokenTarget, GivesTheDriveMessageAndKeepsTheCounters) {
    const auto& c = GetParam();
    // An absolute path such as /dev/full is used as it is; other names are placed in the recording
    // folder.
    std::string target = c.path[0] == '/' ? c.path : base::join_path(folder_, c.path);
    { std::ofstream(target, std::ios::app); }
    int fd = ::open(target.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Replaces the file but not the folder the writer remembers. The folder check still passes, so
    // the error must come from the write itself.
    writer().file = base::UniqueFd(fd);

    auto refused = write_packets(writer(), packets(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kDriveMessage);
    EXPECT_EQ(writer().written, 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, WriteToBrokenTarget,
                         ::testing::Values(BrokenTarget{"full_device", "/dev/full", O_WRONLY},
                                           BrokenTarget{"read_only", "ro.ts", O_RDONLY}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(WriterTest, FinishThatCannotCutGivesTheDriveMessage) {
    const std::string target = base::join_path(folder_, "ro.ts");
    { std::ofstream(target) << "stale bytes"; }
    // A descriptor opened for reading cannot shorten its file, so the cut fails although there is
    // nothing wrong with the folder.
    writer().file = base::UniqueFd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(writer().file.valid());
    auto refused = finish_writer(writer());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kDriveMessage);

    // A writer without a file reports the same sentence instead of counting as finished.
    writer().file.reset();
    auto closed = finish_writer(writer());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), kDriveMessage);
}

struct OpenCase {
    const char* label;
    std::optional<std::uint64_t> free;  // none: the query fails
    const char* sentence;               // null: opens

    friend void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.label; }
};

class OpenWriter : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenWriter, NeedsTheReservePlusOnePacket) {
    const auto& c = GetParam();
    test::TempFolder folder;
    auto created = base::create_exclusive(folder.join("rec.ts"), 0666);
    ASSERT_TRUE(std::holds_alternative<base::UniqueFd>(created));
    auto& fd = std::get<base::UniqueFd>(created);
    // The number is noted before the move, so the test can check who owns the descriptor
    // afterwards: a successful open keeps it in the writer, a failed one closes it.
    const int raw = fd.get();
    FakeFreeSpace free_space;
    if (c.free) {
        free_space.set(*c.free);
    } else {
        // Differs from the expected sentence on purpose: it shows that open_writer() replaces the
        // query's own error with the drive message.
        free_space.set_failure("Some other sentence.");
    }

    auto opened = open_writer(std::move(fd), folder.path(), free_space.fn());
    if (!c.sentence) {
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(opened->file.get(), raw);
        EXPECT_TRUE(fd_is_open(raw));
    } else {
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), c.sentence);
        EXPECT_FALSE(fd_is_open(raw));
    }
}

// Opening needs 1,000,000,000 + 188 bytes, so 1,000,000,188 is the smallest amount that passes.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, OpenWriter,
    ::testing::Values(OpenCase{"one_packet_short_of_need", 1'000'000'187, kReserveMessage},
                      OpenCase{"reserve_and_one_packet", 1'000'000'188, nullptr},
                      OpenCase{"nothing_free", 0, kReserveMessage},
                      OpenCase{"query_fails", std::nullopt, kDriveMessage}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(OpenWriterOnMissingFolder, GivesTheDriveMessageAndClosesTheFile) {
    test::TempFolder folder;
    auto created = base::create_exclusive(folder.join("rec.ts"), 0666);
    ASSERT_TRUE(std::holds_alternative<base::UniqueFd>(created));
    const int raw = std::get<base::UniqueFd>(created).get();
    // There is twice the reserve free, so the refusal can come only from the missing folder.
    auto opened =
        open_writer(std::move(std::get<base::UniqueFd>(created)), folder.join("gone"),
                    [](const std::string&) -> Result<std::uint64_t> { return kReserveBytes * 2; });
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), kDriveMessage);
    EXPECT_FALSE(fd_is_open(raw));
}

struct EnsureCase {
    const char* label;
    std::optional<std::uint64_t> free;
    std::uint64_t need;
    const char* sentence;

    friend void PrintTo(const EnsureCase& c, std::ostream* out) { *out << c.label; }
};

class EnsureReserve : public ::testing::TestWithParam<EnsureCase> {};

TEST_P(EnsureReserve, KeepsOneGigabyteBesideTheNeed) {
    const auto& c = GetParam();
    FakeFreeSpace free_space;
    if (c.free) {
        free_space.set(*c.free);
    } else {
        free_space.set_failure(kDriveMessage);
    }
    // The path does not have to exist, because the injected function ignores it and answers for
    // any folder.
    auto status = ensure_reserve("/anywhere", c.need, free_space.fn());
    if (!c.sentence) {
        EXPECT_TRUE(status.ok()) << status.error();
    } else {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.sentence);
    }
}

// The free space must be at least the reserve plus the need: 1,000,000,500 is enough for 500 bytes
// and 1,000,000,499 is not. The reserve itself counts even when nothing is needed, so 999,999,999
// fails with a need of 0.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, EnsureReserve,
    ::testing::Values(EnsureCase{"exact", 1'000'000'500, 500, nullptr},
                      EnsureCase{"one_short", 1'000'000'499, 500, kReserveMessage},
                      EnsureCase{"reserve_only_no_need", 1'000'000'000, 0, nullptr},
                      EnsureCase{"below_reserve", 999'999'999, 0, kReserveMessage},
                      EnsureCase{"query_fails", std::nullopt, 0, kDriveMessage}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(FreeBytes, ReportsSpaceAvailableToUsersAndFailsOnAMissingPath) {
    test::TempFolder folder;
    auto free = free_bytes(folder.path());
    ASSERT_TRUE(free.ok());
    auto expected = std::filesystem::space(folder.path()).available;
    // Other tests write beside us; allow for that, but not for counting the root reserve.
    const std::uint64_t slack = 256u << 20;
    EXPECT_LE(*free, expected + slack);
    // The slack is added on the left, because subtracting it from a smaller unsigned value would
    // wrap around.
    EXPECT_GE(*free + slack, expected);

    auto missing = free_bytes(folder.join("missing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), kDriveMessage);
}

TEST(DriveIdentity, FollowsLinksAndFailsOnAMissingPath) {
    test::TempFolder folder;
    const std::string target = folder.join("target");
    const std::string link = folder.join("link");
    std::filesystem::create_directory(target);
    std::filesystem::create_directory_symlink(target, link);

    // A folder reached through a link has the identity of its target, so both ways of naming it
    // count as the same folder.
    auto via_link = drive_identity(link);
    auto direct = drive_identity(target);
    ASSERT_TRUE(via_link.ok());
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(via_link->device, direct->device);
    EXPECT_EQ(via_link->inode, direct->inode);
    // The parent lies beside it on the same drive, so it takes the inode as well as the device to
    // tell two folders apart.
    EXPECT_NE(drive_identity(folder.path())->inode, direct->inode);

    auto missing = drive_identity(folder.join("missing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), kDriveMessage);
    EXPECT_EQ(drive_error(EIO).sentence, kDriveMessage);
}

}  // namespace
}  // namespace dp::recorder
