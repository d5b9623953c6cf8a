// Start-up, memory and command round trip of the real program under Xvfb, driven through
// WebKitWebDriver (the program of this build directory, built with test settings).
// Usage: app_bench [starts=5] [calls=1000]
//
// - first paint: from the moment the program is started to the page's first contentful paint
//   (the page's own timing entry), over several starts; the median counts. Goal: under 1 s.
// - idle memory: the program and every process it started (the webview's web and network
//   processes) a few seconds after the page has loaded, as the sum of resident set sizes and
//   as the sum of proportional set sizes (shared pages divided among their users).
//   Goal: under 200 MiB. Measured with the webview's default (accelerated) compositing, which
//   on a display without a GPU runs on the software GL renderer, and once more without
//   compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1) to show what that renderer costs.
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

// Sums the memory of the program's process tree once the page has settled (its start-up
// requests and first refreshes done) and prints it.
void print_idle_memory(Driver& driver, const char* label) {
    driver.run_async("setTimeout(() => done(true), 3000);");
    long rss = 0, pss = 0;
    std::printf("idle memory, %s, per process (RSS / PSS, MiB):\n", label);
    for (pid_t p : process_tree(driver.app_pid().value_or(-1))) {
        long r = rollup_kib(p, "Rss"), s = rollup_kib(p, "Pss");
        rss += r;
        pss += s;
        std::printf("  %-18s %7.1f / %7.1f\n", command_name(p).c_str(), r / 1024.0, s / 1024.0);
    }
    std::printf("idle memory, %s: RSS %.1f MiB, PSS %.1f MiB (goal: under 200 MiB)\n", label,
                rss / 1024.0, pss / 1024.0);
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

}  // namespace

int main(int argc, char** argv) {
    int starts = argc > 1 ? std::atoi(argv[1]) : 5;
    int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (starts < 1 || calls < 1) {
        std::fprintf(stderr, "usage: app_bench [starts=5] [calls=1000]\n");
        return 2;
    }
    const std::string program = program_path();
    if (!std::filesystem::exists(program)) {
        std::printf("app_bench: skipped, %s is not built (the shell is off in this build)\n",
                    program.c_str());
        return 0;
    }

    std::vector<double> first_paint_ms;
    for (int run = 0; run < starts; ++run) {
        Outcome outcome = with_program(program, {}, [&](Driver& driver, double painted_ms) {
            first_paint_ms.push_back(painted_ms);
            if (run > 0) return true;
            print_idle_memory(driver, "default compositing");
            return print_round_trips(driver, calls);
        });
        if (outcome == Outcome::Skipped) return 0;
        if (outcome == Outcome::Failed) return 1;
    }
    std::printf(
        "first paint after start over %d starts: median %.0f ms, best %.0f ms, worst %.0f "
        "ms (goal: under 1000 ms)\n",
        starts, percentile(first_paint_ms, 0.5),
        *std::min_element(first_paint_ms.begin(), first_paint_ms.end()),
        *std::max_element(first_paint_ms.begin(), first_paint_ms.end()));

    Outcome outcome =
        with_program(program, {"WEBKIT_DISABLE_COMPOSITING_MODE=1"}, [](Driver& driver, double) {
            print_idle_memory(driver, "compositing off");
            return true;
        });
    return outcome == Outcome::Failed ? 1 : 0;
}
