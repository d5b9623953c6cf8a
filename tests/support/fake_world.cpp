/*
 * Runs a Node process as a fake HTTP(S) world and exchanges JSON with it over two pipes, one line
 * per message. The constructor spawns it, waits for the ready line and keeps the reported ports
 * and CA path. After that call() numbers each command and reads lines until the answer with that
 * number comes; script(), requests() and wait_requests() go through it. stop() serves both the
 * destructor and a constructor that failed after making the pipes. FakeFfmpeg instead changes PATH
 * and other environment variables of this process, and learns of its runs from files in a
 * temporary folder.
 */
#include "support/fake_world.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/http_client.h"

extern char** environ;

namespace dp::test {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The first start of a test run makes certificates and media; later starts reuse them.
constexpr int kReadyTimeoutMs = 180'000;
constexpr int kStopTimeoutMs = 10'000;

std::runtime_error world_error(const std::string& what) {
    return std::runtime_error("fake world: " + what);
}

// The reset to -1 keeps a repeated call from closing a number that has since been given to another
// file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe may take only part of the data, so the rest is sent in further rounds. With SIGPIPE
// ignored, a world that has ended shows up here as a failed write and becomes an exception.
void write_all_or_throw(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw world_error("cannot write to the world");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string make_temp_dir(const std::string& stem) {
    // mkdtemp replaces the six X in place, so `pattern` itself becomes the name of the new folder.
    std::string pattern = (fs::temp_directory_path() / (stem + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    return pattern;
}

}  // namespace

// Each byte follows from its absolute offset alone, so a range can start in the middle of a
// packet: offset 189 is packet k = 1, byte j = 1, hence 0x1f.
std::string pattern_bytes(std::uint64_t offset, std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t n = 0; n < count; ++n) {
        const std::uint64_t i = offset + n;
        const std::uint64_t k = i / 188;
        const std::uint64_t j = i % 188;
        unsigned b;
        if (j == 0) {
            b = 0x47;
        } else if (j == 1) {
            b = 0x1f;
        } else if (j == 2) {
            b = 0xff;
        } else if (j == 3) {
            // The low half holds the packet number modulo 16: packet 17 gives 0x11.
            b = 0x10 | (k & 0x0f);
        } else if (j < 8) {
            // Bytes 4 to 7 hold the low 32 bits of the packet number, highest byte first: packet
            // 258 ends in 1, 2.
            b = (k >> (8 * (7 - j))) & 0xff;
        } else {
            // Neighbouring packets differ by one at the same place, so data shifted by a whole
            // packet does not match. Packet 300 has (300 + 8) & 0xff = 52 at byte 8.
            b = (k + j) & 0xff;
        }
        out[n] = static_cast<char>(b);
    }
    return out;
}

FakeWorld::FakeWorld(std::vector<std::string> addresses) {
    // A world that died must not take the test down with it when we write to it.
    ::signal(SIGPIPE, SIG_IGN);

    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec matters for more than tidiness: if the child inherited the write end of its
    // own input, closing to_world_ in stop() would never give it end of file. The copies made by
    // dup2 on 0 and 1 do not carry the flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw world_error("no pipe");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw world_error("no pipe");
    }
    std::vector<std::string> args = {"node", DP_SOURCE_DIR "/tests/support/fake-world.mjs",
                                     "--cache", DP_BINARY_DIR "/fake-world-cache"};
    for (const auto& address : addresses) {
        args.push_back("--host");
        args.push_back(address);
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change until the spawn is
    // done.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // The error is the return value, not errno. The child's error output is not redirected and
    // goes where the test's own goes.
    int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_world_ = in_pipe[1];
    from_world_ = out_pipe[0];
    if (rc != 0) {
        // After a failed spawn the value of pid_ is not to be relied on; -1 keeps stop() from
        // signalling or waiting for it.
        pid_ = -1;
        stop();
        throw world_error("cannot start node");
    }

    try {
        auto ready = base::Json::parse(read_line(kReadyTimeoutMs));
        if (!ready.value("ready", false)) throw world_error("not ready");
        ca_file_ = ready.at("ca").get<std::string>();
        for (const auto& h : ready.at("hosts")) {
            // The values fill WorldHost by position, so their order must stay that of its fields.
            hosts_.push_back({h.at("address").get<std::string>(), h.at("https").get<int>(),
                              h.at("http").get<int>(), h.at("silent").get<int>(),
                              h.at("untrusted").get<int>(), h.at("proxy").get<int>()});
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the child and the
        // pipes are released here.
        stop();
        throw;
    }
    ::setenv(base::kTestCaFileVariable, ca_file_.c_str(), 1);
}

FakeWorld::~FakeWorld() {
    stop();
}

// Ends the child in steps: close its input, read its output until that closes, kill it if the time
// runs out, then collect it. Afterwards pid_ and both descriptors are -1, so another call does
// nothing.
void FakeWorld::stop() {
    // Closing its input ends the world; it closes every connection on the way out.
    close_fd(to_world_);
    if (pid_ > 0) {
        bool ended = false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
        while (from_world_ >= 0 && Clock::now() < deadline) {
            pollfd p{from_world_, POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
                continue;
            }
            char sink[4096];
            // What is read is thrown away, but it has to be read: a world blocked on a full pipe
            // could not finish.
            if (::read(from_world_, sink, sizeof sink) <= 0) {
                ended = true;
                break;
            }
        }
        // The kill comes before waitpid, which has no time limit of its own.
        if (!ended) ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    close_fd(from_world_);
}

// Returns one line without its newline. Bytes that arrived after it stay in buffered_ for the next
// call, and a line already there is returned without looking at the clock.
std::string FakeWorld::read_line(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // This check also keeps a negative timeout from poll, which would take it as waiting
        // forever.
        if (left <= 0) throw world_error("no answer in time");
        pollfd p{from_world_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char chunk[65536];
        ssize_t got = ::read(from_world_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw world_error("the world ended");
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string FakeWorld::origin(std::size_t host) const {
    const auto& h = hosts_.at(host);
    return "https://" + h.address + ":" + std::to_string(h.https);
}

std::string FakeWorld::url(std::string_view path, std::size_t host) const {
    return origin(host) + std::string(path);
}

std::string FakeWorld::http_url(std::string_view path, std::size_t host) const {
    const auto& h = hosts_.at(host);
    return "http://" + h.address + ":" + std::to_string(h.http) + std::string(path);
}

std::string FakeWorld::silent_url(std::string_view path, std::size_t host) const {
    const auto& h = hosts_.at(host);
    return "https://" + h.address + ":" + std::to_string(h.silent) + std::string(path);
}

std::string FakeWorld::untrusted_url(std::string_view path, std::size_t host) const {
    const auto& h = hosts_.at(host);
    return "https://" + h.address + ":" + std::to_string(h.untrusted) + std::string(path);
}

// Sets "id" itself, replacing one given by the caller. The time limit applies to each line read,
// so a passed-over answer starts it afresh.
base::Json FakeWorld::call(base::Json command) {
    const std::int64_t id = next_id_++;
    command["id"] = id;
    // The margin lets the world report its own timeout first: a wait of 30000 ms is given 60000 ms
    // here.
    const int timeout_ms = command.value("timeout_ms", 0) + 30'000;
    write_all_or_throw(to_world_, base::to_compact(command) + "\n");
    for (;;) {
        auto answer = base::Json::parse(read_line(timeout_ms));
        // An answer without id is the world's word on a line it could not read: the command
        // just sent, as only one is on its way at a time. Answers with another id (to earlier
        // calls that gave up waiting) are passed over.
        const auto answer_id = answer.find("id");
        const bool unmatched = answer_id == answer.end() || answer_id->is_null();
        if (!unmatched && *answer_id != id) continue;
        if (unmatched || !answer.value("ok", false)) {
            throw world_error(command.value("op", "") + ": " + answer.value("error", ""));
        }
        return answer;
    }
}

void FakeWorld::send_text(std::string_view text) {
    write_all_or_throw(to_world_, text);
}

void FakeWorld::script(const std::string& path, base::Json responses) {
    call({{"op", "script"}, {"path", path}, {"responses", std::move(responses)}});
}

std::vector<base::Json> FakeWorld::requests(const std::string& prefix) {
    auto answer = call({{"op", "requests"}, {"prefix", prefix}});
    return answer.at("requests").get<std::vector<base::Json>>();
}

std::vector<base::Json> FakeWorld::wait_requests(const std::string& prefix, std::size_t count,
                                                 bool closed, int timeout_ms) {
    base::Json command = {
        {"op", "wait"}, {"prefix", prefix}, {"count", count}, {"timeout_ms", timeout_ms}};
    if (closed) command["closed"] = true;
    return call(std::move(command)).at("requests").get<std::vector<base::Json>>();
}

FakeFfmpeg::FakeFfmpeg(Mode mode, std::size_t bytes) {
    dir_ = make_temp_dir("dp-fake-ffmpeg-");
    fs::create_directory(fs::path(dir_) / "runs");
    // The text is copied because setenv below may invalidate the pointer. had_path_ tells an unset
    // PATH from an empty one, so the destructor can restore either.
    if (const char* path = std::getenv("PATH")) {
        had_path_ = true;
        old_path_ = path;
    }
    // PATH then names only the empty "runs" folder, which hides every other program too; a
    // FakeWorld started meanwhile would not find node.
    if (mode == Mode::absent) {
        ::setenv("PATH", (dir_ + "/runs").c_str(), 1);
        return;
    }
    fs::create_symlink(DP_SOURCE_DIR "/tests/support/fake-ffmpeg.sh", fs::path(dir_) / "ffmpeg");
    const char* name = "output_then_fail";
    switch (mode) {
        case Mode::output_then_fail:
            name = "output_then_fail";
            break;
        case Mode::output_success:
            name = "output_success";
            break;
        case Mode::empty_success:
            name = "empty_success";
            break;
        case Mode::output_then_hang:
            name = "output_then_hang";
            break;
        case Mode::killed_by_signal:
            name = "killed_by_signal";
            break;
        case Mode::stuck:
            name = "stuck";
            break;
        case Mode::absent:
            break;
    }
    ::setenv("DP_FAKE_FFMPEG_MODE", name, 1);
    ::setenv("DP_FAKE_FFMPEG_BYTES", std::to_string(bytes).c_str(), 1);
    ::setenv("DP_FAKE_FFMPEG_RUNS", (dir_ + "/runs").c_str(), 1);
    ::setenv("PATH", (dir_ + (had_path_ ? ":" + old_path_ : "")).c_str(), 1);
}

FakeFfmpeg::~FakeFfmpeg() {
    // A run the test left behind (a stuck one, or one the program under test did not end).
    for (pid_t pid : pids()) {
        // The negative number addresses the whole process group, so children of the run that
        // stayed in it end as well. This must precede remove_all, as the process ids come from the
        // file names.
        if (process_group_runs(pid)) ::kill(-pid, SIGKILL);
    }
    if (had_path_) {
        ::setenv("PATH", old_path_.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
    ::unsetenv("DP_FAKE_FFMPEG_MODE");
    ::unsetenv("DP_FAKE_FFMPEG_BYTES");
    ::unsetenv("DP_FAKE_FFMPEG_RUNS");
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ignored);
}

std::vector<std::string> FakeFfmpeg::run_files() const {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "runs", error)) {
        files.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting gives runs() and pids() the same order. A missing
    // folder yields an empty list.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::vector<std::string>> FakeFfmpeg::runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& file : run_files()) {
        std::ifstream in(file, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        std::size_t start = 0;
        // Each argument ends with a zero byte: "a\0b\0" gives "a" and "b". Empty arguments are
        // kept, while bytes after the last zero are dropped.
        for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
            args.push_back(all.substr(start, end - start));
        }
        out.push_back(std::move(args));
    }
    return out;
}

std::vector<pid_t> FakeFfmpeg::pids() const {
    // Each run's file is named "run-<time>-<process id>".
    std::vector<pid_t> out;
    for (const auto& file : run_files()) {
        // The last dash counts, as the folder's name has dashes too: "run-170-4321" gives 4321. A
        // name without a number there makes stol throw.
        out.push_back(static_cast<pid_t>(std::stol(file.substr(file.rfind('-') + 1))));
    }
    return out;
}

bool process_group_runs(pid_t group) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only entries made wholly of digits are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // After the command name: state, parent, process group.
        auto close = stat.rfind(')');
        // The command name may itself hold spaces and parentheses, hence the search from the end.
        // A process that ended since the listing leaves an empty text and is skipped. "42 (sh) S 7
        // 42" gives state S, parent 7 and group 42.
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0, process_group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &process_group) !=
            3) {
            continue;
        }
        if (process_group == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

}  // namespace dp::test
