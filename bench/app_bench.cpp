// Start-up, memory and command round trip of the real program under Xvfb, driven through
// WebKitWebDriver (the program of this build directory, built with test settings), each beside
// the same figure of a bare WebKitGTK window with a small static page (bench/bare_window.cpp,
// built beside this benchmark) from the same run.
// Usage: app_bench [starts=5] [calls=1000]
//
// Every figure is taken twice: with the webview's default compositing (on a display without a
// GPU that runs on the software GL renderer; the program is held to it with
// DP_GPU_COMPOSITING=on) and without (WEBKIT_DISABLE_COMPOSITING_MODE=1).
// The program and the bare window take turns, one at a time, `starts` times each.
// - first paint: from the moment the program is started to the page's first contentful paint
//   (the page's own timing entry); the median counts. Goal: the program under 1 s.
// - idle memory: the program and every process it started (the webview's web and network
//   processes) five seconds after the first paint, as the sum of proportional set sizes
//   (shared pages divided among their users), with the sums of resident set sizes and of
//   private pages beside it. Goal: the program's PSS under 1.1x the bare window's, as the
//   median of each start's ratio to the bare window's start right after it. PSS and private
//   pages both depend on the other processes of the machine that map the same files (other
//   WebKit programs of a shared machine lower them), RSS does not; hence the turns, and the
//   RSS ratio beside the PSS one.
// - round trip: `recording_status` called from the page `calls` times in a row; p50 and p99 of
//   the time from the call to its answer in the page. Goal: p99 under 5 ms. The page's clock
//   has a grain of 1 ms here, so the percentiles are whole milliseconds; the mean comes from the
//   total time of all calls.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "process_stats.h"

namespace {

using dp::base::Json;
using dp::bench::command_name;
using dp::bench::process_tree;
using dp::bench::program_path;
using dp::bench::rollup_kib;
using dp::test::Driver;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Waits (in the page) for the first contentful paint and answers its wall-clock time in ms.
const char* kFirstPaint = R"(
    const look = () => {
        const paint = performance.getEntriesByType('paint')
            .find(e => e.name === 'first-contentful-paint' || e.name === 'first-paint');
        if (paint) done(performance.timeOrigin + paint.startTime);
        else setTimeout(look, 5);
    };
    look();)";

struct Memory {
    long rss = 0, pss = 0, private_kib = 0;  // KiB, whole process tree
};

// Sums the memory of the program's process tree once the page has settled (its start-up
// requests and first refreshes done); with `label`, prints it per process too.
Memory idle_memory(Driver& driver, const std::string& label) {
    // The program hands start-up's freed memory back 3 s after its page has loaded.
    driver.run_async("setTimeout(() => done(true), 5000);");
    Memory sum;
    if (!label.empty())
        std::printf("idle memory, %s, per process (RSS / PSS, MiB):\n", label.c_str());
    for (pid_t p : process_tree(driver.app_pid().value_or(-1))) {
        long r = rollup_kib(p, "Rss"), s = rollup_kib(p, "Pss");
        sum.rss += r;
        sum.pss += s;
        sum.private_kib += rollup_kib(p, "Private_Clean") + rollup_kib(p, "Private_Dirty");
        if (!label.empty()) {
            std::printf("  %-18s %7.1f / %7.1f\n", command_name(p).c_str(), r / 1024.0, s / 1024.0);
        }
    }
    return sum;
}

// Calls recording_status from the page `calls` times in a row and prints the times.
bool print_round_trips(Driver& driver, int calls) {
    Json result = driver.run_async("const n = " + std::to_string(calls) + R"(, times = [];
        const call = () => window.webkit.messageHandlers.dp.postMessage(
            {cmd: 'recording_status', args: {}});
        (async () => {
            for (let i = 0; i < 20; i++) await call();
            const start = performance.now();
            for (let i = 0; i < n; i++) {
                const t = performance.now();
                await call();
                times.push(performance.now() - t);
            }
            done({times, total: performance.now() - start});
        })().catch(e => done(String(e)));)");
    if (!result.is_object() || !result["times"].is_array() || result["times"].empty()) {
        std::fprintf(stderr, "app_bench: the round trips failed: %s\n", result.dump().c_str());
        return false;
    }
    std::vector<double> ms = result["times"].get<std::vector<double>>();
    std::printf(
        "round trip of recording_status over %d calls: p50 %.0f ms, p99 %.0f ms, max %.0f ms, "
        "mean %.3f ms (goal: p99 under 5 ms)\n",
        calls, percentile(ms, 0.50), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()),
        result["total"].get<double>() / calls);
    return true;
}

enum class Outcome { Done, Skipped, Failed };

