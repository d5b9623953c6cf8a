#pragma once
// The saved recordings: status, the library list, and the commands that play, reveal and delete
// a recording by file name. Only catalog entries of the chosen folder whose identity still
// matches are ever touched; no command lists a directory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "recorder/catalog.h"
#include "recorder/platform.h"
#include "recorder/recorder.h"

namespace dp::recorder {

inline constexpr const char* kChooseFolderFirst = "Choose a recording folder first.";
inline constexpr const char* kFolderUnavailable =
    "The selected recording folder is unavailable. Reconnect the drive or choose another folder.";
inline constexpr const char* kInvalidRecordingName = "Invalid recording name.";
inline constexpr const char* kRecordingGone =
    "This recording is no longer available in the selected folder.";
inline constexpr const char* kStopThisRecordingFirst = "Stop and save this recording first.";
inline constexpr const char* kCannotPlay = "Could not open this recording for playback.";
inline constexpr const char* kCannotReveal = "Could not reveal the recording on this drive.";
inline constexpr const char* kCannotDelete =
    "The recording could not be deleted. Stop playback and check drive access.";

struct LibraryEntry {
    std::string name;
    std::uint64_t bytes = 0;
    std::uint64_t modified = 0;
};

// The stored folder when it is an existing directory equal to its own canonical form.
Result<std::string> require_recording_folder(const Catalog& catalog);

// The full path of the recording `name` (one plain path component) when it is a catalog entry
// of the folder whose identity still matches and it is not being recorded.
Result<std::string> resolve_recording(const Catalog& catalog, const RecorderState& state,
                                      const std::string& name);

// The recordings of the folder, newest first, equal times in byte order of their names.
Result<std::vector<LibraryEntry>> list_library(const Catalog& catalog,
                                               const std::optional<std::string>& active_path);

base::Json library_entry_json(const LibraryEntry& entry);

// The recordings as list_recordings answers them, with the answer's compact text.
struct Listing {
    base::Json answer;
    std::string text;
};

// The listing, shared and unchanged while the catalog, the active recording and the folder's
// contents stay the same.
Result<std::shared_ptr<const Listing>> current_listing(const Recorder& recorder);

// Command bodies.
Result<base::Json> recording_status(const Recorder& recorder);
Result<base::Json> list_recordings(const Recorder& recorder);
Result<base::Json> recording_path(Platform& platform, const Recorder& recorder,
                                  const std::string& name);
Result<base::Json> reveal_recording(Platform& platform, const Recorder& recorder,
                                    const std::string& name);
Result<base::Json> delete_recording(const Recorder& recorder, const std::string& name);

}  // namespace dp::recorder
