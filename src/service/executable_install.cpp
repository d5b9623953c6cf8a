/*
 * Swaps a program file by writing a temporary file beside it and renaming that over the old path.
 * The order matters: contents and mode are flushed before the rename, and the folder after it.
 */
#include "service/executable_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "base/file.h"
#include "base/path.h"

namespace dp::service {

namespace {

// The old file's permission bits with execution allowed wherever reading is; 0755 for a new one.
mode_t executable_mode(const std::string& path) {
    struct stat old {};
    if (::stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return 0755;
    // The mask drops set-user-ID and similar bits. A mode of 0640 becomes 0750.
    mode_t mode = old.st_mode & 0777;
    if (mode & S_IRUSR) mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    return mode | S_IXUSR;
}

// Makes the rename itself survive a power cut.
void flush_folder(const std::string& folder) {
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the new file is already in place.
    if (fd.valid()) base::full_flush(fd.get());
}

}  // namespace

const std::string& running_executable() {
    static const std::string path = [] {
        char buffer[4096];
        ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
        // A result that fills the buffer may be cut short, so it yields an empty path, which
        // replace_executable refuses.
        return n > 0 && static_cast<std::size_t>(n) < sizeof buffer
                   ? std::string(buffer, static_cast<std::size_t>(n))
                   : std::string();
    }();
    return path;
}

bool replace_executable(const std::string& path, std::string_view bytes) {
    // Only an absolute path names the program whatever the working folder.
    auto folder = base::parent_path(path);
    if (!path.starts_with('/') || !folder || folder->empty()) return false;
    const mode_t mode = executable_mode(path);
    // Sharing the folder keeps the rename within one file system, where it is atomic.
    auto created = base::create_temp_file(*folder, 0700);
    auto* temp = std::get_if<base::TempFile>(&created);
    if (!temp) return false;
    const bool written = base::write_all(temp->fd.get(), bytes) == 0 &&
                         ::fchmod(temp->fd.get(), mode) == 0 &&
                         base::full_flush(temp->fd.get()) == 0;
    // Closed before the rename, since Linux refuses to execute a file still open for writing.
    temp->fd.reset();
    if (!written || ::rename(temp->path.c_str(), path.c_str()) != 0) {
        ::unlink(temp->path.c_str());
        return false;
    }
    flush_folder(*folder);
    return true;
}

}  // namespace dp::service
