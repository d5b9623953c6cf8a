#include "service/native_player.h"

#include <string>
#include <variant>

#include "base/http_client.h"
#include "base/url.h"
#include "service/bounded_body.h"
#include "service/json_document.h"
#include "service/service_texts.h"

namespace dp::service {

namespace {

bool string_equals(const base::Json& object, const char* key, std::string_view expected) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

Result<base::Json> fetch_manifest(const MakerSettings& settings) {
    base::HttpClientSettings client_settings;
    client_settings.connect_limit = kManifestTimeLimit;
    client_settings.total_limit = kManifestTimeLimit;
    auto client = base::HttpClient::create(std::move(client_settings));
    if (!client) return fail(kGatewayUnavailable);

    auto sent = client->get(settings.app_origin + std::string(kManifestPath));
    if (!sent) return fail(kGatewayUnavailable);
    auto& response = sent.response();
    const auto declared = response.content_length();
    if (response.status() != 200 || !declared || *declared > kMaxManifestBytes) {
        return fail(kNativeSignInUnavailable);
    }
    auto body = read_bounded_body(response, kMaxManifestBytes);
    auto* bytes = std::get_if<std::string>(&body);
    if (!bytes) return fail(kInvalidManifest);
    auto manifest = parse_json_document(*bytes);
    if (!manifest) return fail(kInvalidManifest);
    return std::move(*manifest);
}

}  // namespace

bool native_manifest_matches(const base::Json& manifest, const MakerSettings& settings) {
    return manifest.is_object() && string_equals(manifest, "tenant", settings.native_service_id) &&
           string_equals(manifest, "sign_in_url", settings.web_origin + "/");
}

Result<base::Json> open_native_player(ServicePlatform& platform, std::string_view caller_label,
                                      const MakerSettings& settings) {
    if (caller_label != kMainWindowLabel) return fail(kNotFromPlayer);
    if (platform.has_window(kViewerLabel)) {
        if (!platform.focus_window(kViewerLabel)) return fail(kCouldNotFocus);
        return base::Json(nullptr);
    }

    auto manifest = fetch_manifest(settings);
    if (!manifest) return manifest.failure();
    if (!native_manifest_matches(*manifest, settings)) return fail(kInvalidNativeService);

    auto page = base::Url::parse(settings.web_origin + "/");
    if (!page) return fail(kCouldNotOpen);
    ExternalWindow window{std::string(kViewerLabel), page->href(), std::string(kViewerTitle),
                          kViewerWidth, kViewerHeight};
    if (!platform.open_window(window)) return fail(kCouldNotOpen);
    return base::Json(nullptr);
}

}  // namespace dp::service
