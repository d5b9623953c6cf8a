/*
 * Starts from the compiled-in values, lays the non-empty answers of a lookup function over them,
 * and then brings the web origin into serialized form. DP_TEST_SETTINGS decides at compile time
 * whether the running program does this or takes the compiled-in values as they are.
 */
#include "service/maker_settings.h"

#include <cstdlib>

#include "service/origin_rule.h"

namespace dp::service {

MakerSettings default_maker_settings() {
    return {kMakerAppOrigin, kMakerWebOrigin, kNativeServiceId};
}

MakerSettings maker_settings_from(
    const std::function<std::optional<std::string>(const char* name)>& lookup) {
    MakerSettings settings = default_maker_settings();
    auto take = [&](const char* name, std::string& field) {
        if (auto value = lookup(name); value && !value->empty()) field = std::move(*value);
    };
    take(kMakerAppOriginVariable, settings.app_origin);
    take(kMakerWebOriginVariable, settings.web_origin);
    take(kNativeServiceIdVariable, settings.native_service_id);
    // A web origin that fails the rule stays as given. One that passes loses a trailing "/", so
    // code that appends "/" gets exactly one.
    if (auto web = validate_service_origin(settings.web_origin)) {
        settings.web_origin = web->origin()->serialize();
    }
    return settings;
}

const MakerSettings& maker_settings() {
    // Threads that race here still run the initializer once; later changes to the environment are
    // not seen.
    static const MakerSettings settings = [] {
#ifdef DP_TEST_SETTINGS
        return maker_settings_from([](const char* name) -> std::optional<std::string> {
            if (const char* value = std::getenv(name)) return std::string(value);
            return std::nullopt;
        });
#else
        return default_maker_settings();
#endif
    }();
    return settings;
}

}  // namespace dp::service
