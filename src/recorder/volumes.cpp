/*
 * Lists local drives with their free space as JSON. recording_volumes runs list_volumes_task on
 * the blocking pool, which copies GIO's mount entries into MountInfo, lets select_recording_mounts
 * choose among them and asks free_bytes about each one kept. The results come back as Volume
 * values and are turned into JSON by the caller's side.
 */
#include "recorder/volumes.h"

#include <gio/gunixmounts.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/path.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "recorder/transfer/recording_writer.h"

namespace dp::recorder {
namespace {

// Matches the whole type name, so "fuse.sshfs" counts as a network share while a FUSE type not in
// the table does not.
bool is_network_fs(std::string_view type) {
    static constexpr std::array<std::string_view, 14> kNetwork = {
        "nfs",  "nfs4", "cifs",      "smb3",  "smbfs",  "ncpfs",      "afs",
        "ceph", "9p",   "glusterfs", "davfs", "lustre", "fuse.sshfs", "fuse.rclone"};
    return std::find(kNetwork.begin(), kNetwork.end(), type) != kNetwork.end();
}

// Deepest mount point that holds `path` (the mount list's last such entry wins, as the kernel
// stacks later mounts over earlier ones).
const MountInfo* mount_holding(const std::vector<MountInfo>& mounts, const std::string& path) {
    // Points into `mounts`, so it holds only while that vector is unchanged; null when no entry
    // holds the path.
    const MountInfo* best = nullptr;
    std::size_t best_depth = 0;
    auto target = base::path_components(path);
    for (const auto& m : mounts) {
        auto comps = base::path_components(m.mount_point);
        // Must come before std::equal, which reads as many components from `target` as `comps`
        // has. Comparing components rather than characters keeps "/mnt/a" from holding "/mnt/ab".
        if (comps.size() > target.size()) continue;
        if (!std::equal(comps.begin(), comps.end(), target.begin())) continue;
        if (!best || comps.size() >= best_depth) {
            best = &m;
            best_depth = comps.size();
        }
    }
    return best;
}

}  // namespace

std::vector<MountInfo> select_recording_mounts(const std::vector<MountInfo>& mounts,
                                               const std::string& home) {
    const MountInfo* root = mount_holding(mounts, "/");
    const MountInfo* home_mount = home.empty() ? nullptr : mount_holding(mounts, home);
    std::vector<MountInfo> out;
    for (const auto& m : mounts) {
        // Compares addresses, not paths: of two mounts stacked on "/", only the later one counts
        // as root.
        bool wanted = &m == root || &m == home_mount || m.displayable;
        // The network test also covers root and home, so a home folder on NFS is left out.
        if (!wanted || is_network_fs(m.fs_type)) continue;
        bool seen = std::any_of(out.begin(), out.end(), [&](const MountInfo& o) {
            return base::paths_equal(o.mount_point, m.mount_point);
        });
        // When several wanted entries share a mount point, the first in the list is kept.
        if (!seen) out.push_back(m);
    }
    return out;
}

std::vector<Volume> list_volumes_task() {
    std::vector<MountInfo> mounts;
    GList* list = g_unix_mounts_get(nullptr);
    for (GList* l = list; l; l = l->next) {
        auto* entry = static_cast<GUnixMountEntry*>(l->data);
        MountInfo info;
        info.mount_point = g_unix_mount_get_mount_path(entry);
        info.fs_type = g_unix_mount_get_fs_type(entry);
        info.displayable = g_unix_mount_guess_should_display(entry);
        // GIO hands over ownership of this string, unlike the path and type above, which belong to
        // the entry.
        std::unique_ptr<char, decltype(&g_free)> name(g_unix_mount_guess_name(entry), g_free);
        info.name = name ? name.get() : "";
        mounts.push_back(std::move(info));
    }
    // Frees the entries along with the list; by now every string has been copied into `mounts`.
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));

    const char* home = std::getenv("HOME");
    std::vector<Volume> out;
    for (const auto& m : select_recording_mounts(mounts, home ? home : "")) {
        // A drive whose statistics cannot be read is still listed, with no free space.
        auto available = free_bytes(m.mount_point);
        // The space query above needs the path's raw bytes; only the listed copy is made valid
        // UTF-8.
        out.push_back(Volume{base::utf8_lossy(m.mount_point), base::utf8_lossy(m.name),
                             available ? *available : 0});
    }
    return out;
}

base::Json write_volume_json(const Volume& volume) {
    base::Json j = base::Json::object();
    j["path"] = volume.path;
    j["name"] = volume.name;
    j["freeBytes"] = volume.freeBytes;
    return j;
}

Result<base::Json> recording_volumes() {
    auto volumes = base::blocking_pool().run(list_volumes_task);
    // Only a failed pool run is an error; finding no drives gives an empty array.
    if (!volumes) return fail(kVolumesFailed);
    base::Json out = base::Json::array();
    for (const auto& v : *volumes) out.push_back(write_volume_json(v));
    return out;
}

}  // namespace dp::recorder
