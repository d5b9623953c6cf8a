#pragma once
// The shell as the service commands see it, for tests: a set of open windows, focus and build
// requests that succeed or are refused as the test says, and a restart that runs whatever the
// test hooks in. Thread-safe.

#include <functional>
#include <mutex>
#include <set>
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
        if (!install()) return false;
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

    std::set<std::string> windows;
    bool focus_works = true;
    bool build_works = true;
    std::function<void()> on_restart;
    std::vector<std::string> focused;
    std::vector<ExternalWindow> opened;
    int restarts = 0;

private:
    std::mutex mutex_;
};

}  // namespace dp::service::test
