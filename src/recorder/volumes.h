#pragma once
// The drives a user can record to, for the page's display of free space.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace dp::recorder {

inline constexpr const char* kVolumesFailed = "Could not enumerate mounted drives.";

struct Volume {
    std::string path;
    std::string name;
    std::uint64_t freeBytes = 0;
};

// One entry of the platform's mount list, before it becomes a Volume.
struct MountInfo {
    std::string mount_point;
    std::string fs_type;
    std::string name;          // the volume name the desktop shows
    bool displayable = false;  // the file manager shows it
};

// The mounts worth recording to: the root and home file systems and every mount the file
// manager shows, without network shares and pseudo file systems, in the system's order.
std::vector<MountInfo> select_recording_mounts(const std::vector<MountInfo>& mounts,
                                               const std::string& home);

// Reads a fresh mount list (GIO's unix mounts) and the space available on each.
std::vector<Volume> list_volumes_task();

base::Json write_volume_json(const Volume& volume);

// Command body: the drive list as a JSON array, or the listing failure's sentence.
Result<base::Json> recording_volumes();

}  // namespace dp::recorder
