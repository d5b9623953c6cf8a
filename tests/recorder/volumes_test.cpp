/*
 * Checks which mounted file systems are offered for recording. Two tests hand
 * select_recording_mounts a made-up mount table, so their results do not depend on the machine.
 * The last one asks recording_volumes about the real system before, during and after a test drive
 * is attached.
 */
#include "recorder/volumes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "support/small_drive.h"

namespace dp::recorder {
namespace {

MountInfo mount(std::string point, std::string type, bool displayable = false) {
    return MountInfo{std::move(point), std::move(type), "Name", displayable};
}

TEST(RecordingMounts, KeepsRootHomeAndDisplayableLocalMountsInSystemOrder) {
    std::vector<MountInfo> mounts = {
        mount("/", "ext4"),
        mount("/proc", "proc"),
        mount("/home", "ext4"),
        mount("/media/alice/USB", "vfat", true),
        mount("/media/alice/share", "cifs", true),
        mount("/mnt/nas", "nfs4", true),
        mount("/run/user/1000", "tmpfs"),
        mount("/media/alice/Card", "exfat", true),
    };
    // /home is kept without being displayable because /home/alice lies on it, while the cifs and
    // nfs4 mounts are dropped although they are displayable.
    auto picked = select_recording_mounts(mounts, "/home/alice");
    std::vector<std::string> points;
    for (const auto& m : picked) points.push_back(m.mount_point);
    EXPECT_EQ(points,
              (std::vector<std::string>{"/", "/home", "/media/alice/USB", "/media/alice/Card"}));
}

TEST(RecordingMounts, HomeOnTheRootFileSystemIsListedOnce) {
    // The entries differ only in the displayable flag and share one mount point, which also holds
    // /root, so a single volume must come out.
    std::vector<MountInfo> mounts = {mount("/", "ext4"), mount("/", "ext4", true)};
    EXPECT_EQ(select_recording_mounts(mounts, "/root").size(), 1u);
}

TEST(RecordingVolumes, AnswersJsonWithKeysInOrderAndSeesNewMountsAtOnce) {
    auto first = recording_volumes();
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(first->empty());
    EXPECT_EQ(base::to_compact((*first)[0]).rfind("{\"path\":\"/\",\"name\":", 0), 0u);

    // A drive attached under /media shows on the next call and is gone after it is unplugged.
    test::SmallDrive drive("/media/dp-test-" + std::to_string(::getpid()));
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a test drive here";
    auto has_point = [&](const base::Json& list) {
        for (const auto& v : list)
            if (v["path"] == drive.path()) return true;
        return false;
    };
    // Both lists are taken around unplug() first, and ok() is asserted before either is
    // dereferenced.
    auto attached = recording_volumes();
    drive.unplug();
    auto detached = recording_volumes();
    ASSERT_TRUE(attached.ok() && detached.ok());
    EXPECT_TRUE(has_point(*attached));
    EXPECT_FALSE(has_point(*detached));
}

}  // namespace
}  // namespace dp::recorder
