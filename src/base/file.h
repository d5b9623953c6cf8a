#pragma once
// File helpers over POSIX descriptors. Failures answer errno values; each caller turns them
// into its own sentence.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace dp::base {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A descriptor, or the errno of the failure.
using FdOrErrno = std::variant<UniqueFd, int>;

// Creates `path` for writing; fails (EEXIST) when anything of that name exists, never opening it.
FdOrErrno create_exclusive(const std::string& path, unsigned mode);

// Writes all of `data`, repeating after signals and short writes; answers 0 or an errno.
int write_all(int fd, std::string_view data);

// Flushes data and metadata to the device (repeated while interrupted); answers 0 or an errno.
int full_flush(int fd);

// `count` characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_alnum(std::size_t count);

// Creates "<dir>/.tmpXXXXXX" exclusively with `mode`, drawing a new name while one exists (at
// most 65,536 tries). Answers the descriptor and its path.
struct TempFile {
    UniqueFd fd;
    std::string path;
};
std::variant<TempFile, int> create_temp_file(const std::string& dir, unsigned mode);

}  // namespace dp::base
