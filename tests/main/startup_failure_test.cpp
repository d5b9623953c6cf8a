// The program's start-up failure as a user sees it: a line on standard error and code 101.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

TEST(StartupFailure, WithoutADisplayTheProgramSaysSoAndEndsWith101) {
    std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY HOME=/nonexistent XDG_DATA_HOME=/nonexistent "
        "XDG_CACHE_HOME=/nonexistent \"" DP_BINARY_DIR "/desktop-player\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_EQ(output, "Failed to start the desktop player: cannot open the display\n");
}

}  // namespace
