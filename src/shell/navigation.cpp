#include "shell/navigation.h"

#include <glib.h>

#include <memory>

namespace dp::shell {

namespace {

struct OwnOrigin {
    std::string_view scheme;
    std::string_view host;
};
constexpr OwnOrigin kOwnOrigins[] = {{kOwnPageScheme, kOwnPageHost}};

// Schemes whose origin is a tuple (scheme, host, port); every other scheme has an opaque one.
bool has_tuple_origin(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == kOwnPageScheme || scheme == kLocalFileScheme;
}

}  // namespace

bool is_own_origin(const NavigationRequest& request) {
    if (!request.host) return false;
    for (const auto& own : kOwnOrigins) {
        if (request.scheme == own.scheme && *request.host == own.host) return true;
    }
    return false;
}

std::string NavigationRequest::origin() const {
    if (!host || !has_tuple_origin(scheme)) return "null";
    std::string out = scheme + "://";
    // An IPv6 address keeps its brackets in the serialisation.
    if (host->find(':') != std::string::npos) {
        out += "[" + *host + "]";
    } else {
        out += *host;
    }
    if (port >= 0) out += ":" + std::to_string(port);
    return out;
}

std::optional<NavigationRequest> parse_navigation(std::string webview_label, std::string url) {
    GError* error = nullptr;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
        g_uri_parse(url.c_str(),
                    static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                    &error),
        &g_uri_unref);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    NavigationRequest request;
    request.webview_label = std::move(webview_label);
    request.url = std::move(url);
    std::unique_ptr<char, decltype(&g_free)> scheme(
        g_ascii_strdown(g_uri_get_scheme(uri.get()), -1), &g_free);
    request.scheme = scheme.get();
    // Domains compare in lower case, as the URL parser writes them.
    const char* host = g_uri_get_host(uri.get());
    if (host && *host) {
        std::unique_ptr<char, decltype(&g_free)> lower(g_ascii_strdown(host, -1), &g_free);
        request.host = lower.get();
    }
    request.port = g_uri_get_port(uri.get());
    if ((request.scheme == "https" && request.port == 443) ||
        (request.scheme == "http" && request.port == 80)) {
        request.port = -1;
    }
    return request;
}

}  // namespace dp::shell
