#pragma once
// Ed25519 signatures in minisign's file formats, checked with libsodium: a public key file (a
// comment line and the key line) and a signature file (untrusted comment, signature, trusted
// comment, and the global signature that binds the trusted comment to the signature). Both the
// legacy form (the file itself signed) and the default pre-hashed form (its BLAKE2b-512 hash
// signed) verify. Pure; callable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dp::service {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key from the base64 text of a public key file (as the configuration carries it).
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// A signature from the base64 text of a signature file (as a release manifest carries it).
std::optional<MinisignSignature> parse_minisign_signature(std::string_view base64_file);

// True when `signature` was made by `key` over `message`, and its trusted comment by the same key.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view message);

// True when a blank- or tab-separated word of the trusted comment is "version:" + `version`.
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

}  // namespace dp::service
