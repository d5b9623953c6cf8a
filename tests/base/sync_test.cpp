/*
 * Exercises a watch channel, a mutex whose guards report an earlier holder's exception, and a pool
 * that runs jobs on its own threads. The channel also serves as the gate in the pool tests: jobs
 * block on a receiver until the test sends true, which fixes how many threads must be alive at
 * that moment. Loops that poll the pool carry a deadline, so a pool that fails to grow or shrink
 * ends in a failed check and not in an endless loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/failable_mutex.h"
#include "base/runtime.h"
#include "base/thread_start_failure.h"
#include "base/watch.h"

namespace dp::base {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ValueSetBeforeWaitIsSeenAndSetWakesAllWaiters) {
    auto [tx, rx] = watch_channel<int>(0);
    tx.send(5);
    // No send follows this wait, so it returns only if the value already stored is tested before
    // blocking.
    EXPECT_EQ(rx.wait_for([](int v) { return v == 5; }), 5);

    auto [tx2, rx2] = watch_channel<bool>(false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, r = rx2] {
            // The condition tests whether the optional holds a value, not the bool inside it. A
            // closed channel gives nullopt and would leave the count below 3.
            if (r.wait_for([](bool v) { return v; })) ++woken;
        });
    }
    // Some waiters may not have blocked yet. Both orders work because the value stays in the
    // channel, and a send that woke just one thread would leave a join hanging.
    tx2.send(true);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 3);
}

TEST(Watch, DroppingTheSenderClosesAndReleasesWaiters) {
    auto channel = watch_channel<bool>(false);
    auto rx = channel.second;
    // Moving the sender to the heap lets the test end its life at a chosen point while the
    // receiver stays in scope.
    auto tx = std::make_unique<WatchSender<bool>>(std::move(channel.first));
    std::thread waiter([&] { EXPECT_EQ(rx.wait_for([](bool v) { return v; }), std::nullopt); });
    // The pause makes it likely that the waiter is already blocked when the sender goes. Without
    // it the outcome is the same, since the value never becomes true and only closing can end the
    // wait.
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
        // Checked straight after the send without waiting, so wakers have to run inside the send
        // call.
        EXPECT_EQ(calls, 1);
    }
    // The end of the block destroys the sender, which raises the count from 1 to 2. The counter is
    // declared outside the block because the waker still writes to it at that point.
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
    // The first guard was destroyed while the exception unwound, which is what marks the mutex.
    // The write of 2 made before the throw is kept, not rolled back.
    EXPECT_TRUE(guard.was_failed());
    EXPECT_EQ(*guard, 2);
}

TEST(FailableMutex, AMovedGuardStillTellsWhetherAnEarlierHolderFailed) {
    // Both outcomes are run, so a flag stuck at one value fails one of the passes.
    for (bool failed : {false, true}) {
        FailableMutex<int> m(1);
        if (failed) {
            try {
                auto guard = m.lock();
                throw std::runtime_error("boom");
            } catch (const std::runtime_error&) {
            }
        }
        // Guards travel by move, inside a result or an optional.
        std::optional<FailableMutex<int>::Guard> moved;
        // The temporary guard dies at the end of this statement, so both the lock and the failure
        // flag have to pass to the guard in the optional.
        moved.emplace(m.lock());
        EXPECT_EQ(moved->was_failed(), failed);
        EXPECT_EQ(**moved, 1);
    }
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

TEST(TaskPool, GrowsUnderLoadFromManySpawnersAndShrinksToNothingWhenIdle) {
    constexpr int kSpawners = 8;
    constexpr int kJobsEach = 8;
    constexpr std::size_t kJobs = kSpawners * kJobsEach;
    TaskPool pool(50ms);
    // Waits with a deadline until the pool has `count` threads.
    auto await_threads = [&](std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pool.thread_count() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // Returns a fresh count and not a bool, so a failed check prints how many threads were
        // left.
        return pool.thread_count();
    };
    // Two waves: the second finds every thread of the first retired and grows again.
    for (int wave = 0; wave < 2; ++wave) {
        SCOPED_TRACE(wave);
        auto [release, released] = watch_channel<bool>(false);
        auto [started_tx, started] = watch_channel<std::size_t>(0);
        std::vector<std::thread> spawners;
        for (int s = 0; s < kSpawners; ++s) {
            spawners.emplace_back([&, r = released] {
                for (int j = 0; j < kJobsEach; ++j) {
                    pool.spawn([&, r] {
                        // The increment happens within the channel's own update. Reading the value
                        // and then sending it plus one from 64 threads could lose counts, and the
                        // wait for exactly 64 would time out.
                        started_tx.send_if_modified([](std::size_t& n) {
                            ++n;
                            return true;
                        });
                        r.wait_for([](bool v) { return v; });
                    });
                }
            });
        }
        for (auto& t : spawners) t.join();
        // Every job blocks until released, so all of them must run at once, each on a thread
        // of its own and none on a thread more.
        bool timed_out = false;
        started.wait_until([&](std::size_t n) { return n == kJobs; },
                           std::chrono::steady_clock::now() + 10s, &timed_out);
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(pool.thread_count(), kJobs);
        release.send(true);
        EXPECT_EQ(await_threads(0), 0u);
    }
    EXPECT_EQ(pool.run([] { return 9; }), 9);
}

TEST(TaskPool, AThreadThatCannotStartLeavesThePoolAsItWas) {
    auto pool = std::make_unique<TaskPool>(200ms);
    std::atomic<bool> dropped_job_ran{false};
    {
        test::ThreadStartFailure no_threads;
        // A failed start reaches the caller of spawn as an exception, while run turns the same
        // failure into nullopt, for jobs with and without a result.
        EXPECT_THROW(pool->spawn([&] { dropped_job_ran = true; }), std::system_error);
        EXPECT_EQ(pool->thread_count(), 0u);
        EXPECT_EQ(pool->run([] { return 7; }), std::nullopt);
        EXPECT_EQ(pool->run([] {}), std::nullopt);
    }
    // Starts a thread that works. Had the failed spawn left its job queued, this thread could pick
    // it up, which the next check would reveal.
    EXPECT_EQ(pool->run([] { return 8; }), 8);
    EXPECT_FALSE(dropped_job_ran) << "a job whose thread never started ran later";
    // The destructor waits for every job handed over; one counted but never run would hold it
    // for ever, so a failed check leaves the pool alive instead.
    if (HasFailure()) static_cast<void>(pool.release());
}

}  // namespace
}  // namespace dp::base
