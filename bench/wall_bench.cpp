// CPU of live TV in the real program under Xvfb against the fake world, each figure beside
// ffplay playing the same HLS streams in the same run: the main player with one channel, the
// Sports Wall with two and with four tiles in one window, and four separate programs each
// playing one of the four channels in its main player (what a user without the wall would run).
// Goal: the main player and the wall each within 2x the CPU of ffplay on the same streams.
// Usage: wall_bench [seconds=20] [rounds=2] [rows]
// `rows`, when given, keeps only the program rows whose label contains it (such as "two" or
// "main") and the ffplay rows they are set against.
//
// The channels are 1 to 4 of the fake panel (HLS, 2-second segments, 640x360 at 25 fps); as
// on the wall, only the first player has sound. Once every video's time moves on, the CPU time
// (user plus system) of the programs and every process they started (the webview's web and
// network processes) is measured over `seconds`, and separately that of the display servers.
// ffplay runs as a user would start it, one window per stream on its own Xvfb, audio to SDL's
// dummy driver, the streams after the first at volume 0. The rounds alternate the setups so
// that a change in the machine's load hits all of them. Also printed: the proportional memory
// of the programs at the end of the window. Every program setup runs in both rendering modes:
// as the program chooses by itself (compositing off where the GL renderer is a software one,
// as on Xvfb) and with accelerated compositing forced on (DP_GPU_COMPOSITING=on).
// Needs a build with test settings (the program must trust the fake world), node and ffplay.

#if __has_include("support/fake_world.h")

#include <algorithm>
#include <cstdio>
#include <functional>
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
    double program_cores = 0;  // CPU seconds per second of the players' process trees
    double display_cores = 0;  // the same for the display servers
    double pss_mib = 0;
};

// A folder of its own for one setup's logs and program folders.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/dp-wall-bench-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    ~TempDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
};

// One running program with its own display and folders.
struct Instance {
    Driver driver;
    PageDriver page{driver};
    TempDir dir;  // ends after the driver, whose log it holds
    ~Instance() { driver.stop(); }
};

// The players of one setup: the root processes whose trees count, and their displays.
struct Players {
    std::vector<pid_t> roots;
    std::vector<pid_t> displays;
};

