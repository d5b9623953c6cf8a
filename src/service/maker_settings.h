#pragma once
// The maker's servers as the core knows them: the app origin (service directory, web player
// manifest, update endpoint), the web origin that window "native-viewer" shows, and the native
// service identifier the web player manifest must name. Compiled in; builds made with test
// settings take them from the environment when set, so tests and the demo can point the core at
// the fake world. Callable from any thread.

#include <functional>
#include <optional>
#include <string>

namespace dp::service {

inline constexpr const char* kMakerAppOrigin = "https://app.zelto.tv";
inline constexpr const char* kMakerWebOrigin = "https://zelto.tv";
inline constexpr const char* kNativeServiceId = "zelto-desktop";

// Read only by builds made with test settings.
inline constexpr const char* kMakerAppOriginVariable = "DP_MAKER_APP_ORIGIN";
inline constexpr const char* kMakerWebOriginVariable = "DP_MAKER_WEB_ORIGIN";
inline constexpr const char* kNativeServiceIdVariable = "DP_NATIVE_SERVICE_ID";

struct MakerSettings {
    // Origins without a trailing "/", e.g. "https://app.zelto.tv". The app origin is checked by
    // the origin rule where it is used; a web origin that passes the rule is kept in its
    // serialized form, so it compares byte for byte with the origin of a navigation.
    std::string app_origin;
    std::string web_origin;
    std::string native_service_id;
};

// The compiled-in values.
MakerSettings default_maker_settings();

// The compiled-in values with each set, non-empty variable in its place, as `lookup` answers
// them (lookup answers none for an unset variable).
MakerSettings maker_settings_from(
    const std::function<std::optional<std::string>(const char* name)>& lookup);

// What the running program uses: the compiled-in values, or in builds made with test settings
// those from the process environment. Read once.
const MakerSettings& maker_settings();

}  // namespace dp::service
