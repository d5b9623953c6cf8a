#include "main/desktop_proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

#include "base/http_client.h"
#include "base/url.h"

namespace dp::app {

std::optional<std::string> proxy_lookup_address(std::string_view url) {
    auto parsed = base::Url::parse(url);
    if (!parsed) return std::nullopt;
    auto origin = parsed->origin();
    if (!origin) return std::nullopt;
    return origin->serialize();
}

std::optional<std::string> curl_proxy(const std::vector<std::string>& answers) {
    for (const auto& answer : answers) {
        const auto end = answer.find("://");
        if (end == std::string::npos) continue;
        std::string scheme = answer.substr(0, end);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string rest = answer.substr(end);
        if (scheme == "direct") return std::nullopt;
        if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") {
            return scheme + rest;
        }
        // GIO's SOCKS5 hands the host name to the proxy, which libcurl calls "socks5h".
        if (scheme == "socks5") return "socks5h" + rest;
    }
    return std::nullopt;
}

void install_desktop_proxy() {
    // Owned by GIO for the life of the process.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver) return;
    base::set_proxy_resolver([resolver](const std::string& url) -> std::optional<std::string> {
        auto address = proxy_lookup_address(url);
        if (!address) return std::nullopt;
        GError* error = nullptr;
        gchar** proxies = g_proxy_resolver_lookup(resolver, address->c_str(), nullptr, &error);
        if (!proxies) {
            // No answer (a PAC script that failed, say): libcurl's own choice stands.
            g_clear_error(&error);
            return std::nullopt;
        }
        std::vector<std::string> answers;
        for (gchar** p = proxies; *p; ++p) answers.emplace_back(*p);
        g_strfreev(proxies);
        return curl_proxy(answers);
    });
}

}  // namespace dp::app
