// The tests' main: gtest's own, except that ctest tells a skip by the exit code alone
// (SKIP_RETURN_CODE). A run in which every test skipped itself ends with DP_TEST_SKIPPED_EXIT,
// and gtest's printer writes its "[  SKIPPED ]" as "[ SKIPPED  ]": gtest_discover_tests makes
// ctest take output holding the former for a skip whatever the exit code, so a test that skipped
// and then failed on its way out (a sanitizer's report at exit) read as skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

using testing::TestEventListener;
using testing::TestInfo;
using testing::TestPartResult;
using testing::TestSuite;
using testing::UnitTest;

// gtest's printer, its skips worded apart from the pattern ctest looks for.
class SkipWording : public TestEventListener {
public:
    explicit SkipWording(TestEventListener* printer) : printer_(printer) {}

    void OnTestProgramStart(const UnitTest& u) override { printer_->OnTestProgramStart(u); }
    void OnTestIterationStart(const UnitTest& u, int i) override {
        printer_->OnTestIterationStart(u, i);
    }
    void OnEnvironmentsSetUpStart(const UnitTest& u) override {
        printer_->OnEnvironmentsSetUpStart(u);
    }
    void OnEnvironmentsSetUpEnd(const UnitTest& u) override { printer_->OnEnvironmentsSetUpEnd(u); }
    // gtest calls both the suite and the older test case events; its printer heeds one of each.
    void OnTestSuiteStart(const TestSuite& s) override { printer_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    void OnTestCaseStart(const testing::TestCase& s) override {
        printer_->OnTestCaseStart(s);
    }
    void OnTestCaseEnd(const testing::TestCase& s) override {
        printer_->OnTestCaseEnd(s);
    }
#endif
    void OnTestStart(const TestInfo& t) override {
        printer_->OnTestStart(t);
    }
    void OnTestDisabled(const TestInfo& t) override {
        printer_->OnTestDisabled(t);
    }
    void OnTestPartResult(const TestPartResult& r) override {
        printer_->OnTestPartResult(r);
    }
    void OnTestEnd(const TestInfo& t) override {
        reworded([&] { printer_->OnTestEnd(t); });
    }
    void OnTestSuiteEnd(const TestSuite& s) override {
        printer_->OnTestSuiteEnd(s);
    }
    void OnEnvironmentsTearDownStart(const UnitTest& u) override {
        printer_->OnEnvironmentsTearDownStart(u);
    }
    void OnEnvironmentsTearDownEnd(const UnitTest& u) override {
        printer_->OnEnvironmentsTearDownEnd(u);
    }
    void OnTestIterationEnd(const UnitTest& u, int i) override {
        reworded([&] { printer_->OnTestIterationEnd(u, i); });
    }
    void OnTestProgramEnd(const UnitTest& u) override {
        printer_->OnTestProgramEnd(u);
    }

private:
    static void reworded(const std::function<void()>& print) {
        testing::internal::CaptureStdout();
        print();
        std::string text = testing::internal::GetCapturedStdout();
        constexpr std::string_view from = "[  SKIPPED ]";
        constexpr std::string_view to = "[ SKIPPED  ]";
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
        }
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

    std::unique_ptr<TestEventListener> printer_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    auto& listeners = UnitTest::GetInstance()->listeners();
    if (TestEventListener* printer = listeners.default_result_printer()) {
        listeners.Release(printer);
        listeners.Append(new SkipWording(printer));
    }
    const int failed = RUN_ALL_TESTS();
    const UnitTest& run = *UnitTest::GetInstance();
    if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) {
        return DP_TEST_SKIPPED_EXIT;
    }
    return failed;
}
