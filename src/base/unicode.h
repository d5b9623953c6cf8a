#pragma once
// Unicode helpers on ICU: strict UTF-8 decoding and the character classes the core needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dp::base {

bool is_valid_utf8(std::string_view bytes);

// Decodes one code point at `pos` of valid or invalid UTF-8; advances `pos`. An invalid
// sequence answers nullopt and advances past the maximal invalid subpart (as the URL and
// Encoding standards count replacement characters).
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos);

// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);

// Letters and numbers in the Unicode sense: the Alphabetic property, or general category
// Nd, Nl or No.
bool is_alphanumeric(char32_t cp);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes Unicode white space from both ends of UTF-8 text (invalid bytes are not space).
std::string_view trim_white_space(std::string_view text);
// Removes ASCII white space (tab, line feed, form feed, carriage return, space) from both
// ends, as header values and policy directives are trimmed.
std::string_view trim_ascii_white_space(std::string_view text);

}  // namespace dp::base
