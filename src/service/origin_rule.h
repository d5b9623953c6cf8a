#pragma once
// The rule every service, panel and maker origin must pass: an https URL that is nothing but
// an origin. Pure; callable from any thread.

#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace dp::service {

// The parsed URL, or one of the rule's two sentences: one for text that is no URL at all, one
// for a URL that is more (or other) than an https origin.
Result<base::Url> validate_service_origin(std::string_view text);

}  // namespace dp::service
