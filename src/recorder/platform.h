#pragma once
// What the recording engine needs of the desktop around it. The shell implements it with GTK and
// WebKit; the headless console and the tests implement it with fakes.
// Implementations must be callable from any thread.

#include <optional>
#include <string>

namespace dp::recorder {

class Platform {
public:
    virtual ~Platform() = default;

    // Allows the page to load exactly this file through the local file protocol, for the rest
    // of the process's life. Answers whether the grant took effect.
    virtual bool allow_file(const std::string& path) = 0;

    // Shows the file selected in the file manager. Answers whether that worked.
    virtual bool reveal_file(const std::string& path) = 0;

    // Shows the folder picker titled `title` and blocks until the user answers: the picked
    // folder as a path or a file URL, or nothing when the user cancelled. Throws when the picker
    // cannot be shown.
    virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
};

}  // namespace dp::recorder
