#include "recorder/folder_watch.h"

#include <errno.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace dp::recorder {
namespace {

// Every change that can alter a listing: entries made, removed or renamed, contents written,
// sizes, times or types changed, and the folder itself removed or moved (its unmounting and a
// lost queue are reported without asking). The folder must be a directory, not a link to one.
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                   IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR | IN_DONT_FOLLOW;

// Local file systems, where every change passes through this kernel.
bool is_local(const std::string& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return false;
    constexpr std::array<unsigned long, 11> kLocal = {
        EXT4_SUPER_MAGIC,  // also ext2 and ext3
        BTRFS_SUPER_MAGIC, XFS_SUPER_MAGIC, TMPFS_MAGIC, F2FS_SUPER_MAGIC,
        MSDOS_SUPER_MAGIC,  // vfat
        0x2011BAB0UL,       // exfat
        0x7366746EUL,       // ntfs3
        0x482BUL,           // hfsplus
        0x3153464AUL,       // jfs
        0x2FC12FC1UL,       // zfs
    };
    auto type = static_cast<unsigned long>(info.f_type);
    return std::find(kLocal.begin(), kLocal.end(), type) != kLocal.end();
}

}  // namespace

bool FolderWatch::unchanged(const std::string& folder) {
    struct stat now {};
    if (::stat(folder.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) {
        inotify_.reset();
        return false;
    }
    if (inotify_.valid() && folder == folder_ && now.st_dev == device_ && now.st_ino == inode_ &&
        drained_quietly()) {
        return true;
    }
    watch(folder, now.st_dev, now.st_ino);
    return false;
}

// Reads every pending event; true when there was none.
bool FolderWatch::drained_quietly() {
    alignas(struct inotify_event) char buffer[4096];
    bool quiet = true;
    for (;;) {
        ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
        if (got > 0) {
            quiet = false;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN: nothing more is queued. Anything else leaves the watch in doubt.
        return quiet && got < 0 && errno == EAGAIN;
    }
}

void FolderWatch::watch(const std::string& folder, dev_t device, ino_t inode) {
    inotify_.reset();
    if (!is_local(folder)) return;
    base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid() || ::inotify_add_watch(fd.get(), folder.c_str(), kChanges) < 0) return;
    inotify_ = std::move(fd);
    folder_ = folder;
    device_ = device;
    inode_ = inode;
}

}  // namespace dp::recorder
