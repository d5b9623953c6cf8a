#pragma once
// Paths as byte strings, compared and ordered by components: a leading "/" is a root component,
// repeated and trailing separators add nothing, and "." is dropped unless it begins a relative
// path. Order: root < "." < ".." < any name; names by unsigned bytes; a prefix sorts first.
// Besides, the two file-system questions the core asks of a path.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dp::base {

struct PathComponent {
    enum class Kind { Root = 0, CurDir = 1, ParentDir = 2, Normal = 3 };
    Kind kind;
    std::string_view name;  // the bytes for Normal, empty otherwise

    bool operator==(const PathComponent& other) const {
        return kind == other.kind && name == other.name;
    }
};

std::vector<PathComponent> path_components(std::string_view path);

std::strong_ordering compare_paths(std::string_view a, std::string_view b);
inline bool paths_equal(std::string_view a, std::string_view b) {
    return compare_paths(a, b) == std::strong_ordering::equal;
}

struct PathLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return compare_paths(a, b) == std::strong_ordering::less;
    }
};

// `folder` + "/" + `name`, without doubling a separator.
std::string join_path(std::string_view folder, std::string_view name);
// The path without its last component; empty when it has none (as for "/" or "name").
std::optional<std::string> parent_path(std::string_view path);
// The last component when it is a plain name; empty otherwise (as for "/", "..", "a/..").
std::optional<std::string> file_name(std::string_view path);

// The absolute form of an existing `path` with every symbolic link, "." and ".." resolved; none
// when it cannot be computed. A path holding a NUL byte names nothing and has none.
std::optional<std::string> canonical_path(const std::string& path);
// True when `path`, symbolic links followed, is an existing directory.
bool is_directory(const std::string& path);

}  // namespace dp::base
