// CPU of live TV in the real program under Xvfb against the fake world: the Sports Wall with
// four HLS tiles in one window, against four separate programs each playing one of the same
// channels in its main player (what a user without the wall would run).
// Usage: wall_bench [seconds=20] [rounds=2]
//
// Each setup plays channels 1 to 4 of the fake panel (HLS, 2-second segments); as on the wall,
// only the first player has sound. Once every video's time moves on, the CPU time (user plus
// system) of the programs and every process they started (the webview's web and network
// processes) is measured over `seconds`, and separately that of the display servers. The
// rounds alternate the two setups so that a change in the machine's load hits both. Also
// printed: the proportional memory of the programs at the end of the window. Both setups run
// with the webview's default (accelerated) compositing, which on a display without a GPU runs
// on the software GL renderer, and once more with compositing off.
// Needs a build with test settings (the program must trust the fake world) and node.

#if __has_include("support/fake_world.h")

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/main/page_driver.h"
#include "process_stats.h"

namespace {

using dp::base::Json;
using dp::bench::cpu_seconds;
using dp::bench::process_tree;
using dp::test::Driver;
using dp::test::FakeWorld;
using dp::test::PageDriver;

constexpr int kChannels = 4;
// An account of its own whose panel always reports no open stream: the panel remembers HLS
// viewers for a while, which would otherwise leave one setup's streams in the next one's budget.
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-pass";

struct Figures {
    double program_cores = 0;  // CPU seconds per second of the programs' process trees
    double display_cores = 0;  // the same for the display servers
    double pss_mib = 0;
};

// One running program with its own display and folders.
struct Instance {
    std::string dir;
    Driver driver;
    PageDriver page{driver};
    ~Instance() {
        driver.stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

std::unique_ptr<Instance> start_instance(const std::string& program,
                                         const std::vector<std::string>& env, FakeWorld& world) {
    auto instance = std::make_unique<Instance>();
    char pattern[] = "/tmp/dp-wall-bench-XXXXXX";
    if (!mkdtemp(pattern)) return nullptr;
    instance->dir = pattern;
    auto started = instance->driver.start(instance->dir, env);
    if (!started) {
        std::fprintf(stderr, "wall_bench: %s\n", started.error().c_str());
        return nullptr;
    }
    if (instance->driver.start_app(program).status != 200 ||
        !instance->page.sign_in(world.origin(dp::test::kServiceHost), kUser, kPassword)) {
        std::fprintf(stderr, "wall_bench: the program did not start or sign in: %s\n",
                     instance->page.last_error().c_str());
        return nullptr;
    }
    return instance;
}

// CPU over `seconds` of every program tree and display in `instances`.
Figures measure(const std::vector<std::unique_ptr<Instance>>& instances, int seconds) {
    auto sample = [&](std::map<pid_t, double>& programs, std::map<pid_t, double>& displays) {
        for (const auto& instance : instances) {
            for (pid_t pid : process_tree(instance->driver.app_pid().value_or(-1))) {
                programs[pid] = cpu_seconds(pid);
            }
            pid_t display = instance->driver.display_pid();
            displays[display] = cpu_seconds(display);
        }
    };
    std::map<pid_t, double> programs_before, displays_before, programs_after, displays_after;
    sample(programs_before, displays_before);
    auto start = dp::test::Clock::now();
    poll(nullptr, 0, seconds * 1000);
    sample(programs_after, displays_after);
    double elapsed = std::chrono::duration<double>(dp::test::Clock::now() - start).count();

    // A process that started within the window counts from zero.
    auto used = [](const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
        double total = 0;
        for (const auto& [pid, cpu] : after) {
            auto it = before.find(pid);
            total += cpu - (it == before.end() ? 0 : it->second);
        }
        return total;
    };
    Figures figures;
    figures.program_cores = used(programs_before, programs_after) / elapsed;
    figures.display_cores = used(displays_before, displays_after) / elapsed;
    for (const auto& [pid, cpu] : programs_after) {
        figures.pss_mib += static_cast<double>(dp::bench::rollup_kib(pid, "Pss")) / 1024.0;
    }
    return figures;
}

const char* kLive = "document.getElementById('live')";

std::optional<Figures> separate_players(const std::string& program,
                                        const std::vector<std::string>& env, FakeWorld& world,
                                        int seconds) {
    std::vector<std::unique_ptr<Instance>> instances;
    for (int channel = 1; channel <= kChannels; ++channel) {
        auto instance = start_instance(program, env, world);
        if (!instance) return std::nullopt;
        PageDriver& page = instance->page;
        if (page.choose_channel(channel).empty() || !page.click("#play") || !page.advances(kLive)) {
            std::fprintf(stderr, "wall_bench: channel %d did not play: %s\n", channel,
                         page.last_error().c_str());
            return std::nullopt;
        }
        if (channel > 1) page.run_async(std::string("done(") + kLive + ".muted = true);");
        instances.push_back(std::move(instance));
    }
    return measure(instances, seconds);
}

std::optional<Figures> wall(const std::string& program, const std::vector<std::string>& env,
                            FakeWorld& world, int seconds) {
    std::vector<std::unique_ptr<Instance>> instances;
    instances.push_back(start_instance(program, env, world));
    if (!instances.back()) return std::nullopt;
    PageDriver& page = instances.back()->page;
    const std::string dialog = "dialog.sports-wall-player";
    // With no channel chosen, the wall takes the first four of the list.
    if (!page.click("#wall") || !page.click(dialog + " .wall-controls button:nth-of-type(3)")) {
        std::fprintf(stderr, "wall_bench: the wall did not open: %s\n", page.last_error().c_str());
        return std::nullopt;
    }
    for (int tile = 0; tile < kChannels; ++tile) {
        if (!page.advances("document.querySelectorAll('" + dialog + " .wall-game video')[" +
                           std::to_string(tile) + "]")) {
            std::fprintf(stderr, "wall_bench: tile %d did not play: %s\n", tile,
                         page.last_error().c_str());
            return std::nullopt;
        }
    }
    return measure(instances, seconds);
}

void print(const char* label, const std::vector<Figures>& runs) {
    for (const Figures& f : runs) {
        std::printf("%-34s programs %5.1f%% of a core, display servers %5.1f%%, PSS %6.1f MiB\n",
                    label, f.program_cores * 100, f.display_cores * 100, f.pss_mib);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    if (seconds < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: wall_bench [seconds=20] [rounds=2]\n");
        return 2;
    }
    const std::string program = dp::bench::program_path();
    if (!std::filesystem::exists(program)) {
        std::printf("wall_bench: skipped, %s is not built (the shell is off in this build)\n",
                    program.c_str());
        return 0;
    }
    if (!dp::test::on_path("Xvfb") || !dp::test::on_path("WebKitWebDriver")) {
        std::printf("wall_bench: skipped, Xvfb or WebKitWebDriver is missing\n");
        return 0;
    }

    FakeWorld world(dp::test::flow_hosts());
    std::vector<std::string> env = dp::test::prepare_flow_world(world, 5);
    dp::test::FakePanel(world, dp::test::kPanelHost)
        .set_account(Json{{"username", kUser},
                          {"password", kPassword},
                          {"max_connections", "8"},
                          {"active_cons", "0"}});
    // Accelerated compositing runs on the software GL renderer on a display without a GPU, so
    // each setup runs once more with compositing off to show what that renderer costs.
    const std::pair<const char*, const char*> modes[] = {
        {"default compositing", nullptr},
        {"compositing off", "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
    };
    for (const auto& [mode, setting] : modes) {
        std::vector<std::string> mode_env = env;
        if (setting) mode_env.push_back(setting);
        std::vector<Figures> walls, separate;
        for (int round = 0; round < rounds; ++round) {
            auto w = wall(program, mode_env, world, seconds);
            auto s = separate_players(program, mode_env, world, seconds);
            if (!w || !s) return 1;
            walls.push_back(*w);
            separate.push_back(*s);
        }
        std::printf("%s:\n", mode);
        print("  Sports Wall, four HLS tiles:", walls);
        print("  four separate players:", separate);
        auto total = [](const std::vector<Figures>& runs) {
            double sum = 0;
            for (const Figures& f : runs) sum += f.program_cores + f.display_cores;
            return sum / static_cast<double>(runs.size());
        };
        std::printf(
            "  mean CPU with display servers: wall %.1f%%, separate %.1f%% (wall/separate "
            "%.2f)\n",
            total(walls) * 100, total(separate) * 100, total(walls) / total(separate));
    }
    return 0;
}

#else

#include <cstdio>

int main() {
    std::fprintf(stderr, "wall_bench needs the tests' support library (DP_BUILD_TESTS)\n");
    return 1;
}

#endif
