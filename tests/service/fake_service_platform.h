#pragma once
// The shell as the service commands see it, for tests: a set of open windows, focus and build
// requests that succeed or are refused as the test says, and a restart that runs whatever the
// test hooks in. Thread-safe.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/service_platform.h"

namespace dp::service::test {

class FakeServicePlatform : public ServicePlatform {
public:
    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return windows.count(std::string(label)) != 0;
    }
    bool focus_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        focused.emplace_back(label);
        return focus_works;
    }
    bool open_window(const ExternalWindow& window) override {
        std::lock_guard lock(mutex_);
        if (!build_works || windows.count(window.label)) return false;
        windows.insert(window.label);
        opened.push_back(window);
        return true;
    }
    bool install_then_restart(const std::function<bool()>& install) override {
        if (!(install_as_nobody ? run_as_nobody(install) : install())) return false;
        restart();
        return true;
    }
    void restart() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            ++restarts;
            hook = on_restart;
        }
        if (hook) hook();
    }

    // Root may write anywhere; with this set a test run as root installs as the unprivileged
    // user "nobody" (in a child process), as a user who installed the program would.
    bool install_as_nobody = false;
    std::set<std::string> windows;
    bool focus_works = true;
    bool build_works = true;
    std::function<void()> on_restart;
    std::vector<std::string> focused;
    std::vector<ExternalWindow> opened;
    int restarts = 0;

private:
    static bool run_as_nobody(const std::function<bool()>& install) {
        if (::geteuid() != 0) return install();
        pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(install() ? 0 : 1);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
        if (WEXITSTATUS(status) == 2) throw std::runtime_error("cannot become nobody here");
        return WEXITSTATUS(status) == 0;
    }

    std::mutex mutex_;
};

}  // namespace dp::service::test
