#pragma once
// A small ext4 drive mounted through a loop device, for tests of drive lists, full drives and
// drives unplugged during a recording. Needs root; `mounted()` is false where that is refused.

#include <cstdint>
#include <string>

namespace dp::test {

class SmallDrive {
public:
    // Mounts a fresh drive of `megabytes` at `mount_point` (created if missing).
    SmallDrive(std::string mount_point, std::uint64_t megabytes = 8);
    ~SmallDrive();
    SmallDrive(const SmallDrive&) = delete;
    SmallDrive& operator=(const SmallDrive&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& path() const { return mount_point_; }
    // Unplugs the drive at once (a lazy unmount, as when a cable is pulled).
    void unplug();

private:
    std::string mount_point_;
    std::string image_;
    bool mounted_ = false;
};

}  // namespace dp::test
