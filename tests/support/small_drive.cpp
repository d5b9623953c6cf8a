/*
 * Makes an ext4 image file in the temporary folder and mounts it with shell commands; a step that
 * fails there only leaves mounted_ false, so a test has to ask mounted() before it uses the drive.
 */
#include "support/small_drive.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace dp::test {
namespace {

bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

SmallDrive::SmallDrive(std::string mount_point, std::uint64_t megabytes)
    : mount_point_(std::move(mount_point)) {
    // image_ stays empty here, which tells the destructor that there is no image to remove.
    if (::geteuid() != 0) return;
    std::error_code ec;
    std::filesystem::create_directories(mount_point_, ec);
    image_ = (std::filesystem::temp_directory_path() /
              ("dp-drive-" + std::to_string(::getpid()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".img"))
                 .string();
    mounted_ = run_quietly("truncate -s " + std::to_string(megabytes) + "M '" + image_ + "'") &&
               run_quietly("mkfs.ext4 -q -F -m 0 '" + image_ + "'") &&
               run_quietly("mount -o loop '" + image_ + "' '" + mount_point_ + "'");
}

void SmallDrive::unplug() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    mounted_ = false;
}

SmallDrive::~SmallDrive() {
    // Has to come first: a folder that is still a mount point cannot be removed.
    unplug();
    std::error_code ec;
    std::filesystem::remove(mount_point_, ec);
    if (!image_.empty()) std::filesystem::remove(image_, ec);
}

}  // namespace dp::test
