// The relaunch after an installed update, on the real shell in a process of its own
// (relaunch_probe): an exit asked for while the installation runs must not end the program
// before the relaunch that the installation asks for; a signal asking the program to end while
// it installs must keep it from starting again, also once the event loop has ended.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "main/driver_harness.h"

namespace dp::shell {
namespace {

namespace fs = std::filesystem;

std::size_t count_runs(const std::string& dir) {
    std::string runs = test::read_text(dir + "/runs");
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
}

TEST(Relaunch, AnInstalledUpdateRestartsTheProgramAfterAnExitButNotAfterASignal) {
    struct Case {
        const char* mode;
        bool installed;
        bool relaunched;
    };
    for (const Case& c :
         {Case{"install", true, true}, Case{"install-fails", false, false},
          Case{"signal-then-install", true, false}, Case{"install-then-signal", true, false}}) {
        SCOPED_TRACE(c.mode);
        char pattern[] = "/tmp/dp-relaunch-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        const std::string dir = pattern;
        test::VirtualDisplay display;
        if (!display.start(dir + "/log.txt")) GTEST_SKIP() << "Xvfb could not start";
        { std::ofstream(dir + "/program") << "old"; }

        pid_t probe = test::spawn({DP_BINARY_DIR "/tests/relaunch_probe", c.mode, dir},
                                  {"DISPLAY=" + display.name(), "XDG_DATA_HOME=" + dir + "/data",
                                   "XDG_CACHE_HOME=" + dir + "/cache",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus"},
                                  dir + "/log.txt");
        ASSERT_GT(probe, 0);
        int status = 0;
        ASSERT_EQ(waitpid(probe, &status, 0), probe);
        ASSERT_TRUE(WIFEXITED(status)) << test::read_text(dir + "/log.txt");
        EXPECT_EQ(WEXITSTATUS(status), 0) << test::read_text(dir + "/log.txt");

        EXPECT_EQ(fs::file_size(dir + "/program") != 3, c.installed);
        // The relaunched program has been started before the first one ended; it only has to
        // get as far as noting its run, which takes it milliseconds. Where none may come, a
        // relaunch gets a few seconds to show.
        auto deadline = test::Clock::now() + std::chrono::seconds(c.relaunched ? 20 : 3);
        while (count_runs(dir) < 2 && test::Clock::now() < deadline) {
            poll(nullptr, 0, 20);
        }
        EXPECT_EQ(count_runs(dir), c.relaunched ? 2u : 1u);
        display.stop();
        if (!HasFailure()) test::remove_scratch_folder(dir);
    }
}

}  // namespace
}  // namespace dp::shell
