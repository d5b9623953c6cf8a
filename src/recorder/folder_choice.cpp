/*
 * Lets the user pick the recording folder and stores it in the catalog, refusing while a recording
 * is active. The picked text becomes a local path, then a canonical one, and must be a directory
 * before the catalog is touched.
 */
#include "recorder/folder_choice.h"

#include <glib.h>

#include <memory>

#include "base/path.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "recorder/catalog.h"

namespace dp::recorder {

std::optional<std::string> picked_local_path(const std::string& picked) {
    if (!g_uri_peek_scheme(picked.c_str())) return picked;
    char* host = nullptr;
    std::unique_ptr<char, decltype(&g_free)> path(
        g_filename_from_uri(picked.c_str(), &host, nullptr), g_free);
    std::unique_ptr<char, decltype(&g_free)> host_owner(host, g_free);
    if (!path || (host && std::string_view(host) != "localhost")) return std::nullopt;
    return std::string(path.get());
}

Result<base::Json> choose_recording_folder(Platform& platform, const Recorder& recorder) {
    if (lock_recorder_state(recorder)->active) return fail(kRecordingRunning);

    // No lock while the picker is open: the user may take minutes.
    auto picked = base::blocking_pool().run([&] { return platform.pick_folder(kPickerTitle); });
    if (!picked) return fail(kPickerFailed);
    if (!*picked) return base::Json();

    auto local = picked_local_path(**picked);
    if (!local) return fail(kNotLocalFolder);
    auto canonical = base::canonical_path(*local);
    if (!canonical) return fail(kCannotOpenFolder);
    const std::string& folder = *canonical;
    if (!base::is_directory(folder)) return fail(kNotLocalFolder);

    auto guard = lock_recorder_state(recorder);
    // A recording may have started while the picker was open. The guard is then held until the
    // save is done, so no other change made under this lock is lost.
    if (guard->active) return fail(kRecordingRunning);
    auto where = catalog_path();
    if (!where) return where.failure();
    auto catalog = load_catalog(*where);
    if (!catalog) return catalog.failure();
    catalog->folder = folder;
    auto saved = save_catalog(*where, *catalog);
    if (!saved) return saved.failure();
    return base::Json(base::utf8_lossy(folder));
}

}  // namespace dp::recorder
