/*
 * Parses version text by cutting it from the right: build metadata after the first "+", then the
 * pre-release after the first "-", then the three numbers. compare_versions builds on what the
 * parser guarantees, above all that numeric identifiers have no leading zeros, so a
 * SemanticVersion filled in by other means must keep that rule.
 */
#include "service/semver.h"

#include <algorithm>
#include <charconv>

namespace dp::service {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// "0" passes but "01" does not, and a value beyond 64 bits gives none instead of wrapping around.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Returns at least one part and keeps empty ones: "1..2" gives "1", "" and "2". The checks on each
// part then reject doubled, leading or trailing separators.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    // Build metadata must go first because it may contain "-": in "1.0.0+a-b" a search for the
    // dash would otherwise find a pre-release. A second "+" stays in the metadata and fails the
    // identifier check.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.')) {
            if (!is_identifier(id)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            // Numeric identifiers follow the rules of the core numbers, so "01" and values beyond
            // 64 bits are refused, while "a01" is a word and passes.
            if (!is_identifier(id) || (is_digits(id) && !number(id))) return std::nullopt;
            version.pre_release.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]);
    auto minor = number(core[1]);
    auto patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        const bool x_num = is_digits(x);
        const bool y_num = is_digits(y);
        if (x_num && y_num) {
            // Same digits without leading zeros: the longer is the larger number.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            // At equal length the text order of digits is their numeric order. Lengths were
            // compared first because as text "10" would sort before "9".
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (x_num != y_num) {
            return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // Reached only when the shared identifiers are all equal: "alpha" against "alpha.1" compares 1
    // with 2 and comes out less.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace dp::service
