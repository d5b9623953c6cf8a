/*
 * Splits byte-string paths into components and answers comparison, parent and name questions from
 * them, along with two file-system queries. ComponentCursor does the splitting and drops empty
 * pieces and inner "." pieces; path_components() collects its output, while compare_paths() steps
 * two cursors side by side and builds no vector. Component names are views into the caller's text,
 * so that text must outlive them.
 */
#include "base/path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace dp::base {

namespace {

// Walks the components of a path without allocating; the catalog compares paths this way
// on every lookup, so comparisons must stay cheap.
class ComponentCursor {
public:
    explicit ComponentCursor(std::string_view path) : path_(path) {
        if (!path_.empty() && path_[0] == '/') {
            root_pending_ = true;
            pos_ = 1;
        }
    }

    // Hands out the pending root first, then one component per call, and nullopt once the text is
    // used up.
    std::optional<PathComponent> next() {
        if (root_pending_) {
            root_pending_ = false;
            started_ = true;
            return PathComponent{PathComponent::Kind::Root, {}};
        }
        // pos_ moves one past the separator or the end, so after the last piece it is size() + 1
        // and the loop stops. An empty path gives one empty piece, which is skipped, and then
        // nullopt.
        while (pos_ <= path_.size()) {
            std::size_t end = path_.find('/', pos_);
            if (end == std::string_view::npos) end = path_.size();
            std::string_view piece = path_.substr(pos_, end - pos_);
            // Must be computed before pos_ moves on: "./a" keeps its "." because that piece starts
            // at 0, while "a/./b" and "/./b" drop theirs.
            bool first = !started_ && pos_ == 0;
            pos_ = end + 1;
            if (piece.empty()) continue;
            if (piece == ".") {
                // Kept only as the very first piece of a relative path.
                if (!first) continue;
                started_ = true;
                return PathComponent{PathComponent::Kind::CurDir, {}};
            }
            started_ = true;
            if (piece == "..") return PathComponent{PathComponent::Kind::ParentDir, {}};
            return PathComponent{PathComponent::Kind::Normal, piece};
        }
        return std::nullopt;
    }

private:
    std::string_view path_;
    std::size_t pos_ = 0;
    bool root_pending_ = false;
    bool started_ = false;
};

}  // namespace

std::vector<PathComponent> path_components(std::string_view path) {
    std::vector<PathComponent> out;
    ComponentCursor cursor(path);
    while (auto c = cursor.next()) out.push_back(*c);
    return out;
}

std::strong_ordering compare_paths(std::string_view a, std::string_view b) {
    // Identical bytes up to a separator are identical components: skip them, so that paths of
    // one folder compare at the cost of their file names.
    auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    auto common = static_cast<std::size_t>(diff.first - a.begin());
    if (common > 0) {
        // For "/m/a" and "/m/b" three bytes agree, the cut falls at 2, and "/a" is compared with
        // "/b". Both remainders keep the separator, so both cursors start with a root and stay in
        // step.
        std::size_t cut = a.rfind('/', common - 1);
        if (cut != std::string_view::npos && cut > 0) {
            a.remove_prefix(cut);
            b.remove_prefix(cut);
        }
    }
    ComponentCursor ca(a), cb(b);
    for (;;) {
        auto x = ca.next();
        auto y = cb.next();
        // false orders before true, so the path that ends first is less ("a" before "a/b"), and
        // two that end together are equal.
        if (!x || !y) return x.has_value() <=> y.has_value();
        if (x->kind != y->kind) return x->kind <=> y->kind;
        if (x->kind == PathComponent::Kind::Normal) {
            // string_view compares through char_traits<char>, which orders as unsigned bytes.
            int c = x->name.compare(y->name);
            if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<std::string> parent_path(std::string_view path) {
    auto comps = path_components(path);
    if (comps.empty()) return std::nullopt;
    if (comps.size() == 1 && comps[0].kind == PathComponent::Kind::Root) return std::nullopt;
    std::vector<std::string_view> pieces;
    // Leaves out the last component. "/a/b" keeps "" and "a", joined as "/a"; "name" keeps nothing
    // and gives an engaged optional holding an empty string, unlike "/", which returned nullopt
    // above.
    for (std::size_t k = 0; k + 1 < comps.size(); ++k) {
        switch (comps[k].kind) {
            case PathComponent::Kind::Root:
                pieces.push_back("");
                break;
            case PathComponent::Kind::CurDir:
                pieces.push_back(".");
                break;
            case PathComponent::Kind::ParentDir:
                pieces.push_back("..");
                break;
            case PathComponent::Kind::Normal:
                pieces.push_back(comps[k].name);
                break;
        }
    }
    // A lone root piece is the empty string, which joining would turn into "" instead of "/".
    if (pieces.size() == 1 && pieces[0].empty()) return std::string("/");
    std::string out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(pieces[k].data(), pieces[k].size());
    }
    return out;
}

std::optional<std::string> file_name(std::string_view path) {
    auto comps = path_components(path);
    if (comps.empty() || comps.back().kind != PathComponent::Kind::Normal) return std::nullopt;
    return std::string(comps.back().name);
}

std::optional<std::string> canonical_path(const std::string& path) {
    // The system calls stop at the first NUL; the rest of the path would be ignored silently.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // With a null buffer realpath() allocates its answer with malloc, so the pointer is released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool is_directory(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace dp::base
