/*
 * Parses URL text into a Url, normalises hosts and paths on the way, and builds origins and
 * percent-encoded strings. Url::parse() hands its text to a UrlParser, which cleans it and then
 * walks it byte by byte through a state machine, filling the fields of one Url and borrowing
 * missing parts from an optional base. Host text goes to parse_host(), which picks the IPv6,
 * opaque, IPv4 or domain route. A parse that fails yields nullopt. serialize() runs last and
 * builds href_ from the finished fields, so it must run again if a field changes later.
 */
#include "base/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/unicode.h"

namespace dp::base {

namespace {

// ---- Code point classes and percent-encoding -------------------------------------------------

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The percent-encode sets, each containing the one before it (form contains component).
enum class EncodeSet {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
    form
};

// Cases fall through from form to component, userinfo, path and query, so each of these adds its
// characters to those of the next. The special_query, fragment and c0_control cases return by
// themselves: an apostrophe is encoded in a special query but not in a path, and fragment has the
// backtick but not "#".
bool in_encode_set(unsigned char c, EncodeSet set) {
    // Control characters, DEL and the bytes of non-ASCII characters are encoded in every set, so
    // U+00E9 (C3 A9) becomes "%C3%A9".
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::form:
            if (c == '!' || c == '\'' || c == '(' || c == ')' || c == '~') return true;
            [[fallthrough]];
        case EncodeSet::component:
            // "%" joins at this level, so the path, userinfo and query sets leave an escape such
            // as "%20" as it is, while a component turns it into "%2520".
            if (c == '$' || c == '%' || c == '&' || c == '+' || c == ',') return true;
            [[fallthrough]];
        case EncodeSet::userinfo:
            if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                (c >= '[' && c <= ']') || c == '|')
                return true;
            [[fallthrough]];
        case EncodeSet::path:
            if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
            [[fallthrough]];
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::c0_control:
            return false;
    }
    return false;
}

// Input is UTF-8, so encoding each byte is encoding each code point as UTF-8.
void percent_encode_byte(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_encode_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
    for (char c : text) percent_encode_byte(out, static_cast<unsigned char>(c), set);
}

// ---- Hosts -----------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char c) {
    auto u = static_cast<unsigned char>(c);
    // The added "%" matters after percent-decoding: a "%" still present came from "%25" or a
    // malformed escape, and the domain is refused.
    return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or leading-zero octal. Values saturate
// just above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // A lone "0" has one character and stays decimal; "010" is octal 8 and "0x10" is 16.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
    std::uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        // Clamping at each step keeps the 64-bit product from overflowing, however long the number
        // is.
        value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + digit);
    }
    return value;
}

// Returns at least one part, empty for empty input, so callers may use back() without a check.
// "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t last = numbers.back();
    // The last number fills the bytes that the earlier ones leave. "1.2.3" has three numbers, so
    // the last must be below 2^16; the sum 3 + (1 << 24) + (2 << 16) is 1.2.0.3. A single number
    // may reach 2^32 - 1, and the capped value from parse_ipv4_number() fails here.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// Fills `address` from left to right with `piece` as the next slot; `compress` remembers the slot
