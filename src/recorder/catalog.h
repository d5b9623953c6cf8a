#pragma once
// The recording catalog: the recording folder the user chose and the identity of every file the
// engine registered, kept as recordings.json in the user's data directory. A Catalog is a plain
// value: each operation loads it, changes one thing, saves it and drops it. Only readers share
// the last parse (read_catalog), and only while the file's text is unchanged.
// Every function here is synchronous and may block on the disk. Changes are serialised by the
// caller (under the Recorder lock); loading needs no lock because a save replaces the file with
// one rename.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"

namespace dp::recorder {

inline constexpr char kCatalogLocateFailed[] = "Could not locate recording settings.";
inline constexpr char kCatalogOpenFailed[] = "Could not open the recording settings.";
inline constexpr char kCatalogUnreadable[] = "The recording catalog could not be read.";
inline constexpr char kCatalogInvalidDirectory[] = "Invalid settings directory.";
inline constexpr char kCatalogCreateDirectoryFailed[] = "Could not create the settings directory.";
inline constexpr char kCatalogSaveFailed[] = "Could not save the recording settings.";
inline constexpr char kCatalogWriteFailed[] = "Could not write the recording settings.";
inline constexpr char kCatalogFlushFailed[] = "Could not finish saving the recording settings.";
inline constexpr char kCatalogRenameFailed[] = "Could not update the recording settings.";

// A point in time since the Unix epoch; `nanoseconds` stays below 1,000,000,000.
struct FileTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    bool operator==(const FileTime&) const = default;
};

// What a registered file looked like when it was registered. The device is deliberately not part
// of it: a drive may come back under another device number.
struct FileIdentity {
    std::optional<FileTime> created;  // birth time; absent where the file system reports none
    std::uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct Catalog {
    std::optional<std::string> folder;
    // Keys are absolute paths, equal and ordered by their components.
    std::map<std::string, FileIdentity, base::PathLess> files;

    bool operator==(const Catalog&) const = default;
};

// "<data dir>/io.zelto.desktop/recordings.json", where the data directory is $XDG_DATA_HOME when
// it is absolute, else $HOME/.local/share, with the account's home directory standing in for an
// unset or empty HOME.
Result<std::string> catalog_path();

// The same rule over given inputs (null for an unset variable); `account_home` is asked only when
// neither variable serves and answers nullopt when the account has no home directory.
Result<std::string> catalog_path_from(const char* xdg_data_home, const char* home,
                                      std::optional<std::string> (*account_home)());

// A missing file is the empty catalog; nothing is created by reading.
Result<Catalog> load_catalog(const std::string& path);

// As load_catalog, for callers that only read it. While the file's text is the same as at the
// last call, the catalog parsed then is handed out again: the recordings section reads the
// catalog twice every 2.5 seconds, and parsing a large one each time cost more than all the
// rest of those reads. Callable from any thread.
Result<std::shared_ptr<const Catalog>> read_catalog(const std::string& path);

// Writes a temporary file beside `path`, flushes it to the device and renames it over `path`,
// so readers see the whole old or the whole new catalog. On failure the old file is untouched
// and the temporary file is removed.
Status save_catalog(const std::string& path, const Catalog& catalog);

// The reading and writing rules of recordings.json on their own; format_catalog answers nullopt
// when a path is not valid UTF-8.
Result<Catalog> parse_catalog(std::string_view text);
std::optional<std::string> format_catalog(const Catalog& catalog);

// Metadata to take an identity from: of an open file, or of a path itself with a symbolic link
// not followed. Both ask for the inode, type, size and birth time.
std::optional<struct statx> file_metadata(int fd);
std::optional<struct statx> path_metadata(const std::string& path);

FileIdentity file_identity_of(const struct statx& metadata);

// True only when `path` itself (not through a symbolic link) is a non-empty regular file with
// the stored inode and creation time, and `path` is already its own canonical form.
bool verify_file_identity(const FileIdentity& stored, const std::string& path);
// As verify_file_identity, answering the file's metadata. `parent_is_canonical` may be set only
// when the path's parent is known to be its own canonical form; the last step is then implied.
std::optional<struct statx> verified_metadata(const FileIdentity& stored, const std::string& path,
                                              bool parent_is_canonical);
// As verified_metadata with a canonical parent, for the plain file name `name` in the directory
// open as `folder_fd`: the lookup is then one step instead of the whole path, which counts when
// a large folder is listed.
std::optional<struct statx> verified_metadata_at(const FileIdentity& stored, int folder_fd,
                                                 const std::string& name);

}  // namespace dp::recorder
