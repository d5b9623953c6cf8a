// Idle CPU of the real program under Xvfb with a large library of saved recordings: the page
// refreshes its recordings section every 2.5 seconds whether or not anything changed, so a
// library that did not change must cost about what an empty one costs.
// Usage: idle_library_bench [seconds=20] [rounds=2]
//
// Each start gets a data home of its own with a recording folder holding N small .ts files and
// the catalog that registers them (0, 1,000 and 10,000 recordings). No service is connected and
// the maker's servers point at a closed loopback port, so nothing but the refresh runs. Once the
// page shows all N saved recordings and has settled, the CPU time (user plus system) of the
// program and every process it started (the webview's web and network processes) is measured
// over `seconds`. Each round runs the three libraries one after another, and every figure is
// printed beside the empty library's figure of the same round. Goal: 1,000 and 10,000
// recordings within 2 percentage points of the empty library.
// Also printed: the time of `list_recordings` called from the page at each size.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../tests/main/page_driver.h"
#include "process_stats.h"

namespace {

namespace fs = std::filesystem;
using dp::base::Json;
using dp::bench::command_name;
using dp::bench::cpu_seconds;
using dp::bench::process_tree;
using dp::test::Driver;
using dp::test::PageDriver;

constexpr int kSizes[] = {0, 1000, 10000};
// Long enough for the page's start-up work (first refreshes, update check, garbage collection
// of the first library) to be over before the window opens.
constexpr int kSettleMs = 6000;

struct Figures {
    double total = 0;    // cores used by the program's whole process tree
    double web = 0;      // of which the web processes
    double program = 0;  // of which the program itself
    double list_ms = 0;  // median time of list_recordings called from the page
};

// A recording folder with `count` small recordings and the catalog under `dir`/data that
// registers them, as the program would have left them.
bool make_library(const std::string& dir, int count) {
    return dp::bench::make_library(dir, [&](const std::string& folder) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            paths.push_back(folder + "/Channel " + std::to_string(i) +
                            " - Evening News - 2026-01-31 20-05.ts");
            // Sizes differ so that the size texts do.
            std::ofstream(paths.back(), std::ios::binary) << std::string(188 * (1 + i % 7), 'G');
        }
        return std::optional(paths);
    });
}

std::string load_average() {
    std::string load = dp::test::read_text("/proc/loadavg");
    auto end = load.find(' ', load.find(' ', load.find(' ') + 1) + 1);
    return load.substr(0, end);
}

// CPU of the program's process tree over `seconds`, by process kind.
Figures measure_idle(Driver& driver, int seconds) {
    pid_t root = driver.app_pid().value_or(-1);
    auto sample = [&] {
        std::map<pid_t, double> cpu;
        for (pid_t pid : process_tree(root)) cpu[pid] = cpu_seconds(pid);
        return cpu;
    };
    std::map<pid_t, double> before = sample();
    auto start = dp::test::Clock::now();
    poll(nullptr, 0, seconds * 1000);
    std::map<pid_t, double> after = sample();
    double elapsed = std::chrono::duration<double>(dp::test::Clock::now() - start).count();
    Figures figures;
    for (const auto& [pid, cpu] : after) {
        auto it = before.find(pid);
        // A process that started within the window counts from zero.
        double used = (cpu - (it == before.end() ? 0 : it->second)) / elapsed;
        figures.total += used;
        if (pid == root) figures.program += used;
        // The command name is cut to 15 bytes: "WebKitWebProces".
        if (command_name(pid).rfind("WebKitWebProc", 0) == 0) figures.web += used;
    }
    return figures;
}

// The median time of `list_recordings` called from the page, in ms.
double list_time_ms(Driver& driver) {
    Json result = driver.run_async(R"(
        const call = () => window.webkit.messageHandlers.dp.postMessage(
            {cmd: 'list_recordings', args: {}});
        (async () => {
            const times = [];
            for (let i = 0; i < 7; i++) {
                const t = performance.now();
                await call();
                times.push(performance.now() - t);
            }
            times.sort((a, b) => a - b);
            done(times[3]);
        })().catch(e => done(String(e)));)");
    return result.is_number() ? result.get<double>() : -1;
}

std::optional<Figures> idle_with_library(const std::string& program, int count, int seconds) {
    char pattern[] = "/tmp/dp-idle-bench-XXXXXX";
    if (!mkdtemp(pattern)) return std::nullopt;
    std::string dir = pattern;
    std::optional<Figures> figures;
    {
        Driver driver;
        PageDriver page(driver);
        std::string count_text = std::to_string(count);
        if (!make_library(dir, count)) {
            std::fprintf(stderr, "idle_library_bench: the library could not be made\n");
        } else if (auto started = dp::bench::start_alone(driver, dir, program); !started) {
            std::fprintf(stderr, "idle_library_bench: %s\n", started.error().c_str());
        } else if (!page.wait_until(
                       [&] {
                           return page.run_async(
                                      "done(document.querySelectorAll('#library > li').length);") ==
                                  count;
                       },
                       std::chrono::seconds(60))) {
            std::fprintf(stderr, "idle_library_bench: the library did not show %d recordings\n",
                         count);
        } else {
            poll(nullptr, 0, kSettleMs);
            figures = measure_idle(driver, seconds);
            figures->list_ms = list_time_ms(driver);
        }
        driver.stop();
    }
    fs::remove_all(dir);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    if (seconds < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: idle_library_bench [seconds=20] [rounds=2]\n");
        return 2;
    }
    const std::string program = dp::bench::program_path();
    if (std::string why = dp::bench::cannot_run(program); !why.empty()) {
        std::printf("idle_library_bench: skipped, %s\n", why.c_str());
        return 0;
    }
    std::printf("idle CPU over %d s, %% of a core (whole tree: web process + program + others)\n",
                seconds);
    for (int round = 1; round <= rounds; ++round) {
        std::map<int, Figures> runs;
        for (int count : kSizes) {
            auto figures = idle_with_library(program, count, seconds);
            if (!figures) return 1;
            runs[count] = *figures;
        }
        const Figures& empty = runs[0];
        for (int count : kSizes) {
            const Figures& f = runs[count];
            std::printf(
                "round %d, %5d recordings: %5.1f%% (web %5.1f%%, program %4.1f%%); empty library "
                "%5.1f%%; difference %+5.1f points (goal: within 2); list_recordings %.0f ms; "
                "load %s\n",
                round, count, f.total * 100, f.web * 100, f.program * 100, empty.total * 100,
                (f.total - empty.total) * 100, f.list_ms, load_average().c_str());
        }
    }
    return 0;
}