// after "::", and the pieces behind it are moved to the end once the text is read. The input comes
// without brackets.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Past the end this gives NUL, which is neither a hex digit, ":" nor ".", so looking ahead
    // needs no length check.
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" itself takes one slot, which stays zero, so it stands for at least one zero
        // piece.
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::nullopt;
        if (in[p] == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && p < in.size() && is_hex(in[p])) {
            value = value * 16 + hex_value(in[p]);
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex belong to an IPv4 tail: go back and read them as
            // decimal. The tail needs two pieces, so it may start at slot 6 at the latest.
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // -1 means no digit yet. A further digit after a leading 0 is refused, so "0"
                    // passes and "01" does not.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece: "1.2" gives 1 * 0x100 + 2 = 0x0102, and the
                // slot advances after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", is refused; "1::" passes, since its second
            // colon is read on the next turn.
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        // Moves the pieces read after "::" to the end, last one first. For "::1", `compress` is 1
        // and `swaps` is 1, so slot 1 is swapped with slot 7, and the zeros left behind form the
        // gap.
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // Inside the address the piece before has already written one colon, so one more
            // completes "::"; at the start both are needed. 1:0:0:0:0:0:0:2 becomes "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::uint16_t v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int nibble = (v >> shift) & 0xF;
            // Leading zero digits are dropped, but the last digit is written in any case: 0x00a0
            // gives "a0" and 0 gives "0".
            if (nibble || started || shift == 0) {
                out += kHex[nibble];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Splits a domain into labels at the four full stops that UTS #46 maps to "." (U+002E,
// U+3002, U+FF0E, U+FF61), keeping each stop.
std::vector<std::pair<std::string_view, std::string_view>> split_labels(std::string_view s) {
    std::vector<std::pair<std::string_view, std::string_view>> labels;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        std::size_t stop_length = 0;
        if (s[i] == '.') {
            stop_length = 1;
        } else if (s.substr(i, 3) == "\xE3\x80\x82" || s.substr(i, 3) == "\xEF\xBC\x8E" ||
                   s.substr(i, 3) == "\xEF\xBD\xA1") {
            stop_length = 3;
        }
        if (stop_length) {
            labels.emplace_back(s.substr(start, i - start), s.substr(i, stop_length));
            i += stop_length;
            start = i;
        } else {
            // Going byte by byte cannot match inside a character, because each three-byte stop
            // begins with a UTF-8 lead byte.
            ++i;
        }
    }
    labels.emplace_back(s.substr(start), std::string_view{});
    return labels;
}

bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

struct IdnFree {
    void operator()(char* p) const { idn2_free(p); }
};

// Domain to ASCII with beStrict false. An ASCII domain is only lowered, whatever its labels
// look like, as browsers do. Otherwise ASCII labels need only lower case and the others go
// through libidn2's UTS #46 nontransitional mapping and checks one label at a time, so that an
// ASCII label beside them is not held to the stricter checks libidn2 applies.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    if (is_ascii(domain)) {
        for (char c : domain) out += lower(c);
        return out;
    }
    for (auto [label, stop] : split_labels(domain)) {
        // An "xn--" label goes through libidn2 even though it is ASCII, so its encoded form is
        // checked when the domain as a whole is not ASCII.
        if (is_ascii(label) && !starts_with_xn(label)) {
            for (char c : label) out += lower(c);
        } else {
            std::string lowered;
            for (char c : label) lowered += lower(c);
            char* converted = nullptr;
            int rc = idn2_to_ascii_8z(lowered.c_str(), &converted,
                                      IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
            // Takes ownership before the result is tested, so the buffer is freed on the failure
            // return too.
            std::unique_ptr<char, IdnFree> owner(converted);
            if (rc != IDN2_OK || !converted) return std::nullopt;
            out += converted;
        }
        if (!stop.empty()) out += '.';
    }
    return out;
}

// Hosts of non-special schemes are not decoded, lowered or mapped. "%" is not forbidden here and
// stays as written; control and non-ASCII bytes that pass the check are percent-encoded.
std::optional<Host> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (is_forbidden_host_code_point(c)) return std::nullopt;
    std::string out;
    percent_encode_into(out, input, EncodeSet::c0_control);
    return Host{HostKind::opaque, std::move(out)};
}

// ---- Path helpers ----------------------------------------------------------------------------

bool is_single_dot(std::string_view s) {
    // The escape "%2e" counts as a dot in either letter case, so an escaped dot segment is
    // resolved like a plain one.
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

bool is_double_dot(std::string_view s) {
    if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
    // "C:" and "C|/x" qualify, "C:x" does not: the drive must be followed by the end, a slash, a
    // backslash, "?" or "#".
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// ---- Public helpers --------------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// The scheme "file" is special yet has no default port, and origin() relies on that to give file
// URLs no origin.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Turns host text into its normalised form, or nullopt when it is refused. `special` chooses the
// strict domain route; without it an empty host is allowed and other text stays opaque. Brackets
// mean IPv6 under either kind of scheme.
std::optional<Host> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return Host{HostKind::ipv6, serialize_ipv6(*address)};
    }
    if (!special) {
        if (input.empty()) return Host{HostKind::empty, ""};
        return parse_opaque_host(input);
    }
    if (input.empty()) return std::nullopt;
    // Decoding comes before the checks, so an escaped character such as "%2F" is refused like a
    // plain "/". Bytes that are not UTF-8 after decoding become U+FFFD.
    std::string domain = utf8_lossy(percent_decode(input));
    // A forbidden ASCII code point survives the mapping unchanged, so refusing it now gives the
    // same answer and keeps NUL away from libidn2's C strings.
    for (char c : domain)
        if (is_forbidden_domain_code_point(c)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    // Mapping can turn non-ASCII characters into ASCII ones, so the result is checked again.
    for (char c : *ascii)
        if (is_forbidden_domain_code_point(c)) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::nullopt;
        return Host{HostKind::ipv4, serialize_ipv4(*address)};
    }
    return Host{HostKind::domain, std::move(*ascii)};
}

