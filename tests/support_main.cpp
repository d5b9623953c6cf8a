// The tests' main: gtest's own, except that a run in which every test skipped itself ends with
// DP_TEST_SKIPPED_EXIT, which ctest reports as skipped (SKIP_RETURN_CODE). ctest tells a skip by
// this exit code alone, never by the output, so a test that skipped and then failed on its way
// out (a sanitizer's report at exit) fails.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) {
        return DP_TEST_SKIPPED_EXIT;
    }
    return failed;
}
