// The build-time generator of the configuration and the permission set, run as the build
// runs it, on capabilities written for each case.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct ToolRun {
    int code = -1;
    std::string output;
};

// Runs embed_config with the project's configuration and one capability file.
ToolRun embed_with_capability(const std::string& capability) {
    char pattern[] = "/tmp/dp-embed-XXXXXX";
    if (!mkdtemp(pattern)) return {};
    std::string dir = pattern;
    std::filesystem::create_directory(dir + "/capabilities");
    std::ofstream(dir + "/capabilities/desktop-local.json") << capability;
    std::string command =
        "\"" DP_BINARY_DIR "/tools/embed_config\" \"" DP_SOURCE_DIR "/config/desktop.json\" \"" +
        dir + "/capabilities\" \"" DP_SOURCE_DIR "/src/shell/permission_manifests.json\" \"" + dir +
        "/out.cpp\" 2>&1";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) run.output += buffer.data();
    int status = pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::filesystem::remove_all(dir);
    return run;
}

TEST(EmbedConfig, RefusesACapabilityForRemotePages) {
    struct Case {
        const char* remote;
        bool accepted;
    };
    const Case cases[] = {
        {"[]", true},
        {R"(["https://maker.example/*"])", false},
        {R"(["https://*", "http://*"])", false},
    };
    for (const auto& c : cases) {
        ToolRun run = embed_with_capability(
            std::string(R"({"identifier": "desktop-local", "windows": ["main"], "remote": )") +
            c.remote + R"(, "permissions": ["core:default"]})");
        if (c.accepted) {
            EXPECT_EQ(run.code, 0) << c.remote << ": " << run.output;
        } else {
            EXPECT_EQ(run.code, 1) << c.remote;
            EXPECT_NE(run.output.find("a capability cannot cover remote pages"), std::string::npos)
                << run.output;
        }
    }
}

}  // namespace
