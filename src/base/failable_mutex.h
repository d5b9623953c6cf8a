#pragma once
// A mutex around a value whose guard marks it failed when the guard is destroyed while an
// exception unwinds the holder's stack. Callers choose what a failed mark means: the recorder
// ignores it, the service refuses its operation.
// Thread-safe; the value is reached only through a guard.

#include <exception>
#include <mutex>

namespace dp::base {

template <class T>
class FailableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(other.owner_),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_),
              failed_at_lock_(other.failed_at_lock_) {
            other.owner_ = nullptr;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->failed_ = true;
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // True when an earlier holder ended abnormally while holding the mutex.
        bool was_failed() const { return failed_at_lock_; }

    private:
        friend class FailableMutex;
        explicit Guard(FailableMutex& owner)
            : owner_(&owner),
              lock_(owner.mutex_),
              exceptions_(std::uncaught_exceptions()),
              failed_at_lock_(owner.failed_) {}

        FailableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool failed_at_lock_;
    };

    template <class... Args>
    explicit FailableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    bool failed_ = false;  // guarded by mutex_
    T value_;              // guarded by mutex_
};

}  // namespace dp::base
