#pragma once
// Whether the webviews composite with the GPU. Accelerated compositing on a software GL
// renderer (no GPU: virtual machines, remote desktops, Xvfb, broken drivers) costs several
// cores per playing video, far more than drawing without it, so the program keeps it only
// where the GL renderer is a hardware one. DP_GPU_COMPOSITING=on|off overrides the choice.
//
// Threads: `CompositingProbe` is made and asked on the main thread; it reads the renderer on
// a thread of its own in the meantime. The free functions may run on any thread.

#include <webkit2/webkit2.h>

#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace dp::shell {

enum class Compositing { Accelerated, Off };

inline constexpr const char* kCompositingVariable = "DP_GPU_COMPOSITING";

// What the override variable's value decides alone: "on" or "off"; nothing otherwise.
std::optional<Compositing> forced_compositing(std::string_view value);

// The choice for the GL renderer string (none when no EGL renderer could be read) unless
// the override's value decides.
Compositing choose_compositing(std::optional<std::string_view> renderer,
                               std::string_view override_value);

// The GL renderer string of an OpenGL ES context on an EGL display without a window, the
// kind the web process draws with; none when there is no EGL or no context.
std::optional<std::string> read_gl_renderer();

// Starts reading the renderer at construction, unless the override decides, so that the
// reading overlaps the rest of the start-up; `choice` waits for it once.
class CompositingProbe {
public:
    CompositingProbe();
    Compositing choice();

private:
    std::string override_;
    std::optional<Compositing> choice_;
    std::future<std::optional<std::string>> renderer_;
};

// Sets the webview's hardware acceleration policy for the choice.
void apply_compositing(WebKitWebView* view, Compositing choice);

}  // namespace dp::shell
