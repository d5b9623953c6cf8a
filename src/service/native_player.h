#pragma once
// The command `open_native_player`: opens the maker's web player in window "native-viewer" once
// the maker's manifest names the maker's own service and web site; a window already open only
// takes the focus. Runs on a pool thread; keeps no state (the shell knows the window).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "service/maker_settings.h"
#include "service/service_platform.h"

namespace dp::service {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kViewerLabel = "native-viewer";
inline constexpr std::string_view kViewerTitle = "Zelto";
inline constexpr int kViewerWidth = 1152;
inline constexpr int kViewerHeight = 790;
inline constexpr std::string_view kManifestPath = "/storage/desktop-native/manifest.json";
inline constexpr std::chrono::seconds kManifestTimeLimit{5};
inline constexpr std::size_t kMaxManifestBytes = 4096;

// What the core reads of the maker's web player manifest; other keys are ignored.
struct NativeManifest {
    std::string tenant;
    std::string sign_in_url;
};

// None unless the value is an object whose `tenant` and `sign_in_url` are strings.
std::optional<NativeManifest> read_native_manifest(const base::Json& value);

// Whether the manifest names the native service and the maker web site, byte for byte: no
// trimming, no case folding, no URL normalisation.
bool native_manifest_matches(const NativeManifest& manifest, const MakerSettings& settings);

// JSON null once the window is focused or opened, or one sentence. `caller_label` is the label
// of the window whose page called.
Result<base::Json> open_native_player(ServicePlatform& platform, std::string_view caller_label,
                                      const MakerSettings& settings = maker_settings());

}  // namespace dp::service
