#pragma once
// A wait that can be cut short from another thread or by a deadline: an HTTP request, a child
// process's output. Thread-safe: copies may be used and fired from any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/watch.h"

namespace dp::base {

// Cuts a wait short: fires when its deadline passes or when a watched signal meets a condition.
// A default Interrupt never fires. Copies share the same signal.
class Interrupt {
public:
    using Clock = std::chrono::steady_clock;

    Interrupt() = default;
    explicit Interrupt(Clock::time_point deadline) : deadline_(deadline) {}

    // Fires when `fires(value)` holds for the signal's value, when the signal is closed, or when
    // `deadline` passes.
    template <class T, class Pred>
    Interrupt(WatchReceiver<T> signal, Pred fires,
              std::optional<Clock::time_point> deadline = std::nullopt)
        : deadline_(deadline) {
        check_ = [signal, fires]() { return signal.closed() || fires(signal.current()); };
        add_waker_ = [signal](std::function<void()> wake) {
            return signal.add_waker(std::move(wake));
        };
        remove_waker_ = [signal](int id) { signal.remove_waker(id); };
    }

    std::optional<Clock::time_point> deadline() const { return deadline_; }

    // True once the deadline has passed or the signal's condition holds.
    bool fired() const {
        if (deadline_ && Clock::now() >= *deadline_) return true;
        return check_ && check_();
    }

    // Has `wake` called (from any thread) whenever the signal changes, until the answer is
    // destroyed. A deadline calls nothing: waiters bound their own waits by it.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::function<void(int)> remove, int id)
            : remove_(std::move(remove)), id_(id) {}
        Subscription(Subscription&& other) noexcept
            : remove_(std::exchange(other.remove_, nullptr)), id_(other.id_) {}
        Subscription& operator=(Subscription&&) = delete;
        ~Subscription() {
            if (remove_) remove_(id_);
        }

    private:
        std::function<void(int)> remove_;
        int id_ = 0;
    };
    Subscription subscribe(std::function<void()> wake) const {
        if (!add_waker_) return {};
        return Subscription(remove_waker_, add_waker_(std::move(wake)));
    }

private:
    std::optional<Clock::time_point> deadline_;
    std::function<bool()> check_;
    std::function<int(std::function<void()>)> add_waker_;
    std::function<void(int)> remove_waker_;
};

}  // namespace dp::base
