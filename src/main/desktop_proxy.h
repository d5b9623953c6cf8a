#pragma once
// The desktop's proxy settings for every request of the core: GIO's proxy resolver (the GNOME
// settings, libproxy with the environment variables and the other desktops' settings, as the
// desktop provides) is asked for each address, as the webview asks it for the page.
// Thread-safe once installed; installed on the main thread at start-up.

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"

namespace dp::app {

// How long a request waits for the resolver's answer (a PAC script, a proxy daemon over
// D-Bus) before libcurl's own choice stands.
inline constexpr std::chrono::milliseconds kProxyLookupLimit{3000};

// What the resolver is asked about a request address: its origin ("https://host[:port]"), never
// its path, query or user name, which for a stream hold the account's user name and password
// and which a PAC script or a proxy daemon may log. None without a scheme-host-port origin.
std::optional<std::string> proxy_lookup_address(std::string_view url);

// The first of the resolver's answers (best first) that libcurl can use, as libcurl takes it.
// None when the first usable answer is "direct://" or when no answer is usable: libcurl's own
// choice from the proxy environment variables then stands, so they keep counting wherever the
// resolver answers direct (GNOME's mode "none", libproxy, which ignores ALL_PROXY, or a GIO
// without proxy modules).
std::optional<std::string> curl_proxy(const std::vector<std::string>& answers);

// The HTTP client's proxy hook on `resolver`. A request waits for the answer at most `limit`
// and no longer than its interrupt lets it; a request that stops (a recording's stop) cancels
// its lookup. A request given no answer in time takes the resolver's last answer for its origin
// (an answer that came after its request gave up counts too), or libcurl's own choice when there
// is none. While a lookup that its request gave up on is still unanswered, its origin is taken
// for stuck and later requests to it do not ask the resolver, so a resolver that hangs (a first
// fetch of a PAC script) neither delays every request nor piles up lookups; other origins are
// still asked, unless several lookups are overdue at once.
base::ProxyResolver desktop_proxy_resolver(GProxyResolver* resolver,
                                           std::chrono::milliseconds limit);

// Makes GIO's default proxy resolver the HTTP client's proxy hook.
void install_desktop_proxy();

}  // namespace dp::app
