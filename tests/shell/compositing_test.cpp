#include "shell/compositing.h"

#include <gtest/gtest.h>

#include <optional>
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
    for (std::string_view value : {"", "auto", "1", "true", " on", "off "}) {
        EXPECT_EQ(forced_compositing(value), std::nullopt) << value;
    }
}

}  // namespace
}  // namespace dp::shell
