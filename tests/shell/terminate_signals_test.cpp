// The signals that ask the program to end, seen by this process: each one becomes a call at once,
// again and again, with no event loop running, and one that was ignored beforehand stays ignored.

#include "shell/terminate_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dp::shell {
namespace {

// The calls so far, made from the watcher's thread.
class Calls {
public:
    std::function<void()> counter() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    // Waits until there have been `count` calls; false at the deadline.
    bool wait_for(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(TerminateSignals, EachSignalIsACallAtOnceWithoutAnEventLoop) {
    // As a program started from a terminal has them, whatever started this test.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ASSERT_NE(::signal(signal, SIG_DFL), SIG_ERR);
    Calls calls;
    TerminateSignals signals(calls.counter());
    int expected = 0;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        ASSERT_EQ(raise(signal), 0);
        EXPECT_TRUE(calls.wait_for(++expected));
    }
}

TEST(TerminateSignals, ASignalIgnoredBeforehandStaysIgnored) {
    ASSERT_NE(signal(SIGHUP, SIG_IGN), SIG_ERR);
    Calls calls;
    {
        TerminateSignals signals(calls.counter());
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        ASSERT_EQ(raise(SIGHUP), 0);
        // A watched signal after it: had the first been taken, both would be here by now.
        ASSERT_EQ(raise(SIGTERM), 0);
        EXPECT_TRUE(calls.wait_for(1));
    }
    EXPECT_EQ(calls.count(), 1);
    signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace dp::shell
