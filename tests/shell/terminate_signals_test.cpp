// The signals that ask the program to end, seen by this process: each one becomes a call on the
// main loop, again and again, and one that was ignored beforehand stays ignored.

#include "shell/terminate_signals.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace dp::shell {
namespace {

// Runs the default main context until `requests` reaches `count`; false at the deadline.
bool pump_until(const int& requests, int count) {
    guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (requests < count && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return requests >= count;
}

TEST(TerminateSignals, EachSignalIsARequestOnTheMainLoop) {
    // As a program started from a terminal has them, whatever started this test.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ASSERT_NE(::signal(signal, SIG_DFL), SIG_ERR);
    int requests = 0;
    TerminateSignals signals([&] { ++requests; });
    int expected = 0;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        ASSERT_EQ(raise(signal), 0);
        EXPECT_TRUE(pump_until(requests, ++expected));
    }
}

TEST(TerminateSignals, ASignalIgnoredBeforehandStaysIgnored) {
    ASSERT_NE(signal(SIGHUP, SIG_IGN), SIG_ERR);
    int requests = 0;
    {
        TerminateSignals signals([&] { ++requests; });
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        ASSERT_EQ(raise(SIGHUP), 0);
        // A watched signal after it: had the first been taken, both would be here by now.
        ASSERT_EQ(raise(SIGTERM), 0);
        EXPECT_TRUE(pump_until(requests, 1));
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(requests, 1);
    }
    signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace dp::shell
