#pragma once
// Collects a response body into memory up to a size limit, for the maker's small JSON answers
// and the update download. One thread per reader.

#include <cstddef>
#include <string>
#include <variant>

#include "base/http_client.h"

namespace dp::service {

struct BodyTooLarge {};
struct BodyBroken {};  // the body broke off or ran out of time

// The whole body, or why not: reading stops as soon as a piece would pass `limit` bytes.
std::variant<std::string, BodyTooLarge, BodyBroken> read_bounded_body(base::BodyReader& body,
                                                                      std::size_t limit);

}  // namespace dp::service
