#pragma once
// An application handle without GTK: registered states and a platform that records what the
// program asked of it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/app_handle.h"
#include "shell/invoke.h"

namespace dp::test {

class FakePlatform : public shell::Platform {
public:
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
        changed_.notify_all();
    }
    void restart() override {}
    bool restart_after(const std::function<bool()>& step) override { return step(); }
    bool has_window(std::string_view) override { return false; }
    Status focus_window(std::string_view) override { return success(); }
    Status build_window(shell::WindowSpec) override { return success(); }
    Result<std::optional<std::string>> pick_folder(const std::string&) override {
        return std::optional<std::string>{};
    }
    Status reveal_file(const std::string&) override { return success(); }
    Status allow_file(const std::string&) override { return success(); }
    std::string data_dir() override { return "/nonexistent"; }

    std::vector<int> exits() {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    // Waits until at least `count` exit requests have arrived; false at the deadline.
    bool wait_for_exits(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return exits_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> exits_;
};

// One call's outcome, delivered from whatever thread answered it.
class Outcome {
public:
    shell::Responder responder() {
        return shell::Responder([this](bool ok, std::string payload) {
            std::lock_guard lock(mutex_);
            ok_ = ok;
            payload_ = std::move(payload);
            thread_ = std::this_thread::get_id();
            done_ = true;
            changed_.notify_all();
        });
    }
    // Waits for the answer (20 s at most): (resolved?, JSON text or rejection text).
    std::pair<bool, std::string> wait() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done_; })) {
            return {false, "(no answer)"};
        }
        return {ok_, payload_};
    }
    bool answered() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool ok_ = false;
    std::string payload_;
    std::thread::id thread_;
};

}  // namespace dp::test