std::string Origin::serialize() const {
    std::string out = scheme + "://" + host.text;
    // The port is left out when it is the scheme's default: https with 443 shows none, with 8443
    // it ends in ":8443".
    if (port != default_port(scheme)) out += ":" + std::to_string(port);
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An incomplete or malformed escape such as "%4" or "%zz" is copied unchanged. Decoded
        // output is not scanned again, so "%2541" gives "%41" and not "A". The result can hold NUL
        // and bytes that are not UTF-8.
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string percent_encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    percent_encode_into(out, text, EncodeSet::component);
    return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    // A space becomes "+", and a real "+" becomes "%2B" through the form set, so the two stay
    // distinct: the pair "a b", "1+1" is written "a+b=1%2B1".
    auto encode = [&out](std::string_view s) {
        for (char c : s) {
            if (c == ' ')
                out += '+';
            else
                percent_encode_byte(out, static_cast<unsigned char>(c), EncodeSet::form);
        }
    };
    for (const auto& [name, value] : pairs) {
        // Even an empty pair writes "=", so a non-empty `out` means that a pair came before.
        if (!out.empty()) out += '&';
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

// ---- The parser ------------------------------------------------------------------------------

class UrlParser {
public:
    // `base` may be null; otherwise it is kept as a pointer and must outlive run().
    UrlParser(std::string_view input, const Url* base) : base_(base) {
        // Leading and trailing C0 controls and spaces go, then every tab and newline.
        std::size_t begin = 0, end = input.size();
        while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
        while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
        std::string cleaned;
        cleaned.reserve(end - begin);
        for (char c : input.substr(begin, end - begin))
            if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
        // From here on the text is valid UTF-8, which byte-wise percent-encoding relies on.
        input_ = utf8_lossy(cleaned);
    }

    std::optional<Url> run();

private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    // Real bytes are 0 to 255, so -1 cannot be mistaken for a NUL in the text.
    static constexpr int kEof = -1;

    // The code point at `p` as a byte; non-ASCII bytes only ever get appended or encoded.
    int at(std::ptrdiff_t p) const {
        return p >= 0 && static_cast<std::size_t>(p) < input_.size()
                   ? static_cast<unsigned char>(input_[p])
                   : kEof;
    }
    std::string_view remaining() const {
        std::size_t next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view{};
    }
    // Reads url_.scheme_, so a state must set the scheme before it asks.
    bool special() const { return is_special_scheme(url_.scheme_); }

    // Drops the last segment for ".." or for a relative reference. The drive of a file URL stays:
    // with "C:" as the one segment nothing is removed, so ".." cannot climb above it.
    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty()) path.pop_back();
    }

    const Url* base_;
    std::string input_;
    std::ptrdiff_t pointer_ = 0;
    Url url_;
};

