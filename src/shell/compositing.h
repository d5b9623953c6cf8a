#pragma once
// Whether the webviews composite with the GPU. Accelerated compositing on a software GL
// renderer (no GPU: virtual machines, remote desktops, Xvfb, broken drivers) costs several
// cores per playing video, far more than drawing without it, so the program keeps it only
// where the GL renderer is a hardware one. DP_GPU_COMPOSITING=on|off overrides the choice.
//
// Threads: `CompositingProbe` is made and asked on the main thread; it reads the renderer on
// a thread of its own in the meantime. The free functions may run on any thread.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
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

// Reads the GL renderer string; it may block for as long as the driver does.
using RendererReader = std::function<std::optional<std::string>()>;

// How long start-up waits for the renderer. An EGL initialisation that hangs (a broken
// driver) must not keep the window from appearing; compositing is then off.
inline constexpr std::chrono::milliseconds kRendererWait{1000};

// Starts reading the renderer at construction, unless the override decides, so that the
// reading overlaps the rest of the start-up; `choice` waits for it once, at most `wait`.
// A reading that outlasts the wait is left to end by itself on its detached thread; its late
// answer changes nothing.
class CompositingProbe {
public:
    // The override from the environment; the renderer from `read_gl_renderer`.
    CompositingProbe();
    CompositingProbe(std::string override_value, RendererReader read,
                     std::chrono::milliseconds wait);
    Compositing choice();

private:
    struct Reading;

    std::string override_;
    std::chrono::milliseconds wait_;
    std::optional<Compositing> choice_;
    std::shared_ptr<Reading> reading_;  // none when no thread could read
};

// Sets the webview's hardware acceleration policy for the choice.
void apply_compositing(WebKitWebView* view, Compositing choice);

}  // namespace dp::shell
