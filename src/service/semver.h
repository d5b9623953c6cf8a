#pragma once
// Semantic versions (semver.org 2.0.0): strict parsing and precedence. Pure.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dp::service {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; build metadata dropped
};

// None unless the text is MAJOR.MINOR.PATCH with optional "-pre.release" and "+build", without
// leading zeros in numbers, a "v" prefix or surrounding blanks.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers first; a pre-release comes before its release; pre-release identifiers
// compare numerically when both are numbers, numbers before words, words by ASCII, fewer first.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace dp::service
