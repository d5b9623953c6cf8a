#include "shell/navigation.h"

#include "base/url.h"

namespace dp::shell {

namespace {

struct OwnOrigin {
    std::string_view scheme;
    std::string_view host;
};
constexpr OwnOrigin kOwnOrigins[] = {{kOwnPageScheme, kOwnPageHost}};

}  // namespace

bool is_own_origin(const NavigationRequest& request) {
    if (!request.host) return false;
    for (const auto& own : kOwnOrigins) {
        if (request.scheme == own.scheme && *request.host == own.host) return true;
    }
    return false;
}

std::optional<NavigationRequest> parse_navigation(std::string webview_label, std::string url) {
    // WebKit hands over addresses as the page wrote them once resolved, so a stray "%" in a
    // path, query or fragment is normal; the URL Standard parser takes them as the page did.
    auto parsed = base::Url::parse(url);
    if (!parsed) return std::nullopt;
    NavigationRequest request;
    request.webview_label = std::move(webview_label);
    request.url = std::move(url);
    request.scheme = parsed->scheme();
    if (parsed->host() && parsed->host()->kind != base::HostKind::empty) {
        request.host = parsed->host()->text;
    }
    if (auto port = parsed->port()) request.port = *port;
    // A blob: address takes the origin of the address inside it.
    auto origin = parsed->origin();
    request.origin = origin ? origin->serialize() : "null";
    return request;
}

}  // namespace dp::shell
