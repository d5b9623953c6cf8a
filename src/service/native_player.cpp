/*
 * Opens the web player window only after a fetched manifest agrees with the maker settings.
 * open_native_player checks the calling window first, then focuses an existing viewer without
 * using the network, and otherwise fetches, reads and compares the manifest before asking the
 * platform for a window. The manifest only gives permission: the address that is opened is built
 * from the settings. Each failing step ends the command with a fixed sentence.
 */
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
    // A response that declares no length is refused before its body is read. The declared length
    // is only the server's claim, so the same limit is passed to the read below.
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

std::optional<NativeManifest> read_native_manifest(const base::Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto tenant = value.find("tenant");
    auto sign_in = value.find("sign_in_url");
    if (tenant == value.end() || !tenant->is_string() || sign_in == value.end() ||
        !sign_in->is_string()) {
        return std::nullopt;
    }
    return NativeManifest{tenant->get<std::string>(), sign_in->get<std::string>()};
}

bool native_manifest_matches(const NativeManifest& manifest, const MakerSettings& settings) {
    return manifest.tenant == settings.native_service_id &&
           manifest.sign_in_url == settings.web_origin + "/";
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
    auto read = read_native_manifest(*manifest);
    if (!read || !native_manifest_matches(*read, settings)) return fail(kInvalidNativeService);

    auto page = base::Url::parse(settings.web_origin + "/");
    if (!page) return fail(kCouldNotOpen);
    ExternalWindow window{std::string(kViewerLabel), page->href(), std::string(kViewerTitle),
                          kViewerWidth, kViewerHeight};
    // No lock spans the has_window check and this call. If another call opened the viewer during
    // the fetch, the platform refuses the second window with that label and the answer is
    // kCouldNotOpen.
    if (!platform.open_window(window)) return fail(kCouldNotOpen);
    return base::Json(nullptr);
}

}  // namespace dp::service
