#pragma once
// The local file protocol's rules: which files may be served (each granted one by one and
// never withdrawn), how a path becomes a URL, and how a Range header selects the bytes.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/path.h"
#include "base/result.h"

namespace dp::shell {

// Thread-safe; `paths_` is guarded by `mutex_`.
class FileGrants {
public:
    // Fails for a path that is not absolute.
    Status allow(std::string_view path);
    // Paths are compared by their components.
    bool allowed(std::string_view path) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string, base::PathLess> paths_;
};

// "dp-file://localhost" followed by the path, each piece between separators percent-encoded
// as the page encodes it. A URL whose separators are encoded too names the same file.
std::string local_file_url(std::string_view path);
// The absolute path a request path of the protocol names: the path percent-decoded, with one
// leading "/" whether or not the separators were encoded.
std::string local_file_path(std::string_view request_path);

// A granted file opened for serving, with blocking reads.
struct ServedFile {
    base::UniqueFd fd;
    std::uint64_t size = 0;
};
// Opens `path` only when it is a regular file, reached without following a final symbolic
// link and without waiting: a FIFO or device put in its place would stall the caller, which
// is the GTK thread. None otherwise.
std::optional<ServedFile> open_served_file(const std::string& path);

enum class RangeKind { Whole, Partial, Unsatisfiable };
struct ByteRange {
    RangeKind kind = RangeKind::Whole;
    std::uint64_t first = 0;  // inclusive bounds, for Partial
    std::uint64_t last = 0;
};
// Reads a Range header against a file of `size` bytes. A header that is absent, malformed,
// not in bytes or asks for several ranges selects the whole file.
ByteRange parse_range(std::optional<std::string_view> header, std::uint64_t size);

std::string media_type_for(std::string_view path);

}  // namespace dp::shell
