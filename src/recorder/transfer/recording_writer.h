#pragma once
// The only code that writes a recording's bytes: keeps whole 188-byte transport packets, and
// before every write checks that the recording folder is still the same folder on the same
// drive and that 1 GB stays free after the write.
// One owner at a time (the start, then the recording task); takes no lock.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace dp::recorder {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr unsigned char kSyncByte = 0x47;
inline constexpr std::uint64_t kReserveBytes = 1'000'000'000;

inline constexpr const char* kDriveMessage =
    "The recording drive disconnected or could not be written. Reconnect it to access the saved "
    "portion.";
inline constexpr const char* kReserveMessage =
    "Recording stopped to keep 1 GB free on the selected drive.";
inline constexpr const char* kSourceMessage =
    "The source is not a supported MPEG transport stream.";

using FreeSpaceFn = std::function<Result<std::uint64_t>(const std::string& path)>;

struct DriveIdentity {
    dev_t device;
    std::uint64_t inode;
};

// Bytes available to the user on the file system holding `path` (f_bavail * f_frsize).
Result<std::uint64_t> free_bytes(const std::string& path);
// Succeeds when at least 1 GB plus `need` bytes are available.
Status ensure_reserve(const std::string& path, std::uint64_t need,
                      const FreeSpaceFn& free_space = free_bytes);
// Device and inode of `path`, following symbolic links.
Result<DriveIdentity> drive_identity(const std::string& path);
// Every input or output failure of a recording reads the same; the error's own text is dropped.
Failure drive_error(int error_number);

struct RecordingWriter {
    std::string path;  // the watched recording folder, not the file
    std::string pending;
    FreeSpaceFn free_space;
    std::uint64_t written = 0;
    dev_t device = 0;
    std::uint64_t inode = 0;
    base::UniqueFd file;
};

// Opens a writer on an open, empty file; `free_space` is replaceable for tests.
Result<RecordingWriter> open_writer(base::UniqueFd file, const std::string& folder,
                                    FreeSpaceFn free_space = free_bytes);
Status write_packets(RecordingWriter& writer, std::string_view bytes);
// Cuts the file to `written` bytes and flushes it to the drive; leaves it open.
Status finish_writer(RecordingWriter& writer);

}  // namespace dp::recorder
