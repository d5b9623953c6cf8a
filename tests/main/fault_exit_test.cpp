#include "main/fault_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace dp::app {
namespace {

// What an exception escaping a callback of the event loop amounts to: nothing above the
// callback may let it pass, so it ends in std::terminate.
void call_from_the_loop(void (*callback)()) noexcept {
    callback();
}

TEST(FaultExitDeathTest, AnEscapedFaultEndsWithCode101AndOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        void (*callback)();
        const char* line;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("the page reply could not be read"); },
         "^Desktop Player ended after an unrecoverable fault: the page reply could not be "
         "read\n$"},
        // A thrown value that is no std::exception has no description.
        {[] { throw 42; }, "^Desktop Player ended after an unrecoverable fault\\.\n$"},
        {[] { std::terminate(); }, "^Desktop Player ended after an unrecoverable fault\\.\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                std::set_terminate(end_after_fault);
                call_from_the_loop(c.callback);
            },
            ::testing::ExitedWithCode(101), c.line);
    }
}

}  // namespace
}  // namespace dp::app
