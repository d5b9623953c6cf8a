#include "base/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace dp::base {

struct TaskPool::Shared {
    std::mutex mutex;
    std::condition_variable work;             // a job was queued
    std::condition_variable drained;          // the last job ended
    std::deque<std::function<void()>> queue;  // guarded by mutex
    std::size_t threads = 0;                  // guarded by mutex
    std::size_t idle = 0;                     // guarded by mutex
    std::size_t pending = 0;                  // queued plus running; guarded by mutex
    std::chrono::milliseconds idle_timeout;
};

namespace {

void worker_loop(const std::shared_ptr<TaskPool::Shared>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        while (s->queue.empty()) {
            ++s->idle;
            bool woke = s->work.wait_for(lock, s->idle_timeout, [&] { return !s->queue.empty(); });
            --s->idle;
            if (!woke) {
                --s->threads;
                return;
            }
        }
        auto job = std::move(s->queue.front());
        s->queue.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; an escaped exception must not end the process.
        }
        job = nullptr;
        lock.lock();
        if (--s->pending == 0) s->drained.notify_all();
    }
}

}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : shared_(std::make_shared<Shared>()) {
    shared_->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
    std::unique_lock lock(shared_->mutex);
    shared_->drained.wait(lock, [&] { return shared_->pending == 0; });
}

void TaskPool::spawn(std::function<void()> job) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::unique_lock lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
    ++shared_->pending;
    // Start a thread unless enough idle ones are waiting for the queued jobs.
    if (shared_->idle >= shared_->queue.size()) {
        shared_->work.notify_one();
        return;
    }
    ++shared_->threads;
    try {
        std::thread(worker_loop, shared_).detach();
    } catch (...) {
        // The lock was held throughout, so the job is still last in the queue: take it back,
        // or a waiting destructor would wait for a job no thread runs.
        --shared_->threads;
        dropped = std::move(shared_->queue.back());
        shared_->queue.pop_back();
        if (--shared_->pending == 0) shared_->drained.notify_all();
        throw;
    }
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
}

TaskPool& task_pool() {
    static auto* pool = new TaskPool();
    return *pool;
}

TaskPool& blocking_pool() {
    static auto* pool = new TaskPool();
    return *pool;
}

}  // namespace dp::base
