#include "shell/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace dp::shell {
namespace {

TEST(PostToMain, RunsOnlyOnTheMainThreadEvenWhenNoLoopRuns) {
    set_main_thread();
    const auto main_id = std::this_thread::get_id();
    std::atomic<int> ran{0};
    std::atomic<bool> off_main{false};
    auto record = [&] {
        if (std::this_thread::get_id() != main_id) off_main = true;
        ++ran;
    };

    // From the main thread itself it runs at once.
    post_to_main(record);
    EXPECT_EQ(ran, 1);

    // No event loop iterates here, so a worker could take the default context; the work must
    // still wait for the main thread.
    std::thread worker([&] { post_to_main(record); });
    worker.join();
    EXPECT_EQ(ran, 1) << "the posted work ran on the worker";

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ran < 2 && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(off_main);
}

}  // namespace
}  // namespace dp::shell
