/*
 * Keeps the set of granted paths, converts paths to URLs and back, opens a file for serving and
 * works out which bytes a Range header selects. FileGrants is the one piece with state, held under
 * its mutex; the rest are independent functions. open_served_file does not look at the grants, so
 * asking allowed() is left to its caller.
 */
#include "shell/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include "base/unicode.h"
#include "base/url.h"
#include "shell/navigation.h"

namespace dp::shell {

namespace {

// The whole text must be a number: from_chars takes no sign or leading space for an unsigned
// value, "12x" stops short of the end, and a value beyond 64 bits sets `ec`.
std::optional<std::uint64_t> read_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Status FileGrants::allow(std::string_view path) {
    if (path.empty() || path.front() != '/') return fail("only absolute paths can be allowed");
    std::lock_guard lock(mutex_);
    // Granting a path that is already in the set changes nothing and still succeeds.
    paths_.emplace(path);
    return success();
}

bool FileGrants::allowed(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return paths_.find(path) != paths_.end();
}

std::optional<ServedFile> open_served_file(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat info {};
    // The type and size come from the open descriptor, not from the path, so they describe the
    // very file that will be read even if the path is replaced meanwhile.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    // Reads run on GIO's threads and must wait for the bytes rather than fail.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    return ServedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

std::string local_file_url(std::string_view path) {
    std::string out = std::string(kLocalFileScheme) + "://localhost";
    if (path.empty() || path.front() != '/') out += '/';
    // Each piece as the page's encodeURIComponent writes it; the separators stay.
    std::size_t start = 0;
    // "/a b/c" is cut into "", "a b" and "c" and comes out as "/a%20b/c".
    for (;;) {
        std::size_t slash = path.find('/', start);
        out += base::percent_encode_component(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

std::string local_file_path(std::string_view request_path) {
    // The URL's own "/" goes before decoding: "/%2Fhome%2Fx" becomes "%2Fhome%2Fx" and then
    // "/home/x", with no doubled slash at the front.
    if (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
    std::string path = base::percent_decode(request_path);
    // A path with unencoded separators ("dp-file://localhost/home/…") lost its first "/" above.
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    return path;
}

ByteRange parse_range(std::optional<std::string_view> header, std::uint64_t size) {
    ByteRange whole;
    if (!header) return whole;
    std::string_view spec = base::trim_ascii_white_space(*header);
    if (spec.substr(0, 6) != "bytes=") return whole;
    spec = base::trim_ascii_white_space(spec.substr(6));
    if (spec.find(',') != std::string_view::npos) return whole;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view from = base::trim_ascii_white_space(spec.substr(0, dash)),
                     to = base::trim_ascii_white_space(spec.substr(dash + 1));

    ByteRange range{RangeKind::Partial, 0, 0};
    if (from.empty()) {
        // The last N bytes.
        auto n = read_number(to);
        if (!n) return whole;
        // An empty file has no last byte, and `size - 1` below would wrap around.
        if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable};
        // With 1000 bytes, "bytes=-200" selects 800 to 999, and "bytes=-5000" is cut to the whole
        // 0 to 999.
        range.first = *n >= size ? 0 : size - *n;
        range.last = size - 1;
        return range;
    }
    auto first = read_number(from);
    if (!first) return whole;
    std::optional<std::uint64_t> last;
    if (!to.empty()) {
        last = read_number(to);
        // A reversed range such as "9-5" counts as malformed, so it gives the whole file and not
        // Unsatisfiable.
        if (!last || *last < *first) return whole;
    }
    // This also catches every start in an empty file, which keeps `size - 1` below from wrapping.
    if (*first >= size) return {RangeKind::Unsatisfiable};
    range.first = *first;
    // With 1000 bytes, both "900-" and "900-5000" end at 999.
    range.last = last && *last < size ? *last : size - 1;
    return range;
}

std::string media_type_for(std::string_view path) {
    if (path.ends_with(".ts")) return "video/mp2t";
    if (path.ends_with(".mp4") || path.ends_with(".m4v")) return "video/mp4";
    return "application/octet-stream";
}

}  // namespace dp::shell
