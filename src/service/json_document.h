#pragma once
// Parses a server's answer as exactly one JSON value. Nesting is limited so that writing the
// value out again (which recurses) stays far from the end of a thread's stack. Pure.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace dp::service {

inline constexpr std::size_t kMaxJsonDepth = 512;

// None when the bytes are not one valid JSON value in UTF-8, or nest deeper than the limit.
std::optional<base::Json> parse_json_document(std::string_view bytes);

}  // namespace dp::service
