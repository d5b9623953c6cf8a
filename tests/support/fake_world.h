#pragma once
// Starts the fake world (tests/support/fake-world.mjs) for one test: HTTPS servers on loopback
// addresses with a test CA that clients made afterwards trust (DP_TEST_CA_FILE), scenario
// addresses, responses scripted by the test and the log of the requests the servers saw.
// Stopping it (the destructor) closes every connection. Also: the packet pattern that the world
// sends, and a fake "ffmpeg" put first on PATH.
// One thread uses a FakeWorld at a time.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace dp::test {

// Bytes [offset, offset + count) of the world's packet pattern: 188-byte transport packets whose
// bytes tell their own position (same function as pattern_bytes in world/bodies.mjs).
std::string pattern_bytes(std::uint64_t offset, std::size_t count);

struct WorldHost {
    std::string address;
    int https = 0;      // the scenarios over TLS with a certificate of the test CA
    int http = 0;       // the same scenarios over plain HTTP
    int silent = 0;     // accepts connections and never sends a byte (no TLS handshake)
    int untrusted = 0;  // the scenarios over TLS with a certificate nobody trusts
    int proxy = 0;      // an HTTP proxy that opens CONNECT tunnels (logged as scheme "proxy")
};

class FakeWorld {
public:
    // Starts the world on these loopback addresses and waits until it is ready; throws
    // std::runtime_error when it cannot start.
    explicit FakeWorld(std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3"});
    ~FakeWorld();
    FakeWorld(const FakeWorld&) = delete;
    FakeWorld& operator=(const FakeWorld&) = delete;

    const std::string& ca_file() const { return ca_file_; }
    const WorldHost& host(std::size_t index = 0) const { return hosts_.at(index); }

    // "https://127.0.0.2:PORT"; url() appends `path` (which starts with "/").
    std::string origin(std::size_t host = 0) const;
    std::string url(std::string_view path, std::size_t host = 0) const;
    std::string http_url(std::string_view path, std::size_t host = 0) const;
    std::string silent_url(std::string_view path, std::size_t host = 0) const;
    std::string untrusted_url(std::string_view path, std::size_t host = 0) const;

    // Sends one control command ({"op": ...}) and answers the world's reply; throws
    // std::runtime_error when the world refuses it or cannot read it.
    base::Json call(base::Json command);
    // Writes `text` to the world's control channel as it is, ahead of the next command's line:
    // tests of the channel itself send a broken command this way.
    void send_text(std::string_view text);

    // Requests of `path` get `responses` in order, the last one again and again. A response is
    // {status, headers, body, stall, cut, chunked, delay_ms}; see world/world.mjs.
    void script(const std::string& path, base::Json responses);
    // Requests whose path (with query) starts with `prefix`, oldest first: {id, scheme, host,
    // method, path, httpVersion, headers, connection, proxied (it came through a tunnel of a
    // world proxy), closed, finished}.
    std::vector<base::Json> requests(const std::string& prefix = "");
    // Waits until `count` requests match `prefix` (and, when `closed` is set, have had their
    // connection closed), at most `timeout_ms`; throws when they do not come.
    std::vector<base::Json> wait_requests(const std::string& prefix, std::size_t count = 1,
                                          bool closed = false, int timeout_ms = 30000);

private:
    std::string read_line(int timeout_ms);
    void stop();

    pid_t pid_ = -1;
    int to_world_ = -1;
    int from_world_ = -1;
    std::string buffered_;
    std::int64_t next_id_ = 1;
    std::string ca_file_;
    std::vector<WorldHost> hosts_;
};

// A fake "ffmpeg" first on PATH while it lives (tests/support/fake-ffmpeg.sh). It records its
// arguments and behaves as `mode` says.
class FakeFfmpeg {
public:
    enum class Mode {
        output_then_fail,  // writes `bytes` bytes to its output, exits 1
        output_success,    // writes `bytes` bytes, exits 0
        empty_success,     // writes nothing, exits 0
        output_then_hang,  // writes `bytes` bytes, then waits until killed
        killed_by_signal,  // writes `bytes` bytes, then ends by SIGKILL
        stuck,             // ignores SIGTERM, SIGINT and SIGHUP, writes nothing, never ends
        absent,            // no ffmpeg on PATH at all
    };
    explicit FakeFfmpeg(Mode mode, std::size_t bytes = 1000);
    ~FakeFfmpeg();
    FakeFfmpeg(const FakeFfmpeg&) = delete;
    FakeFfmpeg& operator=(const FakeFfmpeg&) = delete;

    // The arguments of every run so far (without the program name).
    std::vector<std::vector<std::string>> runs() const;
    // The process of every run so far, in the same order. Each leads a process group of its own
    // (the conversion starts it so), which the destructor ends should it still run.
    std::vector<pid_t> pids() const;

private:
    std::vector<std::string> run_files() const;

    std::string dir_;
    std::string old_path_;
    bool had_path_ = false;
};

// Whether a process of process group `group` still runs; an ended process that its parent has
// not yet waited for does not count.
bool process_group_runs(pid_t group);

}  // namespace dp::test
