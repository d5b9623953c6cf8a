#pragma once
// Handing work to the GTK main thread. GTK and WebKit are driven from that thread only; other
// threads post their work here and, when they need the outcome, wait for it.

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace dp::shell {

// Marks the calling thread as the main thread; called once, before GTK is initialised.
void set_main_thread();
bool on_main_thread();

// Runs `fn` on the main thread: at once when called there, otherwise from the event loop
// (never on the calling thread, even when no loop runs).
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and answers its result; the calling thread waits. Never call
// it from a thread the main thread waits for.
template <class F>
auto run_on_main(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    post_to_main([task] { (*task)(); });
    return result.get();
}

}  // namespace dp::shell
