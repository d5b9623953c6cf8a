#pragma once
// A test fixture that runs the real program under its own Xvfb display and WebKitWebDriver,
// with its own home folders. When the display stack cannot start the test is skipped; when a
// test fails, where the program's processes stand is printed.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>

#include <filesystem>

#include "driver_harness.h"
#include "process_tree.h"

namespace dp::test {

// Names a test of a table over signals after its signal, such as "TERM".
inline std::string signal_name(const ::testing::TestParamInfo<int>& signal) {
    return sigabbrev_np(signal.param);
}

class DisplaySession : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dp-e2e-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        if (auto started = driver_.start(dir_); !started) GTEST_SKIP() << started.error();
    }

    void TearDown() override {
        if (HasFailure()) {
            std::printf("%s\n",
                        program_report(driver_.app_pid().value_or(-1), driver_.log()).c_str());
        }
        driver_.stop();
        if (!dir_.empty() && !HasFailure()) remove_scratch_folder(dir_);
    }

    void start_app() {
        HttpAnswer answer = driver_.start_app(std::string(DP_BINARY_DIR) + "/desktop-player");
        ASSERT_EQ(answer.status, 200) << answer.body.dump() << "\nsee " << driver_.log();
    }

    HttpAnswer command(const std::string& method, const std::string& path,
                       const std::optional<base::Json>& body = std::nullopt) {
        return driver_.command(method, path, body);
    }
    base::Json run_async(const std::string& script) { return driver_.run_async(script); }
    base::Json bridge(const std::string& name, const base::Json& args = base::Json::object()) {
        return driver_.bridge(name, args);
    }
    std::optional<int> wait_for_exit() { return driver_.wait_for_exit(); }

    std::string dir_;
    Driver driver_;
};

}  // namespace dp::test
