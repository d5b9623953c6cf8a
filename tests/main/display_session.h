#pragma once
// A test fixture that runs the real program under its own Xvfb display and WebKitWebDriver,
// with its own home folders. When the display stack cannot start the test is skipped.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "driver_harness.h"

namespace dp::test {

class DisplaySession : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dp-e2e-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        if (auto started = driver_.start(dir_); !started) GTEST_SKIP() << started.error();
    }

    void TearDown() override {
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
