/*
 * Answers a request for one of the program's pages from an AssetSource. serve_own_page decodes the
 * path, tries candidates in order and derives the content type from the one found, not from the
 * path requested. For an HTML result, page_csp then merges that page's hashes into the configured
 * policy. Nothing is kept between calls.
 */
#include "shell/own_page.h"

#include "base/unicode.h"
#include "base/url.h"

namespace dp::shell {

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
        if (path.ends_with(t.suffix)) return std::string(t.type);
    }
    return "application/octet-stream";
}

std::string page_csp(std::string_view configured_csp, const std::vector<HashSource>& hashes) {
    std::string out;
    std::size_t start = 0;
    // After the last directive `start` is one past the size, which ends the loop. A trailing ";"
    // leaves `start` equal to the size and gives one more, empty piece, which is skipped.
    while (start <= configured_csp.size()) {
        std::size_t end = configured_csp.find(';', start);
        if (end == std::string_view::npos) end = configured_csp.size();
        std::string_view directive =
            base::trim_ascii_white_space(configured_csp.substr(start, end - start));
        start = end + 1;
        if (directive.empty()) continue;
        // For a directive without values find gives npos, and substr then takes the whole text as
        // the name.
        std::string_view name = directive.substr(0, directive.find(' '));
        std::string text(directive);
        // Hashes join directives that the policy already has; no directive is created for them.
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
    // "/docs/" and "/docs" thus try the same candidates, and "/" becomes empty and selects the
    // index page.
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = base::utf8_lossy(base::percent_decode(raw));
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    OwnPageResponse response;
    // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and finally "/index.html". An
    // unknown path therefore gets the index page with status 200, and 404 remains for a source
    // without one.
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
    if (response.path.ends_with(".html")) {
        response.csp = page_csp(configured_csp, assets.hash_sources(response.path));
    }
    return response;
}

}  // namespace dp::shell