// One start of the program: `measure` runs once the page has painted, with the time from the
// start to the first paint.
template <class Measure>
Outcome with_program(const std::string& program, std::vector<std::string> env, Measure measure) {
    char pattern[] = "/tmp/dp-bench-XXXXXX";
    if (!mkdtemp(pattern)) return Outcome::Failed;
    std::string dir = pattern;
    Outcome outcome = Outcome::Done;
    {
        Driver driver;
        auto started = driver.start(dir, std::move(env));
        auto session = started ? driver.start_app(program) : dp::test::HttpAnswer{};
        Json painted = session.status == 200 ? driver.run_async(kFirstPaint) : Json();
        auto started_ns = driver.app_start_ns();
        if (!started) {
            std::printf("app_bench: skipped, %s\n", started.error().c_str());
            outcome = Outcome::Skipped;
        } else if (session.status != 200) {
            std::fprintf(stderr, "app_bench: the program did not start: %s\n",
                         session.body.dump().c_str());
            outcome = Outcome::Failed;
        } else if (!painted.is_number() || !started_ns) {
            std::fprintf(stderr, "app_bench: no paint timing from the page\n");
            outcome = Outcome::Failed;
        } else if (!measure(driver,
                            painted.get<double>() - static_cast<double>(*started_ns) / 1e6)) {
            outcome = Outcome::Failed;
        }
    }
    std::filesystem::remove_all(dir);
    return outcome;
}

double median(std::vector<double> values) {
    return values.empty() ? 0.0 : percentile(std::move(values), 0.5);
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

struct Subject {
    const char* name;
    std::string path;
    std::vector<double> first_paint_ms, pss, rss, private_mib;
};

}  // namespace

int main(int argc, char** argv) {
    int starts = argc > 1 ? std::atoi(argv[1]) : 5;
    int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (starts < 1 || calls < 1) {
        std::fprintf(stderr, "usage: app_bench [starts=5] [calls=1000]\n");
        return 2;
    }
    const std::string program = program_path();
    const std::string bare =
        (std::filesystem::path(program).parent_path() / "bench" / "bare_window").string();
    for (const auto& needed : {program, bare}) {
        if (!std::filesystem::exists(needed)) {
            std::printf("app_bench: skipped, %s is not built (the shell is off in this build)\n",
                        needed.c_str());
            return 0;
        }
    }

    struct Mode {
        const char* name;
        std::vector<std::string> env;
    };
    // The program chooses its rendering path itself (off on a software GL renderer, as here);
    // the override keeps it on where the bare window, which never chooses, composites too.
    const Mode modes[] = {{"default compositing", {"DP_GPU_COMPOSITING=on"}},
                          {"compositing off", {"WEBKIT_DISABLE_COMPOSITING_MODE=1"}}};
    // The maker's origins point at a loopback port where nothing listens, so the program's
    // start-up requests (update check, web player manifest) fail at once and nothing leaves
    // the machine; both subjects get the same environment.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(dp::test::free_port());
    bool round_trips_done = false;
    for (const Mode& mode : modes) {
        std::vector<std::string> env = mode.env;
        env.push_back("DP_MAKER_APP_ORIGIN=" + nowhere);
        env.push_back("DP_MAKER_WEB_ORIGIN=" + nowhere);
        Subject subjects[] = {{"program", program, {}, {}, {}, {}},
                              {"bare window", bare, {}, {}, {}, {}}};
        // The two take turns, so both meet the same load of this shared machine; each runs
        // alone, since two webviews at once would share (and so lower) each other's PSS.
        for (int run = 0; run < starts; ++run) {
            for (Subject& subject : subjects) {
                Outcome outcome =
                    with_program(subject.path, env, [&](Driver& driver, double painted_ms) {
                        subject.first_paint_ms.push_back(painted_ms);
                        std::string label =
                            run == 0 ? std::string(subject.name) + ", " + mode.name : std::string();
                        Memory memory = idle_memory(driver, label);
                        subject.pss.push_back(mib(memory.pss));
                        subject.rss.push_back(mib(memory.rss));
                        subject.private_mib.push_back(mib(memory.private_kib));
                        if (round_trips_done || &subject != &subjects[0]) return true;
                        round_trips_done = true;
                        return print_round_trips(driver, calls);
                    });
                if (outcome == Outcome::Skipped) return 0;
                if (outcome == Outcome::Failed) return 1;
            }
        }
        const Subject& app = subjects[0];
        const Subject& ref = subjects[1];
        // Each start of the program against the bare window's start right after it, so a
        // change of the machine's other WebKit processes between the two counts only once.
        std::vector<double> pss_ratios, rss_ratios;
        for (int run = 0; run < starts; ++run) {
            pss_ratios.push_back(app.pss[run] / ref.pss[run]);
            rss_ratios.push_back(app.rss[run] / ref.rss[run]);
        }
        std::printf(
            "idle memory, %s, median of %d starts (MiB): program PSS %.1f (RSS %.1f, private "
            "%.1f), bare window PSS %.1f (RSS %.1f, private %.1f); program to bare window, "
            "median of the starts' ratios: PSS %.2fx (goal: under 1.10x), RSS %.2fx\n",
            mode.name, starts, median(app.pss), median(app.rss), median(app.private_mib),
            median(ref.pss), median(ref.rss), median(ref.private_mib), median(pss_ratios),
            median(rss_ratios));
        std::printf(
            "first paint after start, %s, over %d starts: program median %.0f ms (best %.0f, "
            "worst %.0f), bare window median %.0f ms (goal: program under 1000 ms)\n",
            mode.name, starts, median(app.first_paint_ms),
            *std::min_element(app.first_paint_ms.begin(), app.first_paint_ms.end()),
            *std::max_element(app.first_paint_ms.begin(), app.first_paint_ms.end()),
            median(ref.first_paint_ms));
        std::fflush(stdout);
    }
    return 0;
}
