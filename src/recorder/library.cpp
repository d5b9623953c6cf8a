#include "recorder/library.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/file.h"
#include "base/path.h"
#include "base/unicode.h"
#include "recorder/folder_watch.h"

namespace dp::recorder {
namespace {

std::optional<std::string> active_path(const RecorderState& state) {
    if (!state.active) return std::nullopt;
    return state.active->path;
}

// Reads the catalog from its usual place, for commands that change nothing.
Result<std::shared_ptr<const Catalog>> read_current_catalog() {
    auto path = catalog_path();
    if (!path) return path.failure();
    return read_catalog(*path);
}

struct NameInFolder {
    std::string name;
    // The path is the folder's own text, a separator and the name: the file can be looked up by
    // its name in the folder. Any other spelling must be looked up as written, since its own
    // path may lead elsewhere than the name does ("x.ts/" leads to no regular file).
    bool plain = false;
};

// The file name of `path` when the file lies directly in `folder` (a canonical path); none
// otherwise.
std::optional<NameInFolder> name_in_folder(std::string_view path, std::string_view folder) {
    // The form the recorder writes is recognised without splitting both paths into components
    // for each of many files.
    if (path.size() > folder.size() && path.starts_with(folder)) {
        std::string_view rest = path.substr(folder.size());
        bool separated = folder.ends_with('/');
        if (!separated && rest.starts_with('/')) {
            rest.remove_prefix(1);
            separated = true;
        }
        if (separated && !rest.empty() && rest.find('/') == std::string_view::npos && rest != "." &&
            rest != "..") {
            return NameInFolder{std::string(rest), true};
        }
    }
    // Any other spelling is compared by components.
    auto parent = base::parent_path(path);
    if (!parent || !base::paths_equal(*parent, folder)) return std::nullopt;
    auto name = base::file_name(path);
    if (!name) return std::nullopt;
    return NameInFolder{std::move(*name), false};
}

// The last answer of list_recordings, handed out again while nothing it was made from can have
// changed: the same parsed catalog (read_catalog hands out one object while the file's text
// stays the same), the same active recording and a folder without reported changes. Listing a
// large folder means one metadata call per recording, and writing its answer as text costs
// about as much again, every 2.5 seconds while the page is open.
struct LastListing {
    std::shared_ptr<const Catalog> catalog;
    std::optional<std::string> active;
    std::shared_ptr<const Listing> listing;
    std::chrono::steady_clock::time_point made;
};
// The folder is listed again this long after the last listing all the same: a write through
// another hard link of a file, or through a memory map, is not reported.
constexpr auto kListAgainAfter = std::chrono::seconds(30);
std::mutex last_listing_mutex;
std::optional<LastListing> last_listing;
FolderWatch folder_watch;

}  // namespace

Result<std::string> require_recording_folder(const Catalog& catalog) {
    if (!catalog.folder) return fail(kChooseFolderFirst);
    const std::string& folder = *catalog.folder;
    if (!base::is_directory(folder)) return fail(kFolderUnavailable);
    auto real = base::canonical_path(folder);
    if (!real || !base::paths_equal(*real, folder)) return fail(kFolderUnavailable);
    return folder;
}

Result<std::string> resolve_recording(const Catalog& catalog, const RecorderState& state,
                                      const std::string& name) {
    // A NUL would cut the path short in every system call, naming another file.
    if (name.find('\0') != std::string::npos) return fail(kInvalidRecordingName);
    auto parts = base::path_components(name);
    if (parts.size() != 1 || parts[0].kind != base::PathComponent::Kind::Normal) {
        return fail(kInvalidRecordingName);
    }
    auto folder = require_recording_folder(catalog);
    if (!folder) return folder.failure();
    std::string path = base::join_path(*folder, name);
    auto entry = catalog.files.find(path);
    if (entry == catalog.files.end() || !verify_file_identity(entry->second, path)) {
        return fail(kRecordingGone);
    }
    auto active = active_path(state);
    if (active && base::paths_equal(*active, path)) return fail(kStopThisRecordingFirst);
    return path;
}

Result<std::vector<LibraryEntry>> list_library(const Catalog& catalog,
                                               const std::optional<std::string>& active) {
    std::vector<LibraryEntry> out;
    if (!catalog.folder) return out;
    auto folder = require_recording_folder(catalog);
    if (!folder) return folder.failure();
    // Each file is looked up from the open folder; should it fail to open, by its whole path.
    base::UniqueFd folder_fd(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [path, identity] : catalog.files) {
        auto name = name_in_folder(path, *folder);
        if (!name) continue;
        if (active && base::paths_equal(*active, path)) continue;
        // The parent is the canonical folder, so a verified regular file is its own canonical
        // form and its metadata is what a look through symbolic links would report.
        auto metadata = name->plain && folder_fd.get() >= 0
                            ? verified_metadata_at(identity, folder_fd.get(), name->name)
                            : verified_metadata(identity, path, true);
        if (!metadata) continue;
        std::uint64_t modified = 0;
        if ((metadata->stx_mask & STATX_MTIME) != 0 && metadata->stx_mtime.tv_sec > 0) {
            modified = static_cast<std::uint64_t>(metadata->stx_mtime.tv_sec);
        }
        out.push_back({base::utf8_lossy(name->name), metadata->stx_size, modified});
    }
    std::stable_sort(out.begin(), out.end(), [](const LibraryEntry& a, const LibraryEntry& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.name < b.name;  // char_traits<char> compares as unsigned bytes
    });
    return out;
}

base::Json library_entry_json(const LibraryEntry& entry) {
    base::Json j = base::Json::object();
    j["name"] = entry.name;
    j["bytes"] = entry.bytes;
    j["modified"] = entry.modified;
    return j;
}

Result<base::Json> recording_status(const Recorder& recorder) {
    auto guard = lock_recorder_state(recorder);
    auto catalog = read_current_catalog();
    if (!catalog) return catalog.failure();
    const std::optional<std::string>& folder = (*catalog)->folder;
    base::Json j = base::Json::object();
    j["folder"] = folder ? base::Json(base::utf8_lossy(*folder)) : base::Json();
    j["active"] = guard->active.has_value();
    j["message"] = guard->message;
    return j;
}

Result<std::shared_ptr<const Listing>> current_listing(const Recorder& recorder) {
    auto guard = lock_recorder_state(recorder);
    auto catalog = read_current_catalog();
    if (!catalog) return catalog.failure();
    auto active = active_path(*guard);
    std::lock_guard lock(last_listing_mutex);
    // The watch is asked first, so that whatever changes while the folder is listed below
    // makes the next call list it again.
    bool folder_unchanged = false;
    if ((*catalog)->folder) {
        auto folder = require_recording_folder(**catalog);
        if (!folder) return folder.failure();
        folder_unchanged = folder_watch.unchanged(*folder);
    }
    auto now = std::chrono::steady_clock::now();
    if (folder_unchanged && last_listing && last_listing->catalog == *catalog &&
        last_listing->active == active && now - last_listing->made < kListAgainAfter) {
        return last_listing->listing;
    }
    last_listing.reset();
    auto entries = list_library(**catalog, active);
    if (!entries) return entries.failure();
    auto listing = std::make_shared<Listing>();
    listing->answer = base::Json::array();
    for (const auto& e : *entries) listing->answer.push_back(library_entry_json(e));
    listing->text = base::to_compact(listing->answer);
    last_listing = LastListing{*catalog, std::move(active), listing, now};
    return std::shared_ptr<const Listing>(std::move(listing));
}

Result<base::Json> list_recordings(const Recorder& recorder) {
    auto listing = current_listing(recorder);
    if (!listing) return listing.failure();
    return (*listing)->answer;
}

Result<base::Json> recording_path(Platform& platform, const Recorder& recorder,
                                  const std::string& name) {
    auto guard = lock_recorder_state(recorder);
    auto catalog = read_current_catalog();
    if (!catalog) return catalog.failure();
    auto path = resolve_recording(**catalog, *guard, name);
    if (!path) return path.failure();
    if (!platform.allow_file(*path)) return fail(kCannotPlay);
    return base::Json(base::utf8_lossy(*path));
}

Result<base::Json> reveal_recording(Platform& platform, const Recorder& recorder,
                                    const std::string& name) {
    // The catalog is read before the lock: the save replaces it in one rename.
    auto catalog = read_current_catalog();
    if (!catalog) return catalog.failure();
    auto path = [&] {
        auto guard = lock_recorder_state(recorder);
        return resolve_recording(**catalog, *guard, name);
    }();
    if (!path) return path.failure();
    if (!platform.reveal_file(*path)) return fail(kCannotReveal);
    return base::Json();
}

Result<base::Json> delete_recording(const Recorder& recorder, const std::string& name) {
    auto guard = lock_recorder_state(recorder);
    auto where = catalog_path();
    if (!where) return where.failure();
    auto catalog = load_catalog(*where);
    if (!catalog) return catalog.failure();
    auto path = resolve_recording(*catalog, *guard, name);
    if (!path) return path.failure();
    if (::unlink(path->c_str()) != 0) return fail(kCannotDelete);
    catalog->files.erase(catalog->files.find(*path));
    auto saved = save_catalog(*where, *catalog);
    if (!saved) return saved.failure();
    return base::Json();
}

}  // namespace dp::recorder
