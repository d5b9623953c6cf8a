#pragma once
// The maker's release signing key: base64 of its minisign public key file. Every update is
// verified against it before it is installed. The secret half never enters the repository;
// README.md says how releases are signed.

#include <string_view>

namespace dp::service {

inline constexpr std::string_view kReleasePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTVENzY3M0UxMkMzQThGOApSV1Q0cU1NU1BtZlhw"
    "WVpGNDhLdjNqeGVwakZucXVTZHR0Wmd1VXdHRzdmL1pUTHNjZExxNWo0aQo=";

}  // namespace dp::service
