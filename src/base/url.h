#pragma once
// URLs parsed as the URL Standard parses them, so the core reads an address exactly as the web
// page does: absolute URLs of every scheme, relative references against a base, the components,
// the serialized form (`href`) and the origin. Hosts go through IDNA (UTS #46, nontransitional)
// with libidn2; IPv4 hosts accept the numeric shorthands browsers accept.
//
// libidn2 holds non-ASCII labels to IDNA2008 as well, so a few hosts that browsers accept are
// refused here: non-ASCII labels with symbols, emoji or ASCII punctuation, or with a hyphen at
// either end or in third and fourth place. ASCII hosts (the "xn--" form too) are unaffected.
//
// A Url is an immutable value; parsing answers nullopt on failure and never any text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dp::base {

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
    HostKind kind = HostKind::empty;
    // The serialized host: "example.com" (ASCII, lower case), "127.0.0.1", "[::1]", an opaque
    // host of a non-special scheme as percent-encoded, or "" for the empty host.
    std::string text;

    bool operator==(const Host&) const = default;
};

// The host parser on its own: `special` for the hosts of http, https, ws, wss, ftp and file;
// otherwise the host is opaque unless it is an IPv6 address in brackets.
std::optional<Host> parse_host(std::string_view input, bool special = true);

// "http", "https", "ws", "wss", "ftp" and "file".
bool is_special_scheme(std::string_view scheme);
// 80, 443, 80, 443, 21 for the special schemes that have a port; nullopt for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// A tuple origin. Opaque origins (of file:, data:, non-special schemes) are represented by the
// absence of an Origin: an opaque origin equals no other origin.
struct Origin {
    std::string scheme;
    Host host;
    std::uint16_t port = 0;  // the scheme's default port when the URL names none

    // Scheme, host kind and text, and port must all match.
    bool operator==(const Origin&) const = default;
    // "https://example.com", with ":port" only when it differs from the scheme's default.
    std::string serialize() const;
};

class Url {
public:
    // An absolute URL.
    static std::optional<Url> parse(std::string_view input);
    // A URL reference resolved against `base` (an absolute URL stands as written).
    static std::optional<Url> parse(std::string_view input, const Url& base);

    const std::string& href() const { return href_; }
    // Lower case, without the ":".
    const std::string& scheme() const { return scheme_; }
    bool is_special() const { return is_special_scheme(scheme_); }

    // Percent-encoded as they appear in the href; empty when absent.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }

    // nullopt when the URL has no host at all (as "mailto:x"); the empty host of "file:///x"
    // is a Host of kind empty.
    const std::optional<Host>& host() const { return host_; }
    // The serialized host, or "" when there is none.
    std::string_view hostname() const;
    // The port when the URL names one other than the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port, or else the scheme's default (nullopt for a scheme without one).
    std::optional<std::uint16_t> port_or_default() const;

    // The serialized path ("/a/b"); for a URL with an opaque path ("mailto:x"), that path.
    std::string pathname() const;
    bool has_opaque_path() const { return opaque_path_; }
    // Without the "?" and "#"; nullopt when absent, "" when present and empty.
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // nullopt stands for an opaque origin.
    std::optional<Origin> origin() const;

    bool operator==(const Url& other) const { return href_ == other.href_; }

private:
    friend class UrlParser;
    Url() = default;
    void serialize();

    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;  // segments; one element holding the whole opaque path
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// UTF-8 percent-encoding of `text` with the component percent-encode set: every byte but ASCII
// alphanumerics and "!'()*-._~" becomes %XX. Safe for one path segment or one query value.
std::string percent_encode_component(std::string_view text);

// Percent-decodes `text`; a "%" not followed by two hex digits stays as it is. The result is
// raw bytes, which may be invalid UTF-8.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded serialization, as the page's URLSearchParams writes it:
// "name=value" pairs joined by "&", spaces as "+".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace dp::base
