#pragma once
// The user's choice of the recording folder, stored canonical in the catalog.

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "recorder/platform.h"
#include "recorder/recorder.h"

namespace dp::recorder {

inline constexpr const char* kRecordingRunning =
    "Finish the current recording before changing folders or starting another recording.";
inline constexpr const char* kPickerFailed = "Could not open the recording folder picker.";
inline constexpr const char* kNotLocalFolder = "Choose a local or mounted drive folder.";
inline constexpr const char* kCannotOpenFolder = "Could not open the selected folder.";
inline constexpr const char* kPickerTitle = "Choose Recording Folder";

// A picker answer as a local path: a plain path as it is, a file URL without a host other than
// localhost as the path it names; anything else is not a local folder.
std::optional<std::string> picked_local_path(const std::string& picked);

// Command body: the stored folder as a JSON string, null when the user cancelled.
Result<base::Json> choose_recording_folder(Platform& platform, const Recorder& recorder);

}  // namespace dp::recorder
