/*
 * Parses bytes into one JSON value, turning both syntax errors and excessive nesting into an empty
 * optional.
 */
#include "service/json_document.h"

namespace dp::service {

namespace {
struct TooDeep {};
}  // namespace

std::optional<base::Json> parse_json_document(std::string_view bytes) {
    auto limit_depth = [](int depth, base::Json::parse_event_t event, base::Json&) {
        // The outermost container has depth 0, so 512 levels pass and the 513th throws. Returning
        // false would only discard that value and parse on.
        if ((event == base::Json::parse_event_t::object_start ||
             event == base::Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        auto value = base::Json::parse(bytes, limit_depth, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

}  // namespace dp::service
