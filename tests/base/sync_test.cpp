#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/failable_mutex.h"
#include "base/runtime.h"
#include "base/watch.h"

namespace dp::base {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ValueSetBeforeWaitIsSeenAndSetWakesAllWaiters) {
    auto [tx, rx] = watch_channel<int>(0);
    tx.send(5);
    EXPECT_EQ(rx.wait_for([](int v) { return v == 5; }), 5);

    auto [tx2, rx2] = watch_channel<bool>(false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, r = rx2] {
            if (r.wait_for([](bool v) { return v; })) ++woken;
        });
    }
    tx2.send(true);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 3);
}

TEST(Watch, DroppingTheSenderClosesAndReleasesWaiters) {
    auto channel = watch_channel<bool>(false);
    auto rx = channel.second;
    auto tx = std::make_unique<WatchSender<bool>>(std::move(channel.first));
    std::thread waiter([&] { EXPECT_EQ(rx.wait_for([](bool v) { return v; }), std::nullopt); });
    std::this_thread::sleep_for(10ms);
    tx.reset();
    waiter.join();
    EXPECT_TRUE(rx.closed());
}

TEST(Watch, WakersRunOnChangeAndClose) {
    std::atomic<int> calls{0};
    {
        auto [tx, rx] = watch_channel<int>(0);
        rx.add_waker([&] { ++calls; });
        tx.send(1);
        EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(calls, 2);
}

TEST(FailableMutex, HolderThatThrowsMarksItFailedButStateStaysUsable) {
    FailableMutex<int> m(1);
    try {
        auto guard = m.lock();
        *guard = 2;
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    auto guard = m.lock();
    EXPECT_TRUE(guard.was_failed());
    EXPECT_EQ(*guard, 2);
}

TEST(TaskPool, GrowsWhenJobsBlockAndReportsAbnormalEnds) {
    TaskPool pool(200ms);
    auto [tx, rx] = watch_channel<bool>(false);
    // Ten jobs that block until released must all run at once.
    std::atomic<int> started{0};
    for (int i = 0; i < 10; ++i) {
        pool.spawn([&, r = rx] {
            ++started;
            r.wait_for([](bool v) { return v; });
        });
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(started, 10);
    tx.send(true);

    EXPECT_EQ(pool.run([] { return 7; }), 7);
    EXPECT_EQ(pool.run([]() -> int { throw std::runtime_error("x"); }), std::nullopt);
}

}  // namespace
}  // namespace dp::base
