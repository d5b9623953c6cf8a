/*
 * Checks how the shell decides between accelerated compositing and none. The plain functions map a
 * renderer name and an override value to a choice. The probe adds the reading of that name, which
 * may hang, and a limit on how long it waits. A reader that the test can hold back stands in for a
 * stuck driver, and its state is shared with the thread that runs it.
 */
#include "shell/compositing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dp::shell {
namespace {

struct Case {
    const char* what;
    std::optional<std::string_view> renderer;
    std::string_view override_value;
    Compositing expected;
};

constexpr auto kOn = Compositing::Accelerated;
constexpr auto kOff = Compositing::Off;

TEST(Compositing, KeepsTheGpuOnlyForAHardwareRendererUnlessOverridden) {
    // A missing renderer and an empty one both turn compositing off. The AMD name contains LLVM
    // and must still count as hardware, so that word alone is no sign of a software renderer,
    // while llvmpipe is. An unknown override leaves the decision to the renderer.
    const Case cases[] = {
        {"Intel hardware", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "", kOn},
        {"AMD hardware", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", "", kOn},
        {"NVIDIA driver", "NVIDIA GeForce GTX 1650/PCIe/SSE2", "", kOn},
        {"virtual GPU", "virgl (Intel(R) Iris(R) Xe Graphics)", "", kOn},
        {"llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", "", kOff},
        {"softpipe", "softpipe", "", kOff},
        {"SwiftShader", "Google SwiftShader", "", kOff},
        {"SwiftShader through ANGLE", "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device))", "",
         kOff},
        {"upper case", "LLVMPIPE (LLVM 15)", "", kOff},
        {"no EGL", std::nullopt, "", kOff},
        {"empty renderer", "", "", kOff},
        {"forced on over software", "llvmpipe (LLVM 15.0.6, 256 bits)", "on", kOn},
        {"forced on without EGL", std::nullopt, "on", kOn},
        {"forced off over hardware", "Mesa Intel(R) UHD Graphics 620", "off", kOff},
        {"forced in upper case", "llvmpipe", "ON", kOn},
        {"unknown value detects", "llvmpipe", "yes", kOff},
        {"unknown value on hardware", "Mesa Intel(R) UHD Graphics 620", "0", kOn},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_compositing(c.renderer, c.override_value), c.expected) << c.what;
    }
}

TEST(Compositing, OnlyOnAndOffDecideAlone) {
    EXPECT_EQ(forced_compositing("on"), kOn);
    EXPECT_EQ(forced_compositing("Off"), kOff);
    // Letter case is ignored but spaces are not trimmed, so " on" is no override and gives no
    // answer.
    for (std::string_view value : {"", "auto", "1", "true", " on", "off "}) {
        EXPECT_EQ(forced_compositing(value), std::nullopt) << value;
    }
}

using namespace std::chrono_literals;

// A renderer reading that answers only when the test lets it, as an EGL initialisation that
// hangs in a broken driver. Let go at the end, so that no thread outlives the test.
class HeldReading {
public:
    ~HeldReading() { release(); }

    RendererReader reader(std::string renderer) {
        // The reader captures the shared state and not this object, so it stays valid if it is
        // still running when the HeldReading is gone.
        return [state = state_, renderer]() -> std::optional<std::string> {
            std::unique_lock lock(state->mutex);
            // The predicate also covers a release that came before the wait began, which would
            // otherwise be missed.
            state->changed.wait(lock, [&] { return state->released; });
            state->answered = true;
            state->changed.notify_all();
            return renderer;
        };
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        // Reader and answered_within() wait on the same condition variable, so all waiters are
        // woken and each tests its own flag.
        state_->changed.notify_all();
    }
    bool answered_within(std::chrono::seconds limit) {
        std::unique_lock lock(state_->mutex);
        // Returns the flag's value even on a timeout, so false means that the reader had not
        // answered within the limit.
        return state_->changed.wait_for(lock, limit, [&] { return state_->answered; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        bool answered = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(CompositingProbe, ARendererThatNeverAnswersLeavesCompositingOff) {
    HeldReading held;
    auto probe = std::make_shared<CompositingProbe>(
        "", held.reader("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"), 100ms);
    // Asked on a thread of its own, so that a choice that waits for ever fails the test.
    auto asked = std::async(std::launch::async, [probe] { return probe->choice(); });
    const bool chosen = asked.wait_for(30s) == std::future_status::ready;
    // Let go before asked.get(), so that even a choice that does wait for the renderer ends and
    // the test can report it.
    held.release();
    EXPECT_TRUE(chosen) << "the choice waited for the renderer";
    EXPECT_EQ(asked.get(), kOff);
    // A hardware renderer that answers after the wait changes nothing.
    ASSERT_TRUE(held.answered_within(30s));
    // The choice made at the timeout is kept; the late hardware name does not turn it into
    // Accelerated.
    EXPECT_EQ(probe->choice(), kOff);
}

TEST(CompositingProbe, ARendererThatAnswersInTimeDecidesUnlessOverridden) {
    struct ProbeCase {
        const char* override_value;
        std::optional<std::string> renderer;
        Compositing expected;
        // Whether the reader should be called at all. With "on" or "off" the answer is known
        // without it, while "auto" is no override and needs the reading.
        bool read;
    };
    const ProbeCase cases[] = {
        {"", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", kOn, true},
        {"", "llvmpipe (LLVM 15.0.6, 256 bits)", kOff, true},
        {"", std::nullopt, kOff, true},
        {"auto", "Mesa Intel(R) UHD Graphics 620", kOn, true},
        {"on", "llvmpipe (LLVM 15.0.6, 256 bits)", kOn, false},
        {"off", "Mesa Intel(R) UHD Graphics 620", kOff, false},
    };
    for (const auto& c : cases) {
        // Shared with the reader, so the flag does not depend on this loop turn still being there
        // when the reader runs.
        auto read = std::make_shared<std::atomic<bool>>(false);
        // The limit of 60 seconds is far above what these instant readers need, so the reading and
        // not the timeout decides.
        CompositingProbe probe(
            c.override_value,
            [read, renderer = c.renderer] {
                *read = true;
                return renderer;
            },
            60s);
        EXPECT_EQ(probe.choice(), c.expected) << c.override_value << " " << c.renderer.value_or("");
        EXPECT_EQ(*read, c.read) << c.override_value;
    }
}

}  // namespace
}  // namespace dp::shell
