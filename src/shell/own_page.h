#pragma once
// Serving the program's own pages from the embedded front-end: path fallbacks, content types
// and, for an HTML page, the Content-Security-Policy header with the page's hash sources.
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/front_end_files.h"

namespace dp::shell {

struct OwnPageResponse {
    int status = 404;  // 200, or 404 when not even the index page exists
    std::string path;  // the table path that was served
    std::string content_type;
    std::string body;
    std::optional<std::string> csp;  // only for HTML pages
};

// Answers a request path of the own-page origin (as it appears in the URL, still
// percent-encoded). Tries the path, then the path with ".html", then with "/index.html",
// then "index.html".
OwnPageResponse serve_own_page(const AssetSource& assets, std::string_view configured_csp,
                               std::string_view request_path);

// The configured policy with every script hash appended to `script-src` and every style hash
// to `style-src`.
std::string page_csp(std::string_view configured_csp, const std::vector<HashSource>& hashes);

std::string content_type_for(std::string_view path);

}  // namespace dp::shell
