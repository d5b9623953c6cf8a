#include "service/origin_rule.h"

#include "service/service_texts.h"

namespace dp::service {

Result<base::Url> validate_service_origin(std::string_view text) {
    auto url = base::Url::parse(text);
    if (!url) return fail(kOriginUnparsable);
    // Empty queries and fragments count too: "https://host/?" is not a bare origin.
    const bool bare = url->scheme() == "https" && url->host().has_value() &&
                      !url->hostname().empty() && url->username().empty() &&
                      url->password().empty() && url->pathname() == "/" && !url->query() &&
                      !url->fragment();
    if (!bare) return fail(kOriginNotBare);
    return std::move(*url);
}

}  // namespace dp::service
