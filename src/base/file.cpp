/*
 * Creates, writes and flushes files through POSIX calls, reporting system call failures as errno
 * values. Both creators open with O_EXCL and hand back an owning descriptor, while writing and
 * flushing borrow a plain descriptor and never close it. Flushing is a separate step after
 * writing.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/path.h"

namespace dp::base {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

FdOrErrno create_exclusive(const std::string& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return errno;
    return UniqueFd(fd);
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero-byte result for non-empty data would repeat forever, so it ends as an I/O error.
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int full_flush(int fd) {
    // On Linux fsync also asks the drive to empty its own write cache.
    for (;;) {
        if (::fsync(fd) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

std::string random_alnum(std::size_t count) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Each thread seeds its own engine, so calls need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out += kAlphabet[pick(engine)];
    return out;
}

std::variant<TempFile, int> create_temp_file(const std::string& dir, unsigned mode) {
    int last = EEXIST;
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::string path = join_path(dir, ".tmp" + random_alnum(6));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
        last = errno;
        // Only a name clash is worth a new draw; other errors, such as a missing directory, would
        // repeat.
        if (last != EEXIST) break;
    }
    return last;
}

}  // namespace dp::base
