#pragma once
// The desktop's proxy settings for every request of the core: GIO's proxy resolver (the GNOME
// settings, libproxy with the environment variables and the other desktops' settings, as the
// desktop provides) is asked for each address, as the webview asks it for the page.
// Thread-safe once installed; installed on the main thread at start-up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dp::app {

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

// Makes GIO's default proxy resolver the HTTP client's proxy hook.
void install_desktop_proxy();

}  // namespace dp::app
