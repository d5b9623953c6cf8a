// Video in both rendering paths of the real program: with accelerated compositing forced on
// and forced off, the main player plays and goes fullscreen, its picture-in-picture button is
// offered only where the webview can do it, and the Sports Wall plays two tiles and puts the
// selected one in fullscreen. Started without the override, the program composites as the
// renderer detection in this process decides.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "app_flow.h"
#include "shell/compositing.h"

namespace dp::test {
namespace {

// Whether a thread of one of the program's web processes is a compositor: WebKitGTK draws
// the page on one only with accelerated compositing.
bool web_process_composites(pid_t app) {
    for (pid_t child : process_tree(app)) {
        if (child == app) continue;
        std::string task_dir = "/proc/" + std::to_string(child) + "/task";
        DIR* tasks = opendir(task_dir.c_str());
        if (!tasks) continue;
        bool found = false;
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            if (read_text(task_dir + "/" + entry->d_name + "/comm").find("Compositor") !=
                std::string::npos) {
                found = true;
            }
        }
        closedir(tasks);
        if (found) return true;
    }
    return false;
}

class RenderingFlow : public AppFlow {
protected:
    // Runs the program with DP_GPU_COMPOSITING set to `value` (unset when empty).
    void start_with(const char* value) {
        if (*value) setenv(shell::kCompositingVariable, value, 1);
        AppFlow::SetUp();
    }
    void SetUp() override {}
    void TearDown() override {
        AppFlow::TearDown();
        unsetenv(shell::kCompositingVariable);
    }

    // Whether the program composites with the GPU, once its page plays video.
    bool accelerated() {
        auto app = driver_.app_pid();
        return app && web_process_composites(*app);
    }

    std::string fullscreen_class() {
        Json name =
            page_.run_async("const e = document.fullscreenElement; done(e ? e.className : null);");
        return name.is_string() ? name.get<std::string>() : "";
    }
};

class RenderingModes : public RenderingFlow, public ::testing::WithParamInterface<const char*> {};

TEST_P(RenderingModes, FullscreenPictureInPictureAndTheWallWork) {
    ASSERT_NO_FATAL_FAILURE(start_with(GetParam()));
    if (IsSkipped()) return;
    const std::string live = "document.getElementById('live')";
    ASSERT_NO_FATAL_FAILURE(sign_in_and_choose_news());
    ASSERT_TRUE(page_.click("#play")) << page_.last_error();
    ASSERT_TRUE(page_.advances(live)) << page_.last_error();
    EXPECT_EQ(accelerated(), std::string_view(GetParam()) == "on");

    const std::string controls = ".leased-video player-presentation-controls";
    ASSERT_TRUE(page_.click(controls + " [data-fullscreen]")) << page_.last_error();
    EXPECT_TRUE(wait_until([&] { return fullscreen_class() == "leased-video"; }));
    EXPECT_TRUE(page_.advances(live)) << page_.last_error();
    EXPECT_EQ(page_.text(controls + " [data-fullscreen]"), "Exit fullscreen");
    ASSERT_TRUE(page_.click(controls + " [data-fullscreen]")) << page_.last_error();
    EXPECT_TRUE(wait_until([&] { return fullscreen_class().empty(); }));
    EXPECT_EQ(page_.text(controls + " [role=status]"), "");

    // Picture-in-picture is offered where the webview has it, and then it works.
    bool offered = page_.run_async(
                       "const v = document.getElementById('live');"
                       "done(document.pictureInPictureEnabled === true &&"
                       " typeof v.requestPictureInPicture === 'function' ||"
                       " typeof v.webkitSupportsPresentationMode === 'function' &&"
                       " v.webkitSupportsPresentationMode('picture-in-picture'));") == true;
    EXPECT_EQ(page_.displayed(controls + " [data-pip]"), offered);
    if (offered) {
        ASSERT_TRUE(page_.click(controls + " [data-pip]")) << page_.last_error();
        EXPECT_TRUE(wait_until(
            [&] { return page_.text(controls + " [data-pip]") == "Exit picture-in-picture"; }));
        EXPECT_TRUE(page_.advances(live)) << page_.last_error();
        ASSERT_TRUE(page_.click(controls + " [data-pip]")) << page_.last_error();
        EXPECT_TRUE(wait_until(
            [&] { return page_.text(controls + " [data-pip]") == "Picture-in-picture"; }));
        EXPECT_EQ(page_.text(controls + " [role=status]"), "");
    }
    ASSERT_TRUE(page_.click("#stop-live")) << page_.last_error();

    // The wall: two tiles play, and the selected one goes fullscreen and keeps playing.
    const std::string wall = "dialog.sports-wall-player";
    const std::string buttons = wall + " .wall-controls:first-of-type button";
    ASSERT_TRUE(page_.click("#wall")) << page_.last_error();
    ASSERT_TRUE(page_.click(buttons + ":nth-of-type(2)")) << page_.last_error();
    for (int tile = 0; tile < 2; ++tile) {
        EXPECT_TRUE(page_.advances("document.querySelectorAll('" + wall + " .wall-game video')[" +
                                   std::to_string(tile) + "]"))
            << "tile " << tile << ": " << page_.last_error();
    }
    ASSERT_TRUE(page_.click(buttons + ":nth-of-type(4)")) << page_.last_error();
    EXPECT_TRUE(wait_until([&] { return fullscreen_class() == "wall-game"; }));
    EXPECT_TRUE(page_.advances("document.fullscreenElement.querySelector('video')"))
        << page_.last_error();
    page_.run_async("document.exitFullscreen().then(() => done(true), () => done(false));");
    EXPECT_TRUE(wait_until([&] { return fullscreen_class().empty(); }));
    // The wall's status line shows only when fullscreen failed.
    EXPECT_FALSE(page_.displayed(wall + " p[role=status]"));
}

INSTANTIATE_TEST_SUITE_P(Compositing, RenderingModes, ::testing::Values("off", "on"));

TEST_F(RenderingFlow, WithoutTheOverrideTheRendererDecides) {
    ASSERT_NO_FATAL_FAILURE(start_with(""));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(sign_in_and_choose_news());
    ASSERT_TRUE(page_.click("#play")) << page_.last_error();
    ASSERT_TRUE(page_.advances("document.getElementById('live')")) << page_.last_error();
    auto renderer = shell::read_gl_renderer();
    EXPECT_EQ(accelerated(),
              shell::choose_compositing(renderer, "") == shell::Compositing::Accelerated)
        << "renderer: " << renderer.value_or("none");
}

}  // namespace
}  // namespace dp::test
