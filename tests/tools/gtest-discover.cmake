# CMake's own test discovery for a gtest program (run with its variables, as GoogleTest.cmake
# runs it after a build), then the skip pattern it gives every test taken out of what it wrote:
# a test's skip is told by its exit code alone.
include(${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake)

file(READ "${CTEST_FILE}" tests)
string(REPLACE " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]" "" tests "${tests}")
file(WRITE "${CTEST_FILE}" "${tests}")
