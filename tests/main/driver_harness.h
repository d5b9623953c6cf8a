#pragma once
// Runs the real program under a private X server, driven through WebKitWebDriver: a display,
// a driver on its own port, the program started through a small wrapper that records its
// process id, start time and exit code, and the WebDriver calls the tests and benchmarks need.
// No test framework here, so benchmarks can use it too.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"

extern char** environ;

namespace dp::test {

using Clock = std::chrono::steady_clock;

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Starts `argv` with `env` added to this process's environment; -1 on failure.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A process group of its own, so the whole tree can be ended at once.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

inline void end_process_group(pid_t& pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        poll(nullptr, 0, 20);
    }
    pid = -1;
}

inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    int port = ntohs(address.sin_port);
    close(s);
    return port;
}

// Removes a test's scratch folder. A program's web processes may still be writing their last
// files there as they end, so the removal is tried again for a few seconds.
inline void remove_scratch_folder(const std::string& dir) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        if (!error) return;
        poll(nullptr, 0, 100);
    }
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
}

struct HttpAnswer {
    long status = 0;  // 0 when the request itself failed
    base::Json body;
};

inline HttpAnswer http(const std::string& method, const std::string& url,
                       const std::optional<base::Json>& body = std::nullopt, long timeout_s = 60) {
    CURL* curl = curl_easy_init();
    std::string received, sent = body ? base::to_compact(*body) : std::string();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    HttpAnswer answer;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        answer.body = base::Json::parse(received, nullptr, false);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

// A private Xvfb display; it ends with this object.
class VirtualDisplay {
public:
    VirtualDisplay() = default;
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay() { stop(); }

    // Starts Xvfb on a free display number and waits until it is ready.
    bool start(const std::string& log) {
        if (!on_path("Xvfb")) return false;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        // The write end must reach Xvfb, which reports its display number on it when ready.
        int inherited = dup(fds[1]);
        close(fds[1]);
        pid_ = spawn({"Xvfb", "-displayfd", std::to_string(inherited), "-nolisten", "tcp",
                      "-screen", "0", "1600x1000x24"},
                     {}, log);
        close(inherited);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[32];
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (pid_ < 0 || number.find('\n') == std::string::npos) return false;
        name_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    void stop() { end_process_group(pid_); }

    // The DISPLAY value, such as ":3".
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

// One display, one driver and at most one program session. Not thread-safe.
class Driver {
public:
    Driver() = default;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver() { stop(); }

    // Starts Xvfb and WebKitWebDriver with the program's folders under `dir` and `extra_env`
    // added to the program's environment; the failure says which part of the display stack
    // could not start.
    Status start(const std::string& dir, std::vector<std::string> extra_env = {}) {
        dir_ = dir;
        extra_env_ = std::move(extra_env);
        log_ = dir + "/log.txt";
        for (std::string tool : {"Xvfb", "WebKitWebDriver", "sh"}) {
            if (!on_path(tool)) return fail(tool + " is not installed");
        }
        if (!display_.start(log_)) return fail("Xvfb could not start; see " + log_);
        if (!start_driver()) return fail("WebKitWebDriver could not start; see " + log_);
        return success();
    }

    void stop() {
        if (!session_.empty()) http("DELETE", driver_ + "/session/" + session_, std::nullopt, 20);
        session_.clear();
        if (auto pid = app_pid()) kill(*pid, SIGKILL);
        end_process_group(driver_pid_);
        display_.stop();
    }

    // Starts the program through the driver, navigations bounded to 30 s. Answers the
    // driver's reply to the new session.
    HttpAnswer start_app(const std::string& program) {
        std::string wrapper = dir_ + "/app.sh";
        std::ofstream(wrapper) << "#!/bin/sh\n"
                               << "date +%s%N > \"" << dir_
                               << "/app.start\"\n"
                               // A script's background job ignores Ctrl-C's SIGINT; the program
                               // gets it as when started from a terminal.
                               << "env --default-signal=INT \"" << program << "\" \"$@\" &\n"
                               << "echo $! > \"" << dir_ << "/app.pid\"\n"
                               << "wait $!\n"
                               << "echo $? > \"" << dir_ << "/app.exit\"\n";
        chmod(wrapper.c_str(), 0755);
        base::Json capabilities = {{"capabilities",
                                    {{"alwaysMatch",
                                      {{"timeouts", {{"pageLoad", 30000}, {"script", 60000}}},
                                       {"webkitgtk:browserOptions",
                                        {{"binary", wrapper}, {"args", base::Json::array()}}}}}}}};
        HttpAnswer answer = http("POST", driver_ + "/session", capabilities);
        if (answer.status == 200) session_ = answer.body["value"]["sessionId"].get<std::string>();
        return answer;
    }

    HttpAnswer command(const std::string& method, const std::string& path,
                       const std::optional<base::Json>& body = std::nullopt) {
        return http(method, driver_ + "/session/" + session_ + path, body);
    }

    // Runs `script` (with `done` as its callback) in the page and answers what it passed on;
    // null when the call failed, and then `last_script_failure()` says how.
    base::Json run_async(const std::string& script) {
        HttpAnswer answer = command("POST", "/execute/async",
                                    base::Json{{"script", "const done = arguments[0];\n" + script},
                                               {"args", base::Json::array()}});
        if (answer.status != 200) {
            last_script_failure_ = answer.status == 0
                                       ? "no answer from the driver"
                                       : "the driver answered " + std::to_string(answer.status) +
                                             ": " + answer.body.dump().substr(0, 300);
            return nullptr;
        }
        last_script_failure_.clear();
        return answer.body["value"];
    }
    // Empty after a call that succeeded.
    const std::string& last_script_failure() const { return last_script_failure_; }

    // Calls a command through the page's bridge: {"ok": answer} or {"error": text}. The
    // bridge hands the answer over as its JSON text; {"unread": value} when it is not text.
    base::Json bridge(const std::string& name, const base::Json& args = base::Json::object()) {
        return run_async(
            "window.webkit.messageHandlers.dp.postMessage({cmd: " + base::Json(name).dump() +
            ", args: " + args.dump() +
            "}).then(v => done(typeof v === 'string' ? {ok: JSON.parse(v)} : {unread: v}),"
            " e => done({error: e.message}));");
    }

    // The program's exit code once it has ended, or none at the deadline.
    std::optional<int> wait_for_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            std::string code = read_text(dir_ + "/app.exit");
            if (!code.empty() && code.back() == '\n') return std::stoi(code);
            poll(nullptr, 0, 20);
        }
        return std::nullopt;
    }

    std::optional<pid_t> app_pid() const {
        std::string pid = read_text(dir_ + "/app.pid");
        if (pid.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stoi(pid));
    }

    // The display server's process id (-1 before start()).
    pid_t display_pid() const { return display_.pid(); }
    // Its DISPLAY value, such as ":3".
    const std::string& display_name() const { return display_.name(); }

    // When the wrapper started the program, in nanoseconds since the Unix epoch.
    std::optional<long long> app_start_ns() const {
        std::string start = read_text(dir_ + "/app.start");
        if (start.empty()) return std::nullopt;
        return std::stoll(start);
    }

    const std::string& log() const { return log_; }

private:
    bool start_driver() {
        int port = free_port();
        driver_ = "http://127.0.0.1:" + std::to_string(port);
        std::vector<std::string> env = {
            "DISPLAY=" + display_.name(),
            "DP_AUTOMATION=1",
            "HOME=" + dir_,
            "XDG_DATA_HOME=" + dir_ + "/data",
            "XDG_CACHE_HOME=" + dir_ + "/cache",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            // No desktop session bus: nothing outside the run answers the program.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus",
        };
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        driver_pid_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, env, log_);
        if (driver_pid_ < 0) return false;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (http("GET", driver_ + "/status", std::nullopt, 2).status == 200) return true;
            if (waitpid(driver_pid_, nullptr, WNOHANG) != 0) {
                driver_pid_ = -1;
                return false;
            }
            poll(nullptr, 0, 50);
        }
        return false;
    }

    std::string dir_, log_, driver_, session_, last_script_failure_;
    std::vector<std::string> extra_env_;
    VirtualDisplay display_;
    pid_t driver_pid_ = -1;
};

}  // namespace dp::test
