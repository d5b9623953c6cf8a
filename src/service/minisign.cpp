/*
 * Decodes minisign key and signature files and verifies messages with them. Each parser unwraps
 * two layers: the outer base64 gives the text of the file, and the base64 lines inside it give
 * binary records of fixed size. minisign_verify then checks two signatures with the same key, one
 * over the message and one over that signature plus the trusted comment. The trusted comment is
 * therefore proven only once minisign_verify has returned true; parsing alone proves nothing about
 * it.
 */
#include "service/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace dp::service {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
    // sodium_init answers 0 on the first call and 1 when the library is already initialized, so
    // only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // Four characters carry three bytes, and the extra 3 leaves room for a partial group: 56
    // characters reserve 45 bytes for the 42 they decode to.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given `end`, the decoder stops at the first character outside the alphabet and still reports
    // success. Comparing `end` with the end of the text is what rejects trailing characters, a
    // line end included.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The file's lines without their line ends ("\n" or "\r\n"); a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        // A final "\n" leaves the text empty here and adds no blank line. Blank lines elsewhere
        // are kept and count towards the exact line counts the parsers demand.
        text.remove_prefix(end + 1);
    }
    return lines;
}

// `from` must hold at least N bytes, as nothing is checked here; the parsers compare the decoded
// sizes first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
    std::memcpy(to.data(), from.data(), N);
}

bool verify_detached(const std::array<std::uint8_t, 64>& signature, std::string_view message,
                     const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
    auto file = decode_base64(base64_file);
    if (!file) return std::nullopt;
    auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
    auto raw = decode_base64(lines[1]);
    // The key record is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
    MinisignPublicKey key;
    copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view base64_file) {
    auto file = decode_base64(base64_file);
    if (!file) return std::nullopt;
    auto lines = lines_of(*file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return std::nullopt;
    }
    auto raw = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // The signature record is 2 + 8 + 64 = 74 bytes; the global signature is a bare 64 bytes with
    // no algorithm or key id.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::nullopt;
    MinisignSignature signature;
    // Letter case alone tells the forms apart: "ED" signs the hash, "Ed" the message itself.
    if (raw->compare(0, 2, "ED") == 0) {
        signature.prehashed = true;
    } else if (raw->compare(0, 2, "Ed") != 0) {
        return std::nullopt;
    }
    copy_bytes(signature.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(signature.signature, std::string_view(*raw).substr(10, 64));
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_bytes(signature.global_signature, *global);
    return signature;
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view message) {
    // The key id only rules out the wrong key early; the proof lies in the two checks below.
    if (!sodium_ready() || signature.key_id != key.key_id) return false;
    if (signature.prehashed) {
        // BLAKE2b mixes the output length into its result, so a digest of another length would not
        // be a prefix of this one and would not verify.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
        crypto_generichash(hash.data(), hash.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        if (!verify_detached(
                signature.signature,
                std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()),
                key.key)) {
            return false;
        }
    } else if (!verify_detached(signature.signature, message, key.key)) {
        return false;
    }
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix, so a comment taken from another signature fails.
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                               signature.signature.size());
    signed_comment += signature.trusted_comment;
    return verify_detached(signature.global_signature, signed_comment, key.key);
}

bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
    while (!comment.empty()) {
        auto end = comment.find_first_of(" \t");
        std::string_view word = comment.substr(0, end);
        // The whole rest of the word must be equal: "version:1.2.3" names "1.2.3" but not "1.2".
        // Repeated blanks give empty words, which match nothing.
        if (word.starts_with("version:") && word.substr(8) == version) return true;
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace dp::service
