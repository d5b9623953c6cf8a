/*
 * Looks up one key in a command's JSON arguments, checks the value's type and range, and answers
 * either the C++ value or a refusal sentence. The four readers share one path: find_key locates
 * the value, a type check or read_u32 judges it, and invalid words the mismatch through
 * describe_json_value. Nothing is converted between JSON types, and no state is kept between
 * calls.
 */
#include "commands/command_args.h"

#include <limits>

#include "commands/texts.h"

namespace dp::commands {

namespace {

// Arguments that are not an object hold no keys, so a required one is then reported as missing.
// The pointer looks into `args` and lasts only as long as that value stays unchanged.
const base::Json* find_key(const base::Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

Failure invalid(std::string_view command, std::string_view key, std::string_view expected,
                const base::Json& value) {
    return fail(texts::invalid_argument(
        command, key,
        "expected " + std::string(expected) + ", found " + describe_json_value(value)));
}

constexpr std::string_view kU32 = "a whole number from 0 to 4294967295";

Result<std::uint32_t> read_u32(const base::Json& value, std::string_view command,
                               std::string_view key) {
    // Unsigned is tested first because is_number_integer is true for unsigned values too, and one
    // above the int64 range would be misread by the signed branch. 4294967295 passes, while
    // 4294967296 and -1 fall through to the refusal, as does 5.0, which is stored as a float.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    } else if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) {
            return static_cast<std::uint32_t>(n);
        }
    }
    return invalid(command, key, kU32, value);
}

}  // namespace

std::string describe_json_value(const base::Json& value) {
    switch (value.type()) {
        case base::Json::value_t::null:
            return "null";
        case base::Json::value_t::boolean:
            return value.get<bool>() ? "the boolean true" : "the boolean false";
        case base::Json::value_t::number_integer:
        case base::Json::value_t::number_unsigned:
        case base::Json::value_t::number_float:
            return "the number " + value.dump();
        case base::Json::value_t::string:
            return "text";
        case base::Json::value_t::array:
            return "a list";
        case base::Json::value_t::object:
            return "an object";
        default:
            return "an unreadable value";
    }
}

Result<std::string> arg_text(const base::Json& args, std::string_view command,
                             std::string_view key) {
    const base::Json* value = find_key(args, key);
    if (!value) return fail(texts::missing_argument(command, key));
    // A key that is present with null is refused here as "expected text, found null", not as
    // missing; an empty string is accepted.
    if (!value->is_string()) return invalid(command, key, "text", *value);
    return value->get<std::string>();
}

Result<std::uint32_t> arg_u32(const base::Json& args, std::string_view command,
                              std::string_view key) {
    const base::Json* value = find_key(args, key);
    if (!value) return fail(texts::missing_argument(command, key));
    return read_u32(*value, command, key);
}

Result<std::optional<std::uint32_t>> arg_optional_u32(const base::Json& args,
                                                      std::string_view command,
                                                      std::string_view key) {
    const base::Json* value = find_key(args, key);
    // None is a successful answer and differs from 0, which comes back as a value. Anything else
    // of the wrong type is still refused.
    if (!value || value->is_null()) return std::optional<std::uint32_t>{};
    auto n = read_u32(*value, command, key);
    if (!n) return n.failure();
    return std::optional<std::uint32_t>{*n};
}

Result<bool> arg_bool(const base::Json& args, std::string_view command, std::string_view key) {
    const base::Json* value = find_key(args, key);
    if (!value) return fail(texts::missing_argument(command, key));
    if (!value->is_boolean()) return invalid(command, key, "a boolean", *value);
    return value->get<bool>();
}

}  // namespace dp::commands
