#include "shell/own_page.h"

#include "base/unicode.h"

namespace dp::shell {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string content_type_for(std::string_view path) {
    struct Type {
        std::string_view suffix, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
    };
    for (const auto& t : kTypes) {
        if (ends_with(path, t.suffix)) return std::string(t.type);
    }
    return "application/octet-stream";
}

std::string page_csp(std::string_view configured_csp, const std::vector<HashSource>& hashes) {
    std::string out;
    std::size_t start = 0;
    while (start <= configured_csp.size()) {
        std::size_t end = configured_csp.find(';', start);
        if (end == std::string_view::npos) end = configured_csp.size();
        std::string_view directive = trim(configured_csp.substr(start, end - start));
        start = end + 1;
        if (directive.empty()) continue;
        std::string_view name = directive.substr(0, directive.find(' '));
        std::string text(directive);
        for (const auto& h : hashes) {
            if ((name == "script-src" && h.kind == HashKind::Script) ||
                (name == "style-src" && h.kind == HashKind::Style)) {
                text += ' ';
                text += h.text;
            }
        }
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

OwnPageResponse serve_own_page(const AssetSource& assets, std::string_view configured_csp,
                               std::string_view request_path) {
    std::string_view raw = request_path;
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = base::utf8_lossy(percent_decode(raw));
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    OwnPageResponse response;
    for (std::string candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                  std::string("/index.html")}) {
        if (auto body = assets.get(candidate)) {
            response.status = 200;
            response.body = std::move(*body);
            response.path = std::move(candidate);
            break;
        }
    }
    if (response.status != 200) return response;
    response.content_type = content_type_for(response.path);
    if (ends_with(response.path, ".html")) {
        response.csp = page_csp(configured_csp, assets.hash_sources(response.path));
    }
    return response;
}

}  // namespace dp::shell
