#pragma once
// The application's own updater. The update endpoint answers a small release manifest:
//
//   {"version": "0.2.0",
//    "url": "https://.../desktop-player-0.2.0",
//    "signature": "<base64 of the minisign signature file of the download>"}
//
// or status 204 when it announces nothing. A release counts when its version ranks above the
// running one. Its download is accepted only when the signature verifies against the key of the
// configuration's "updater" section and, as that section requires, its trusted comment names the
// announced version ("version:0.2.0"), so an old signed release cannot be passed off as a new one.
// Installing replaces the running program file. Every request goes over https only. One thread per
// Updater.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http_client.h"
#include "base/url.h"
#include "service/minisign.h"
#include "service/semver.h"
#include "service/service.h"

namespace dp::service {

// The build takes it from the configuration's "version".
inline constexpr std::string_view kRunningVersion = DP_VERSION;
inline constexpr std::string_view kUpdatePath = "/api/desktop/updates/latest.json";
inline constexpr std::chrono::seconds kCheckTimeLimit{45};
inline constexpr std::size_t kMaxReleaseManifestBytes = 65536;
// The download is held in memory until it is installed.
inline constexpr std::size_t kMaxDownloadBytes = 512u << 20;
// The download has no overall limit (slow lines, large files); only a connection that sends
// nothing for this long is given up.
inline constexpr std::chrono::seconds kDownloadStallLimit{120};

struct UpdaterSettings {
    std::string public_key;  // base64 of a minisign public key file
    // The signature's trusted comment must name the announced version.
    bool require_signed_version = true;
    std::string current_version{kRunningVersion};
    std::string executable;  // the file an installation replaces
    std::chrono::milliseconds check_limit{kCheckTimeLimit};
};

// Applied to every HTTP client the updater builds, for the check and for the download: any
// address (redirect targets included) whose scheme is not https is refused.
void https_only_client_option(base::HttpClientSettings& settings);

// The settings of the configuration's "updater" section (its `pubkey` and
// `requireSignedVersion`) with the running version and the running program's file.
UpdaterSettings updater_settings(std::string_view pubkey, bool require_signed_version);

class Updater {
public:
    enum class BuildError { endpoint, unavailable };
    struct NoUpdate {};
    struct CheckFailed {};
    using CheckResult = std::variant<NoUpdate, PendingUpdate, CheckFailed>;

    // `endpoint`: the release manifest's address, which must be https (none: an updater that
    // only downloads and installs). Fails `unavailable` when the key or the version cannot be
    // read.
    static std::variant<Updater, BuildError> build(const UpdaterSettings& settings,
                                                   std::optional<base::Url> endpoint);

    // Asks the endpoint; a release whose download address does not parse is a failure.
    CheckResult check() const;

    // The download's bytes once fetched whole and verified; none on any failure.
    std::optional<std::string> download(const PendingUpdate& update) const;

    // Verifies `bytes` once more and puts them in place of the program file.
    bool install(const PendingUpdate& update, std::string_view bytes) const;

    // Whether `bytes` carry the update's signature by the key (naming its version when that is
    // required).
    bool verify(const PendingUpdate& update, std::string_view bytes) const;

private:
    Updater(UpdaterSettings settings, MinisignPublicKey key, std::optional<base::Url> endpoint,
            SemanticVersion current);

    UpdaterSettings settings_;
    MinisignPublicKey key_;
    std::optional<base::Url> endpoint_;
    SemanticVersion current_;
};

}  // namespace dp::service
