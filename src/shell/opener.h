#pragma once
// Showing a file selected in the desktop's file manager.

#include <functional>
#include <string>

#include "base/result.h"

namespace dp::shell {

// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems on the session
// bus) to show `path` selected; when no file manager answers, opens the containing folder
// with `open_folder` (given the folder's file URI). Blocks; call it off the main thread.
Status reveal_in_file_manager(
    const std::string& path,
    const std::function<Status(const std::string& folder_uri)>& open_folder);

// Opens a URI with the desktop's default application. Main thread.
Status open_with_default_app(const std::string& uri);

}  // namespace dp::shell
