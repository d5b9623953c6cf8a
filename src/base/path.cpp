#include "base/path.h"

#include <algorithm>

#include "base/unicode.h"

namespace dp::base {

std::vector<PathComponent> path_components(std::string_view path) {
    std::vector<PathComponent> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back({PathComponent::Kind::Root, {}});
        i = 1;
    }
    bool first = true;
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(i, end - i);
        if (!piece.empty()) {
            if (piece == ".") {
                // Kept only as the very first piece of a relative path.
                if (first && out.empty()) out.push_back({PathComponent::Kind::CurDir, {}});
            } else if (piece == "..") {
                out.push_back({PathComponent::Kind::ParentDir, {}});
            } else {
                out.push_back({PathComponent::Kind::Normal, piece});
            }
        }
        first = false;
        i = end + 1;
    }
    return out;
}

std::strong_ordering compare_paths(std::string_view a, std::string_view b) {
    auto ca = path_components(a);
    auto cb = path_components(b);
    std::size_t n = std::min(ca.size(), cb.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (ca[k].kind != cb[k].kind) return ca[k].kind <=> cb[k].kind;
        if (ca[k].kind == PathComponent::Kind::Normal) {
            // string_view compares through char_traits<char>, which orders as unsigned bytes.
            int c = ca[k].name.compare(cb[k].name);
            if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    return ca.size() <=> cb.size();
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

std::string lossy_utf8(std::string_view bytes) {
    return utf8_lossy(bytes);
}

}  // namespace dp::base
