#pragma once
// JSON on nlohmann-json. Answers keep their keys in the order we insert them (ordered_json) and
// are written compactly; non-ASCII text is written unchanged.

#include <nlohmann/json.hpp>
#include <string>

namespace dp::base {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD rather than throwing.
inline std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dp::base
