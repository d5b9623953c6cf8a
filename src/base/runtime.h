#pragma once
// Thread pools for command tasks, recordings and blocking work. A pool starts a new thread
// whenever no idle one can take a job, so a command that blocks (a stop waiting through a long
// MP4 conversion, say) never holds up the page's status refresh; idle threads retire.
// Thread-safe.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace dp::base {

class TaskPool {
public:
    explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    // Waits until every job handed to the pool has ended.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Throws std::system_error when no thread can be started for the job; the job is then
    // dropped unrun and the pool is as it was before the call.
    void spawn(std::function<void()> job);

    // Runs `fn` on the pool and waits for it. Empty when the job ended abnormally (it threw)
    // or could not be started, which callers report with their own sentence.
    template <class F>
    auto run(F fn) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>,
                                                       bool, std::invoke_result_t<F>>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        try {
            spawn([task] { (*task)(); });
            if constexpr (std::is_void_v<R>) {
                future.get();
                return true;
            } else {
                return future.get();
            }
        } catch (...) {
            return std::nullopt;
        }
    }

    // Threads alive now (idle or busy); for tests.
    std::size_t thread_count() const;

    struct Shared;  // state shared with the detached worker threads

private:
    std::shared_ptr<Shared> shared_;
};

// Process-wide pools; never destroyed, so a detached recording may outlive main's return.
TaskPool& task_pool();
TaskPool& blocking_pool();

}  // namespace dp::base
