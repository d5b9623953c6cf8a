#include "recorder/transfer/recording_writer.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dp::recorder {

Result<std::uint64_t> free_bytes(const std::string& path) {
    struct statvfs stats {};
    if (::statvfs(path.c_str(), &stats) != 0) return drive_error(errno);
    // Blocks available to unprivileged users, not f_bfree, which counts the root reserve.
    return static_cast<std::uint64_t>(stats.f_bavail) * static_cast<std::uint64_t>(stats.f_frsize);
}

Status ensure_reserve(const std::string& path, std::uint64_t need, const FreeSpaceFn& free_space) {
    auto available = free_space(path);
    if (!available) return available.failure();
    if (*available < kReserveBytes || *available - kReserveBytes < need) {
        return fail(kReserveMessage);
    }
    return success();
}

Result<DriveIdentity> drive_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return drive_error(errno);
    return DriveIdentity{st.st_dev, static_cast<std::uint64_t>(st.st_ino)};
}

Failure drive_error(int /*error_number*/) {
    return fail(kDriveMessage);
}

Result<RecordingWriter> open_writer(base::UniqueFd file, const std::string& folder,
                                    FreeSpaceFn free_space) {
    // `file` is closed on every early return as it goes out of scope. Opening needs room for
    // one packet beside the reserve; a failed query reads as the drive message, whatever its own
    // sentence.
    if (auto room = ensure_reserve(folder, kPacketSize, free_space); !room) {
        return fail(room.error() == kReserveMessage ? kReserveMessage : kDriveMessage);
    }
    auto identity = drive_identity(folder);
    if (!identity) return identity.failure();
    RecordingWriter writer;
    writer.path = folder;
    writer.free_space = std::move(free_space);
    writer.device = identity->device;
    writer.inode = identity->inode;
    writer.file = std::move(file);
    return writer;
}

Status write_packets(RecordingWriter& writer, std::string_view bytes) {
    std::string& pending = writer.pending;
    pending.append(bytes);
    const std::size_t whole = pending.size() - pending.size() % kPacketSize;
    if (whole == 0) return success();

    // Only each packet's first byte is tested; a stream that starts mid-packet is refused
    // rather than searched for a sync byte.
    for (std::size_t offset = 0; offset < whole; offset += kPacketSize) {
        if (static_cast<unsigned char>(pending[offset]) != kSyncByte) return fail(kSourceMessage);
    }

    auto identity = drive_identity(writer.path);
    if (!identity) return identity.failure();
    if (identity->device != writer.device || identity->inode != writer.inode) {
        return fail(kDriveMessage);
    }

    if (auto room = ensure_reserve(writer.path, whole, writer.free_space); !room) return room;

    if (int err = base::write_all(writer.file.get(), std::string_view(pending).substr(0, whole))) {
        return drive_error(err);
    }
    writer.written += whole;
    pending.erase(0, whole);
    return success();
}

Status finish_writer(RecordingWriter& writer) {
    const int fd = writer.file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return drive_error(errno);
    // A write that failed part-way may have left the start of a packet behind.
    if (static_cast<std::uint64_t>(st.st_size) > writer.written) {
        int rc;
        do {
            rc = ::ftruncate(fd, static_cast<off_t>(writer.written));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return drive_error(errno);
    }
    if (int err = base::full_flush(fd)) return drive_error(err);
    return success();
}

}  // namespace dp::recorder