std::unique_ptr<Instance> start_instance(const std::string& program,
                                         const std::vector<std::string>& env, FakeWorld& world) {
    auto instance = std::make_unique<Instance>();
    if (instance->dir.path.empty()) return nullptr;
    auto started = instance->driver.start(instance->dir.path, env);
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

Players players_of(const std::vector<std::unique_ptr<Instance>>& instances) {
    Players players;
    for (const auto& instance : instances) {
        players.roots.push_back(instance->driver.app_pid().value_or(-1));
        players.displays.push_back(instance->driver.display_pid());
    }
    return players;
}

// CPU over `seconds` of every player's process tree and of every display.
Figures measure(const Players& players, int seconds) {
    auto sample = [&](std::map<pid_t, double>& trees, std::map<pid_t, double>& displays) {
        for (pid_t root : players.roots) {
            for (pid_t pid : process_tree(root)) trees[pid] = cpu_seconds(pid);
        }
        for (pid_t display : players.displays) displays[display] = cpu_seconds(display);
    };
    std::map<pid_t, double> trees_before, displays_before, trees_after, displays_after;
    sample(trees_before, displays_before);
    auto start = dp::test::Clock::now();
    poll(nullptr, 0, seconds * 1000);
    sample(trees_after, displays_after);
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
    figures.program_cores = used(trees_before, trees_after) / elapsed;
    figures.display_cores = used(displays_before, displays_after) / elapsed;
    for (const auto& [pid, cpu] : trees_after) {
        figures.pss_mib += static_cast<double>(dp::bench::rollup_kib(pid, "Pss")) / 1024.0;
    }
    return figures;
}

const char* kLive = "document.getElementById('live')";

// `count` programs, each playing one channel in its main player.
std::optional<Figures> main_players(const std::string& program, const std::vector<std::string>& env,
                                    FakeWorld& world, int count, int seconds) {
    std::vector<std::unique_ptr<Instance>> instances;
    for (int channel = 1; channel <= count; ++channel) {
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
    return measure(players_of(instances), seconds);
}

// The wall with `tiles` (2 or 4) tiles in one program.
std::optional<Figures> wall(const std::string& program, const std::vector<std::string>& env,
                            FakeWorld& world, int tiles, int seconds) {
    std::vector<std::unique_ptr<Instance>> instances;
    instances.push_back(start_instance(program, env, world));
    if (!instances.back()) return std::nullopt;
    PageDriver& page = instances.back()->page;
    const std::string dialog = "dialog.sports-wall-player";
    // With no channel chosen, the wall takes the first channels of the list; its layout
    // buttons are Single, 2-Up and 4-Up.
    const std::string layout = tiles == 2 ? "2" : "3";
    if (!page.click("#wall") ||
        !page.click(dialog + " .wall-controls button:nth-of-type(" + layout + ")")) {
        std::fprintf(stderr, "wall_bench: the wall did not open: %s\n", page.last_error().c_str());
        return std::nullopt;
    }
    for (int tile = 0; tile < tiles; ++tile) {
        if (!page.advances("document.querySelectorAll('" + dialog + " .wall-game video')[" +
                           std::to_string(tile) + "]")) {
            std::fprintf(stderr, "wall_bench: tile %d did not play: %s\n", tile,
                         page.last_error().c_str());
            return std::nullopt;
        }
    }
    return measure(players_of(instances), seconds);
}

// The media clock ffplay last printed on its status line, or -1.
double ffplay_clock(const std::string& log) {
    std::string text = dp::test::read_text(log);
    auto end = text.rfind("A-V:");
    if (end == std::string::npos) end = text.rfind("M-V:");
    if (end == std::string::npos) end = text.rfind("M-A:");
    if (end == std::string::npos) return -1;
    auto start = text.find_last_of("\r\n", end);
    start = start == std::string::npos ? 0 : start + 1;
    return std::atof(text.substr(start, end - start).c_str());
}

// ffplay playing channels 1 to `count`, one window each, on one display.
std::optional<Figures> ffplay_streams(FakeWorld& world, int count, int seconds) {
    TempDir dir;
    dp::test::VirtualDisplay display;
    if (dir.path.empty() || !display.start(dir.path + "/display.txt")) {
        std::fprintf(stderr, "wall_bench: Xvfb did not start for ffplay\n");
        return std::nullopt;
    }
    Players players;
    players.displays.push_back(display.pid());
    std::vector<std::string> logs;
    for (int channel = 1; channel <= count; ++channel) {
        std::string url = world.origin(dp::test::kPanelHost) + "/live/" + kUser + "/" + kPassword +
                          "/" + std::to_string(channel) + ".m3u8";
        std::vector<std::string> args = {"ffplay", "-hide_banner", "-loglevel", "error", "-stats"};
        if (channel > 1) args.insert(args.end(), {"-volume", "0"});
        args.push_back(url);
        logs.push_back(dir.path + "/ffplay-" + std::to_string(channel) + ".txt");
        pid_t pid = dp::test::spawn(args, {"DISPLAY=" + display.name(), "SDL_AUDIODRIVER=dummy"},
                                    logs.back());
        if (pid < 0) {
            std::fprintf(stderr, "wall_bench: ffplay could not start\n");
            return std::nullopt;
        }
        players.roots.push_back(pid);
    }
    auto stop = [&] {
        for (pid_t pid : players.roots) dp::test::end_process_group(pid);
    };
    for (std::size_t i = 0; i < logs.size(); ++i) {
        // Its status line's clock moves on once it plays.
        double first = -1;
        bool playing = PageDriver::wait_until(
            [&] {
                double clock = ffplay_clock(logs[i]);
                if (first < 0 && clock > 0) first = clock;
                return first >= 0 && clock >= first + 1.5;
            },
            std::chrono::seconds(40));
        if (!playing) {
            std::string log = dp::test::read_text(logs[i]);
            if (log.size() > 600) log = log.substr(log.size() - 600);
            std::fprintf(stderr, "wall_bench: ffplay did not play channel %zu: %s\n", i + 1,
                         log.c_str());
            stop();
            return std::nullopt;
        }
    }
    Figures figures = measure(players, seconds);
    stop();
    return figures;
}

void print(const std::string& label, const std::vector<Figures>& runs) {
    for (const Figures& f : runs) {
        std::printf("  %-34s players %6.1f%% of a core, display servers %5.1f%%, PSS %6.1f MiB\n",
                    label.c_str(), f.program_cores * 100, f.display_cores * 100, f.pss_mib);
    }
}

double mean(const std::vector<Figures>& runs, bool with_display) {
    double sum = 0;
    for (const Figures& f : runs) sum += f.program_cores + (with_display ? f.display_cores : 0);
    return runs.empty() ? 0 : sum / static_cast<double>(runs.size());
}

std::string load_average() {
    std::string load = dp::test::read_text("/proc/loadavg");
    return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::string rows = argc > 3 ? argv[3] : "";
    if (seconds < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: wall_bench [seconds=20] [rounds=2] [rows]\n");
        return 2;
    }
    const std::string program = dp::bench::program_path();
    if (!std::filesystem::exists(program)) {
        std::printf("wall_bench: skipped, %s is not built (the shell is off in this build)\n",
                    program.c_str());
        return 0;
    }
    for (const char* tool : {"Xvfb", "WebKitWebDriver", "ffplay"}) {
        if (!dp::test::on_path(tool)) {
            std::printf("wall_bench: skipped, %s is missing\n", tool);
            return 0;
        }
    }

    FakeWorld world(dp::test::flow_hosts());
    std::vector<std::string> env = dp::test::prepare_flow_world(world, 5);
    dp::test::FakePanel(world, dp::test::kPanelHost)
        .set_account(Json{{"username", kUser},
                          {"password", kPassword},
                          {"max_connections", "8"},
                          {"active_cons", "0"}});

    const std::pair<const char*, const char*> modes[] = {
        {"as chosen at start-up", nullptr},
        {"accelerated compositing forced on", "DP_GPU_COMPOSITING=on"},
    };
    // The program setups, each with the number of ffplay streams it is set against (0: none).
    struct Setup {
        std::string label;
        int streams;
        std::function<std::optional<Figures>(const std::vector<std::string>&)> run;
    };
    std::vector<Setup> setups = {
        {"main player, one HLS channel:", 1,
         [&](const auto& e) { return main_players(program, e, world, 1, seconds); }},
        {"Sports Wall, two HLS tiles:", 2,
         [&](const auto& e) { return wall(program, e, world, 2, seconds); }},
        {"Sports Wall, four HLS tiles:", 4,
         [&](const auto& e) { return wall(program, e, world, 4, seconds); }},
        {"four separate players:", 0,
         [&](const auto& e) { return main_players(program, e, world, kChannels, seconds); }},
    };
    std::erase_if(setups, [&](const Setup& s) { return s.label.find(rows) == std::string::npos; });
    std::vector<int> stream_counts;
    for (int streams : {1, 2, 4}) {
        for (const Setup& s : setups) {
            if (s.streams == streams) {
                stream_counts.push_back(streams);
                break;
            }
        }
    }

    std::map<std::pair<std::size_t, std::size_t>, std::vector<Figures>> programs;  // mode, setup
    std::map<int, std::vector<Figures>> ffplay;                                    // streams
    std::vector<std::string> loads;
    for (int round = 0; round < rounds; ++round) {
        loads.push_back(load_average());
        for (int streams : stream_counts) {
            auto f = ffplay_streams(world, streams, seconds);
            if (!f) return 1;
            ffplay[streams].push_back(*f);
        }
        for (std::size_t m = 0; m < std::size(modes); ++m) {
            std::vector<std::string> mode_env = env;
            if (modes[m].second) mode_env.push_back(modes[m].second);
            for (std::size_t s = 0; s < setups.size(); ++s) {
                auto f = setups[s].run(mode_env);
                if (!f) return 1;
                programs[{m, s}].push_back(*f);
            }
        }
    }
    loads.push_back(load_average());

    std::printf("ffplay, the reference:\n");
    for (int streams : stream_counts) {
        print("ffplay, " + std::to_string(streams) + " HLS stream" + (streams > 1 ? "s:" : ":"),
              ffplay[streams]);
    }
    for (std::size_t m = 0; m < std::size(modes); ++m) {
        std::printf("%s:\n", modes[m].first);
        for (std::size_t s = 0; s < setups.size(); ++s) {
            const auto& runs = programs[{m, s}];
            print(setups[s].label, runs);
            if (setups[s].streams == 0) continue;
            const auto& reference = ffplay[setups[s].streams];
            std::printf(
                "  %-34s mean %.1f%% against ffplay's %.1f%%: %.2fx (goal 2x); with display "
                "servers %.2fx\n",
                "", mean(runs, false) * 100, mean(reference, false) * 100,
                mean(runs, false) / mean(reference, false),
                mean(runs, true) / mean(reference, true));
        }
        if (setups.size() == 4) {
            std::printf(
                "  wall of four against four separate players, with display servers: %.2fx\n",
                mean(programs[{m, 2}], true) / mean(programs[{m, 3}], true));
        }
    }
    std::printf("load average (1, 5 min) at each round's start and at the end:");
    for (const auto& load : loads) std::printf(" [%s]", load.c_str());
    std::printf("\n");
    return 0;
}

#else

#include <cstdio>

int main() {
    std::fprintf(stderr, "wall_bench needs the tests' support library (DP_BUILD_TESTS)\n");
    return 1;
}

#endif