// Runs the state machine once; url_ is moved out at the end, so a parser object serves one call.
// Many branches decrease pointer_ as they change state: the loop increases it again, and the new
// state then sees the same byte. This also holds at the end of the text, where stepping back lets
// the next state handle kEof before the loop ends.
std::optional<Url> UrlParser::run() {
    State state = State::scheme_start;
    // Shared by the states for scheme, credentials, host, port, path segment and query. A state
    // must leave it empty for the next one, except that scheme_start passes on its first letter
    // and file_host keeps a drive letter.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const Url* base = base_;

    for (pointer_ = 0;; ++pointer_) {
        int c = at(pointer_);
        switch (state) {
            case State::scheme_start:
                if (c != kEof && is_alpha(static_cast<char>(c))) {
                    buffer += lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --pointer_;
                }
                break;

            case State::scheme:
                if (c != kEof &&
                    (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' ||
                     c == '-' || c == '.')) {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url_.scheme_ = std::move(buffer);
                    buffer.clear();
                    // Picks the next state by scheme: "file" has rules of its own, a special
                    // scheme equal to the base's may still be relative ("https:page"), other
                    // special schemes need a host, and the rest depend on whether a slash follows.
                    if (url_.scheme_ == "file") {
                        state = State::file;
                    } else if (special() && base && base->scheme_ == url_.scheme_) {
                        state = State::special_relative_or_authority;
                    } else if (special()) {
                        state = State::special_authority_slashes;
                    } else if (!remaining().empty() && remaining()[0] == '/') {
                        state = State::path_or_authority;
                        ++pointer_;
                    } else {
                        url_.opaque_path_ = true;
                        // An opaque path is one string in path_[0]; it must exist before the
                        // opaque_path state appends to it.
                        url_.path_.assign(1, std::string{});
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // No colon ended the scheme, as in "page.html": start over, and the loop moves
                    // pointer_ from -1 to 0.
                    pointer_ = -1;
                }
                break;

            case State::no_scheme:
                // Without a base a relative reference cannot be resolved, and a base with an
                // opaque path such as "mailto:x" accepts a fragment alone.
                if (!base || (base->opaque_path_ && c != '#')) return std::nullopt;
                if (base->opaque_path_ && c == '#') {
                    url_.scheme_ = base->scheme_;
                    url_.path_ = base->path_;
                    url_.opaque_path_ = true;
                    url_.query_ = base->query_;
                    url_.fragment_ = "";
                    state = State::fragment;
                } else if (base->scheme_ != "file") {
                    state = State::relative;
                    --pointer_;
                } else {
                    state = State::file;
                    --pointer_;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++pointer_;
                } else {
                    state = State::relative;
                    --pointer_;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --pointer_;
                }
                break;

            case State::relative:
                url_.scheme_ = base->scheme_;
                if (c == '/' || (special() && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    url_.username_ = base->username_;
                    url_.password_ = base->password_;
                    url_.host_ = base->host_;
                    url_.port_ = base->port_;
                    url_.path_ = base->path_;
                    url_.query_ = base->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::fragment;
                    } else if (c != kEof) {
                        // A new path drops the base's query and last segment: "c" against "/a/b?q"
                        // gives "/a/c".
                        url_.query_.reset();
                        shorten_path();
                        state = State::path;
                        --pointer_;
                    }
                }
                break;

            case State::relative_slash:
                if (special() && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    // A reference such as "/x" keeps the base's credentials, host and port; path
                    // and query start empty.
                    url_.username_ = base->username_;
                    url_.password_ = base->password_;
                    url_.host_ = base->host_;
                    url_.port_ = base->port_;
                    state = State::path;
                    --pointer_;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && !remaining().empty() && remaining()[0] == '/')
                    ++pointer_;
                else
                    --pointer_;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --pointer_;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // The earlier "@" turned out to belong to the credentials and is put back in
                    // escaped form: "a@b@h" gives the user name "a%40b" and the host "h".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first colon separates user name and password and is dropped; later
                        // ones are encoded as "%3A".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_byte(password_token_seen ? url_.password_ : url_.username_,
                                            static_cast<unsigned char>(b), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    // Goes back to the start of the buffered text, which the host state then reads
                    // again. For "h/" the buffer holds one byte, so pointer_ drops by 2 and the
                    // loop adds 1, landing on "h".
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special());
                    if (!host) return std::nullopt;
                    url_.host_ = std::move(host);
                    buffer.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    --pointer_;
                    if (special() && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special());
                    if (!host) return std::nullopt;
                    url_.host_ = std::move(host);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::port:
                if (c != kEof && is_digit(static_cast<char>(c))) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after each digit, so `port` cannot overflow however many
                            // digits follow.
                            if (port > 65535) return std::nullopt;
                        }
                        if (default_port(url_.scheme_) == port)
                            url_.port_.reset();
                        else
                            url_.port_ = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --pointer_;
                } else {
                    return std::nullopt;
                }
                break;

            case State::file:
                url_.scheme_ = "file";
                // A file URL has a host even when none is named, and serialize() writes "//"
                // because the optional is set.
                url_.host_ = Host{};
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme_ == "file") {
                    url_.host_ = base->host_;
                    url_.path_ = base->path_;
                    url_.query_ = base->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        if (!starts_with_windows_drive_letter(
                                std::string_view(input_).substr(pointer_)))
                            shorten_path();
                        else
                            url_.path_.clear();
                        state = State::path;
                        --pointer_;
                    }
                } else {
                    state = State::path;
                    --pointer_;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme_ == "file") {
                        url_.host_ = base->host_;
                        if (!starts_with_windows_drive_letter(
                                std::string_view(input_).substr(pointer_)) &&
                            !base->path_.empty() &&
                            is_normalized_windows_drive_letter(base->path_[0]))
                            url_.path_.push_back(base->path_[0]);
                    }
                    state = State::path;
                    --pointer_;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer_;
                    if (is_windows_drive_letter(buffer)) {
                        // The buffer is kept: it becomes the first path segment.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url_.host_ = Host{};
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::nullopt;
                        if (host->kind == HostKind::domain && host->text == "localhost")
                            host = Host{};
                        url_.host_ = std::move(host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                if (special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') --pointer_;
                } else if (c == '?') {
                    url_.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url_.fragment_ = "";
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --pointer_;
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    bool slash = c == '/' || (special() && c == '\\');
                    // A closing ".." or "." with no slash behind it adds an empty segment to keep
                    // the trailing slash: "/a/b/.." removes "b", adds "" and gives "/a/". With a
                    // slash, the next segment follows anyway.
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash) url_.path_.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url_.path_.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url_.scheme_ == "file" && url_.path_.empty() &&
                            is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url_.path_.push_back(std::move(buffer));
                    }
                    // Also needed after the move above, which leaves the string's contents
                    // unspecified.
                    buffer.clear();
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::fragment;
                    }
                } else {
                    // Encoding while collecting does not disturb the dot tests, since the path set
                    // leaves "%" and "." alone and "%2e" stays recognisable.
                    percent_encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url_.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url_.fragment_ = "";
                    state = State::fragment;
                } else if (c == ' ' && !remaining().empty() &&
                           (remaining()[0] == '?' || remaining()[0] == '#')) {
                    // Kept visible, a space here would be lost as trailing space on reparsing.
                    url_.path_[0] += "%20";
                } else if (c != kEof) {
                    percent_encode_byte(url_.path_[0], static_cast<unsigned char>(c),
                                        EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#' || c == kEof) {
                    // query_ was set to "" on entry, so it can be dereferenced. Special schemes
                    // also encode the apostrophe.
                    percent_encode_into(*url_.query_, buffer,
                                        special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url_.fragment_ = "";
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::fragment:
                if (c != kEof)
                    percent_encode_byte(*url_.fragment_, static_cast<unsigned char>(c),
                                        EncodeSet::fragment);
                break;
        }
        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    url_.serialize();
    return std::move(url_);
}

// ---- Url -------------------------------------------------------------------------------------

std::optional<Url> Url::parse(std::string_view input) {
    return UrlParser(input, nullptr).run();
}

std::optional<Url> Url::parse(std::string_view input, const Url& base) {
    return UrlParser(input, &base).run();
}

void Url::serialize() {
    href_ = scheme_ + ":";
    if (host_) {
        href_ += "//";
        if (has_credentials()) {
            href_ += username_;
            if (!password_.empty()) href_ += ":" + password_;
            href_ += '@';
        }
        href_ += host_->text;
        if (port_) href_ += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without a host, a path that starts with an empty segment would begin with "//" and be
        // read back as a host. "foo:/.//x" has the segments "" and "x" and is written with "/."
        // again.
        href_ += "/.";
    }
    href_ += pathname();
    if (query_) href_ += "?" + *query_;
    if (fragment_) href_ += "#" + *fragment_;
}

std::string_view Url::hostname() const {
    return host_ ? std::string_view(host_->text) : std::string_view{};
}

std::optional<std::uint16_t> Url::port_or_default() const {
    return port_ ? port_ : default_port(scheme_);
}

std::string Url::pathname() const {
    if (opaque_path_) return path_.empty() ? std::string{} : path_[0];
    std::string out;
    // A slash goes before each segment: no segments give "", one empty segment gives "/", and "a"
    // with "" gives "/a/".
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::optional<Origin> Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = Url::parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https"))
            return inner->origin();
        return std::nullopt;
    }
    auto port = default_port(scheme_);
    if (!port || !host_) return std::nullopt;  // file: and non-special schemes are opaque
    return Origin{scheme_, *host_, port_ ? *port_ : *port};
}

}  // namespace dp::base
