#pragma once
// Release keys and signatures in minisign's formats, made with libsodium for tests that need a
// key of their own, and a way to run a program and wait for it.

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace dp::service::test {

inline std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

class TestKey {
public:
    TestKey() {
        if (sodium_init() < 0) throw std::runtime_error("no libsodium");
        crypto_sign_keypair(public_.data(), secret_.data());
        randombytes_buf(id_.data(), id_.size());
    }

    // Base64 of the public key file, as the updater takes it.
    std::string public_key() const {
        std::string raw = "Ed" + bytes(id_) + bytes(public_);
        return to_base64("untrusted comment: test key\n" + to_base64(raw) + "\n");
    }

    // Base64 of a signature file over `message`.
    std::string sign(std::string_view message, const std::string& trusted_comment,
                     bool prehashed = true) const {
        std::array<unsigned char, 64> hash{};
        std::string_view signed_part = message;
        if (prehashed) {
            crypto_generichash(hash.data(), hash.size(),
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), nullptr, 0);
            signed_part = std::string_view(reinterpret_cast<const char*>(hash.data()), 64);
        }
        std::string signature = detached(signed_part);
        std::string global = detached(signature + trusted_comment);
        std::string raw = (prehashed ? "ED" : "Ed") + bytes(id_) + signature;
        return to_base64("untrusted comment: test signature\n" + to_base64(raw) +
                         "\ntrusted comment: " + trusted_comment + "\n" + to_base64(global) + "\n");
    }

private:
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& a) {
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }
    std::string detached(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> out{};
        crypto_sign_detached(out.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_.data());
        return bytes(out);
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
    std::array<unsigned char, 8> id_{};
};

// Runs `args` (searched on PATH) with standard input and output on /dev/null and answers its exit
// status, or -1 when it could not start or did not exit normally.
inline int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace dp::service::test
