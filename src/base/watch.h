#pragma once
// Single-value watch signal: one sender, any number of receivers. Setting the value wakes every
// waiter; a waiter first looks at the current value, so a value set before it began to wait is
// seen at once; dropping the sender closes the signal and releases every waiter.
// Thread-safe: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace dp::base {

namespace detail {
template <class T>
struct WatchState {
    std::mutex mutex;
    std::condition_variable changed;
    T value;
    bool closed = false;
    // Callbacks run after every change, outside the lock; used to wake event loops
    // (a curl multi handle, say) that cannot wait on the condition variable.
    std::vector<std::pair<int, std::function<void()>>> wakers;
    int next_waker = 0;

    explicit WatchState(T initial) : value(std::move(initial)) {}

    void notify() {
        changed.notify_all();
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, fn] : wakers) calls.push_back(fn);
        }
        for (auto& fn : calls) fn();
    }
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    void send(T value) {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
        }
        state_->notify();
    }

    // Changes the value in place; `fn` returns whether waiters should be woken.
    template <class Fn>
    void send_if_modified(Fn&& fn) {
        bool changed;
        {
            std::lock_guard lock(state_->mutex);
            changed = fn(state_->value);
        }
        if (changed) state_->notify();
    }

    T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->notify();
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;

    T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Waits until `pred(value)` holds (answering the value) or the signal is closed (nullopt).
    template <class Pred>
    std::optional<T> wait_for(Pred&& pred) const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return pred(state_->value) || state_->closed; });
        if (pred(state_->value)) return state_->value;
        return std::nullopt;
    }

    // As wait_for, but gives up at `deadline`; `timed_out` tells the two endings apart.
    template <class Pred>
    std::optional<T> wait_until(Pred&& pred, std::chrono::steady_clock::time_point deadline,
                                bool* timed_out = nullptr) const {
        std::unique_lock lock(state_->mutex);
        bool ready = state_->changed.wait_until(
            lock, deadline, [&] { return pred(state_->value) || state_->closed; });
        if (timed_out) *timed_out = !ready;
        if (pred(state_->value)) return state_->value;
        return std::nullopt;
    }

    // Registers a callback run after every change and on close; returns a token for removal.
    int add_waker(std::function<void()> fn) const {
        std::lock_guard lock(state_->mutex);
        int id = state_->next_waker++;
        state_->wakers.emplace_back(id, std::move(fn));
        return id;
    }
    void remove_waker(int id) const {
        std::lock_guard lock(state_->mutex);
        std::erase_if(state_->wakers, [id](const auto& w) { return w.first == id; });
    }

private:
    template <class U>
    friend class WatchSender;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace dp::base
