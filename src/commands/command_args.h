#pragma once
// Reading a command's JSON arguments by key, with the texts for a missing key and a
// value of the wrong type or range. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace dp::commands {

// `args` is the call's argument object. Each answers the value or the text naming the
// command and the key.
Result<std::string> arg_text(const base::Json& args, std::string_view command,
                             std::string_view key);
Result<std::uint32_t> arg_u32(const base::Json& args, std::string_view command,
                              std::string_view key);
// A missing key and null both give none.
Result<std::optional<std::uint32_t>> arg_optional_u32(const base::Json& args,
                                                      std::string_view command,
                                                      std::string_view key);
Result<bool> arg_bool(const base::Json& args, std::string_view command, std::string_view key);

// How the argument reader names a JSON value it did not expect. Never quotes text the page
// sent (it may carry an address with credentials); numbers are written out.
std::string describe_json_value(const base::Json& value);

}  // namespace dp::commands
