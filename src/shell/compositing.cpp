/*
 * Picks GPU or plain compositing by asking EGL for the GL renderer's name and checking it against
 * known software ones. The probe's constructor tries the override first; only when that decides
 * nothing does a detached thread run the reader, which leaves its answer in state shared with the
 * probe. The first call of `choice` waits for that answer, hands it to `choose_compositing`
 * together with the override and keeps the result for later calls. A missing answer, through
 * failure or timeout, ends in Off.
 */
#include "shell/compositing.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace dp::shell {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // `std::tolower` is undefined for negative values, so each character passes through `unsigned
    // char`.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Renderers that draw GL on the CPU.
constexpr std::array<std::string_view, 3> kSoftwareRenderers = {"llvmpipe", "softpipe",
                                                                "swiftshader"};

// Compares whole space-separated names, so a longer name that merely starts with `name` does not
// match, as a plain substring search would. For the last entry `find` gives npos and `substr`
// takes the rest.
bool has_extension(const char* list, std::string_view name) {
    // EGL answers a query without a display with null when it has no client extensions.
    if (!list) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        auto end = rest.find(' ');
        if (rest.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// An initialized EGL display, ended with its last use.
struct Display {
    EGLDisplay handle = EGL_NO_DISPLAY;
    // Covers each early return of `read_gl_renderer` once the display is open. The thread's EGL
    // state is released even when no display was found.
    ~Display() {
        if (handle != EGL_NO_DISPLAY) eglTerminate(handle);
        eglReleaseThread();
    }
};

EGLDisplay open_display() {
    // The surfaceless platform needs no window system and picks the device a web process
    // would draw with; where it is missing, the default display stands in.
    if (has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS),
                      "EGL_MESA_platform_surfaceless")) {
        EGLDisplay display =
            eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        // A display that fails to initialise falls through to the default one.
        if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
    }
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
    return EGL_NO_DISPLAY;
}

std::string override_from_environment() {
    const char* value = std::getenv(kCompositingVariable);
    return value ? value : "";
}

}  // namespace

// Case does not matter: "ON" gives Accelerated, while "1" or " on" decides nothing and leaves the
// choice to the renderer.
std::optional<Compositing> forced_compositing(std::string_view value) {
    std::string wanted = lower(value);
    if (wanted == "on") return Compositing::Accelerated;
    if (wanted == "off") return Compositing::Off;
    return std::nullopt;
}

Compositing choose_compositing(std::optional<std::string_view> renderer,
                               std::string_view override_value) {
    if (auto forced = forced_compositing(override_value)) return *forced;
    if (!renderer || renderer->empty()) return Compositing::Off;
    std::string name = lower(*renderer);
    for (std::string_view software : kSoftwareRenderers) {
        // A substring is enough because drivers add details: "llvmpipe (LLVM, 256 bits)" contains
        // "llvmpipe" and gives Off.
        if (name.find(software) != std::string::npos) return Compositing::Off;
    }
    return Compositing::Accelerated;
}

std::optional<std::string> read_gl_renderer() {
    Display display{open_display()};
    if (display.handle == EGL_NO_DISPLAY || !eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;

    // The pbuffer bit is asked for because the fallback surface below is created from this same
    // config.
    const EGLint config_wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                    EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // The call can succeed with no matching config, hence the check of the count as well.
    if (!eglChooseConfig(display.handle, config_wanted, &config, 1, &configs) || configs < 1) {
        return std::nullopt;
    }
    const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display.handle, config, EGL_NO_CONTEXT, context_wanted);
    if (context == EGL_NO_CONTEXT) return std::nullopt;
    // A context needs a surface to be current unless the display can do without.
    EGLSurface surface = EGL_NO_SURFACE;
    if (!has_extension(eglQueryString(display.handle, EGL_EXTENSIONS),
                       "EGL_KHR_surfaceless_context")) {
        const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        surface = eglCreatePbufferSurface(display.handle, config, size);
    }

    std::optional<std::string> renderer;
    if (eglMakeCurrent(display.handle, surface, surface, context)) {
        using GetString = const unsigned char* (*)(unsigned int);
        constexpr unsigned int kGlRenderer = 0x1F01;
        auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
        const unsigned char* text = get_string ? get_string(kGlRenderer) : nullptr;
        // The text belongs to GL, so it is copied while the context still exists.
        if (text) renderer = std::string(reinterpret_cast<const char*>(text));
        // A context that is still current would only be marked for destruction, so it is released
        // first.
        eglMakeCurrent(display.handle, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display.handle, surface);
    eglDestroyContext(display.handle, context);
    return renderer;
}

// Shared by the probe and its reading thread, which may outlive the probe.
struct CompositingProbe::Reading {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;                // guarded by mutex
    std::optional<std::string> renderer;  // guarded by mutex
};

CompositingProbe::CompositingProbe()
    : CompositingProbe(override_from_environment(), read_gl_renderer, kRendererWait) {}

CompositingProbe::CompositingProbe(std::string override_value, RendererReader read,
                                   std::chrono::milliseconds wait)
    : override_(std::move(override_value)), wait_(wait) {
    choice_ = forced_compositing(override_);
    if (choice_) return;
    // The thread captures its own reference, which keeps the mutex and the result alive if the
    // probe is destroyed first.
    auto reading = std::make_shared<Reading>();
    try {
        std::thread([reading, read = std::move(read)] {
            std::optional<std::string> renderer;
            // An exception leaving a thread's function would end the whole program.
            try {
                renderer = read();
            } catch (...) {
                // No renderer: compositing stays off.
            }
            std::lock_guard lock(reading->mutex);
            reading->renderer = std::move(renderer);
            reading->finished = true;
            reading->done.notify_all();
        }).detach();
        // Reached only once the thread has started; otherwise `reading_` stays null and `choice`
        // goes on without waiting.
        reading_ = std::move(reading);
    } catch (const std::system_error&) {
        // Without a thread the renderer is not read: reading it here could hang start-up.
    }
}

Compositing CompositingProbe::choice() {
    if (!choice_) {
        std::optional<std::string> renderer;
        if (reading_) {
            std::unique_lock lock(reading_->mutex);
            // The time counts from this call, not from construction. With a wait of 1000 ms, a
            // reader needing 1500 ms is given up at 1200 ms if asked at 200 ms, but answers in
            // time if asked at 600 ms. The predicate also covers a reading that finished before
            // the wait began.
            if (reading_->done.wait_for(lock, wait_, [&] { return reading_->finished; })) {
                renderer = reading_->renderer;
            }
        }
        // Stored even after a timeout, so every later call gives the same answer.
        choice_ = choose_compositing(renderer, override_);
    }
    return *choice_;
}

void apply_compositing(WebKitWebView* view, Compositing choice) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(view), choice == Compositing::Accelerated
                                                ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace dp::shell
