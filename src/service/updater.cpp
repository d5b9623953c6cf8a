/*
 * Asks an https endpoint for a release manifest, fetches the release it announces and swaps the
 * program file. An `Updater` comes only from `build`, which parses the key and the running version
 * first, so later steps can rely on both. `check` turns the manifest into a `PendingUpdate`, which
 * the caller hands to `download` and then, with the bytes, to `install`; both put the bytes
 * through `verify`. The steps share no changing state: each request builds its own client.
 */
#include "service/updater.h"

#include "service/bounded_body.h"
#include "service/executable_install.h"
#include "service/json_document.h"

namespace dp::service {

namespace {

// A missing key and a value of another type both give null. The pointer refers into `object` and
// must not outlive it; `check` copies the strings into its answer.
const std::string* string_field(const base::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

void https_only_client_option(base::HttpClientSettings& settings) {
    settings.https_only = true;
}

// The key is stored unparsed, so a bad one shows only when `build` answers `unavailable`.
UpdaterSettings updater_settings(std::string_view pubkey, bool require_signed_version) {
    UpdaterSettings settings;
    settings.public_key = pubkey;
    settings.require_signed_version = require_signed_version;
    settings.executable = running_executable();
    return settings;
}

Updater::Updater(UpdaterSettings settings, MinisignPublicKey key, std::optional<base::Url> endpoint,
                 SemanticVersion current)
    : settings_(std::move(settings)),
      key_(key),
      endpoint_(std::move(endpoint)),
      current_(std::move(current)) {}

std::variant<Updater, Updater::BuildError> Updater::build(const UpdaterSettings& settings,
                                                          std::optional<base::Url> endpoint) {
    // Tested before the key, so a bad address answers `endpoint` even when the key is unreadable
    // too.
    if (endpoint && (endpoint->scheme() != "https" || endpoint->hostname().empty())) {
        return BuildError::endpoint;
    }
    auto key = parse_minisign_public_key(settings.public_key);
    auto current = parse_semantic_version(settings.current_version);
    if (!key || !current) return BuildError::unavailable;
    return Updater(settings, *key, std::move(endpoint), std::move(*current));
}

Updater::CheckResult Updater::check() const {
    if (!endpoint_) return CheckFailed{};
    base::HttpClientSettings client_settings;
    // Connecting gets at most 30 seconds of the whole limit: the default 45 s gives 30 s, a limit
    // of 10 s gives 10 s.
    client_settings.connect_limit =
        std::min<std::chrono::milliseconds>(settings_.check_limit, std::chrono::seconds(30));
    client_settings.total_limit = settings_.check_limit;
    https_only_client_option(client_settings);
    client_settings.headers = {{"Accept", "application/json"}};
    auto client = base::HttpClient::create(std::move(client_settings));
    if (!client) return CheckFailed{};
    auto sent = client->get(endpoint_->href());
    if (!sent) return CheckFailed{};
    auto& response = sent.response();
    if (response.status() == 204) return NoUpdate{};
    if (response.status() != 200) return CheckFailed{};
    auto body = read_bounded_body(response, kMaxReleaseManifestBytes);
    auto* bytes = std::get_if<std::string>(&body);
    if (!bytes) return CheckFailed{};
    auto manifest = parse_json_document(*bytes);
    if (!manifest || !manifest->is_object()) return CheckFailed{};

    const std::string* version = string_field(*manifest, "version");
    const std::string* url = string_field(*manifest, "url");
    const std::string* signature = string_field(*manifest, "signature");
    if (!version || !url || !signature) return CheckFailed{};
    auto announced = parse_semantic_version(*version);
    auto download = base::Url::parse(*url);
    if (!announced || !download || signature->empty()) return CheckFailed{};
    // Equal versions count as no update, and so do older ones: with 0.2.0 running, 0.2.0 and 0.1.9
    // stop here and 0.2.1 goes on. A malformed manifest has already failed above, whatever version
    // it names.
    if (compare_versions(*announced, current_) <= 0) return NoUpdate{};
    return PendingUpdate{*version, download->href(), *signature};
}

std::optional<std::string> Updater::download(const PendingUpdate& update) const {
    base::HttpClientSettings client_settings;
    client_settings.read_limit = kDownloadStallLimit;
    https_only_client_option(client_settings);
    // Release files often live behind a redirect; each hop must be https too.
    client_settings.redirect_rule = [](const std::string&, const std::vector<std::string>&) {
        return base::RedirectAction::follow;
    };
    auto client = base::HttpClient::create(std::move(client_settings));
    if (!client) return std::nullopt;
    auto sent = client->get(update.url);
    if (!sent) return std::nullopt;
    auto& response = sent.response();
    if (response.status() < 200 || response.status() > 299) return std::nullopt;
    // Refuses an oversized file before its body is read; exactly 512 MiB still passes. The length
    // may be absent, so the read below applies the same limit.
    if (auto declared = response.content_length(); declared && *declared > kMaxDownloadBytes) {
        return std::nullopt;
    }
    auto body = read_bounded_body(response, kMaxDownloadBytes);
    auto* bytes = std::get_if<std::string>(&body);
    if (!bytes || !verify(update, *bytes)) return std::nullopt;
    // `bytes` points into `body`, so without the move the whole download would be copied.
    return std::move(*bytes);
}

bool Updater::install(const PendingUpdate& update, std::string_view bytes) const {
    // The order matters: when `verify` fails, the program file is not touched.
    return verify(update, bytes) && replace_executable(settings_.executable, bytes);
}

bool Updater::verify(const PendingUpdate& update, std::string_view bytes) const {
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) return false;
    // Comes before the signature test because it needs only the short comment, not a pass over the
    // whole download.
    if (settings_.require_signed_version &&
        !trusted_comment_names_version(signature->trusted_comment, update.version)) {
        return false;
    }
    return minisign_verify(key_, *signature, bytes);
}

}  // namespace dp::service
