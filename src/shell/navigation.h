#pragma once
// What a navigation hook sees of a URL about to load, and the origins under which the shell
// serves the program's own pages.

#include <optional>
#include <string>
#include <string_view>

namespace dp::shell {

// The program's own pages: the custom scheme on the loopback host name.
inline constexpr std::string_view kOwnPageScheme = "dp";
inline constexpr std::string_view kOwnPageHost = "localhost";
// The local file protocol: "dp-file://localhost" followed by the percent-encoded absolute path.
inline constexpr std::string_view kLocalFileScheme = "dp-file";

struct NavigationRequest {
    std::string webview_label;
    std::string url;
    std::string scheme;  // lower case
    // Serialized as the URL parser writes it ("[::1]" for IPv6); none for "data:", "about:",
    // "blob:" and an empty host.
    std::optional<std::string> host;
    int port = -1;  // -1 when the URL gives none or the scheme's default
    // The ASCII serialisation of the URL's origin: scheme "://" host, and ":" port when it is
    // not the scheme's default; "null" for an opaque origin. A "blob:" address has the origin
    // of the http or https address inside it.
    std::string origin = "null";
};

// Parses an absolute URL as the URL Standard does. None when it does not parse.
std::optional<NavigationRequest> parse_navigation(std::string webview_label, std::string url);

// True when the URL's scheme and host are those of one of the origins under which the shell
// serves the program's own pages; port, path, query and fragment are not looked at.
bool is_own_origin(const NavigationRequest& request);

}  // namespace dp::shell
