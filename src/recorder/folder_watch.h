#pragma once
// Whether anything in one directory may have changed since the last look, from the kernel's
// inotify events: an unchanged recording folder need not be listed again, file by file, every
// time the page refreshes. Only folders on local file systems are watched, since a network
// share's server does not report what other machines change; elsewhere every look answers
// "may have changed". Not thread-safe: callers serialise.

#include <sys/types.h>

#include <string>

#include "base/file.h"

namespace dp::recorder {

class FolderWatch {
public:
    // True when `folder` was watched at the last call and no change of its entries, of their
    // contents or attributes, or of the folder itself was reported since. Otherwise the watch
    // is made anew (before the caller looks at the folder, so that a change during the look is
    // reported next time) and false answered.
    bool unchanged(const std::string& folder);

private:
    bool drained_quietly();
    void watch(const std::string& folder, dev_t device, ino_t inode);

    base::UniqueFd inotify_;
    std::string folder_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace dp::recorder
