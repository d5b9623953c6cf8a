// The recording path end to end over real HTTPS on loopback: the recording client, open_stream
// and copy_stream_body into the recording file writer, against the fake world.
// Usage: record_ts_bench [megabytes=1000] [folder=$TMPDIR or /tmp]
// Prints:
//   - full speed: MB/s and CPU seconds per GB of this process (the world runs in its own), and
//     the growth of the peak resident size while recording;
//   - a paced stream of 1 MB/s (8 Mbit/s, a busy HD channel) for 5 s: CPU seconds per hour;
//   - stop latency: from the stop signal to the end of a copy waiting on a silent stream;
//   - HLS segment requests (the test media's, about 200 KB each) one after the other: requests per
//   second and
//     connections used.
// Needs a build with test settings (the world's CA comes from the environment) and node.

#if __has_include("support/fake_world.h")

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "recorder/recorder.h"
#include "recorder/transfer/recording_writer.h"
#include "recorder/transfer/stream_request.h"
#include "support/fake_world.h"

namespace {

using namespace dp;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "record_ts_bench: %s\n", what.c_str());
    std::exit(1);
}

double cpu_seconds_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Target {
    std::string folder;
    std::string path;
    recorder::RecordingWriter writer;
};

Target open_target(const std::string& folder, const std::string& name) {
    Target t{folder, base::join_path(folder, name), {}};
    auto created = base::create_exclusive(t.path, 0666);
    auto* fd = std::get_if<base::UniqueFd>(&created);
    if (!fd) die("cannot create " + t.path);
    auto opened = recorder::open_writer(std::move(*fd), folder);
    if (!opened) die(opened.error());
    t.writer = std::move(*opened);
    return t;
}

base::HttpClient client() {
    auto made = recorder::recording_client();
    if (!made) die(made.error());
    return std::move(*made);
}

void full_speed(test::FakeWorld& world, const std::string& folder, std::uint64_t bytes) {
    auto c = client();
    Target target = open_target(folder, "full.ts");
    const long rss_before = peak_rss_kib();
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds_now();
    auto opened = recorder::open_stream(c, world.url("/ts/endless?limit=" + std::to_string(bytes)));
    if (!opened.ok()) die("open failed");
    auto copied = recorder::copy_stream_body(std::move(opened.value()), target.writer);
    if (!copied.ok()) die("copy failed");
    auto finished = recorder::finish_writer(target.writer);
    if (!finished) die(finished.error());
    const double cpu = cpu_seconds_now() - cpu_start;
    const double wall = seconds_since(start);
    const double mb = static_cast<double>(target.writer.written) / 1e6;
    std::printf("full speed: %.0f MB in %.2f s = %.1f MB/s, %.2f CPU s per GB, peak RSS +%ld KiB\n",
                mb, wall, mb / wall, cpu / (mb / 1000), peak_rss_kib() - rss_before);
    std::filesystem::remove(target.path);
}

void paced(test::FakeWorld& world, const std::string& folder) {
    constexpr auto kLength = std::chrono::seconds(5);
    auto c = client();
    Target target = open_target(folder, "paced.ts");
    const double cpu_start = cpu_seconds_now();
    auto opened = recorder::open_stream(c, world.url("/ts/endless?rate=1000000"));
    if (!opened.ok()) die("open failed");
    auto copied = recorder::copy_stream_body(std::move(opened.value()), target.writer,
                                             base::Interrupt(Clock::now() + kLength));
    if (!copied.interrupted()) die("paced copy ended early");
    const double cpu = cpu_seconds_now() - cpu_start;
    std::printf("paced 1 MB/s: %.1f MB in 5 s, %.1f CPU s per hour of recording\n",
                static_cast<double>(target.writer.written) / 1e6, cpu * 3600 / 5);
    std::filesystem::remove(target.path);
}

void stop_latency(test::FakeWorld& world, const std::string& folder) {
    constexpr int kRounds = 20;
    std::vector<double> latencies;
    auto c = client();
    for (int round = 0; round < kRounds; ++round) {
        Target target = open_target(folder, "stop" + std::to_string(round) + ".ts");
        auto signals = recorder::new_recording(target.path);
        auto interrupt = recorder::stop_interrupt(signals.task.stop, std::nullopt);
        auto opened = recorder::open_stream(c, world.url("/stall?bytes=1880"), interrupt);
        if (!opened.ok()) die("open failed");
        auto response = std::move(opened.value());
        // Take the first bytes, so the copy below waits on a silent connection.
        auto first = response.next_piece(interrupt);
        if (first.kind != base::BodyRead::Kind::piece) die("no first piece");
        Clock::time_point stopped_at;
        std::thread stopper([&] {
            // Long enough for the copy to be waiting in its poll.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stopped_at = Clock::now();
            signals.active.stop.send(std::string(recorder::kStoppedMessage));
        });
        auto copied = recorder::copy_stream_body(std::move(response), target.writer, interrupt);
        const auto ended_at = Clock::now();
        stopper.join();
        if (!copied.interrupted()) die("copy not interrupted");
        latencies.push_back(
            std::chrono::duration<double, std::milli>(ended_at - stopped_at).count());
        std::filesystem::remove(target.path);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("stop latency: median %.3f ms, worst %.3f ms (%d stops)\n",
                latencies[latencies.size() / 2], latencies.back(), kRounds);
}

void segments(test::FakeWorld& world, const std::string& folder) {
    constexpr int kCount = 200;
    auto c = client();
    Target target = open_target(folder, "segments.ts");
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds_now();
    for (int n = 0; n < kCount; ++n) {
        auto opened =
            recorder::open_stream(c, world.url("/hls/vod/seg/" + std::to_string(n % 4) + ".ts"));
        if (!opened.ok()) die("segment open failed");
        auto copied = recorder::copy_stream_body(std::move(opened.value()), target.writer);
        if (!copied.ok()) die("segment copy failed");
    }
    const double wall = seconds_since(start);
    const double cpu = cpu_seconds_now() - cpu_start;
    std::set<std::int64_t> connections;
    for (const auto& request : world.requests("/hls/vod/seg/")) {
        connections.insert(request.at("connection").get<std::int64_t>());
    }
    std::printf(
        "segments: %d of 200 KB in %.2f s = %.0f per second, %.2f ms CPU each, "
        "%zu connection(s)\n",
        kCount, wall, kCount / wall, cpu * 1000 / kCount, connections.size());
    std::filesystem::remove(target.path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1000;
    std::string base_folder = argc > 2 ? argv[2] : "";
    if (base_folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base_folder = tmp && *tmp ? tmp : "/tmp";
    }
    std::string folder = base::join_path(base_folder, "dp-record-bench-XXXXXX");
    if (!::mkdtemp(folder.data())) die("cannot make a folder in " + base_folder);

    try {
        test::FakeWorld world({"127.0.0.2"});
        full_speed(world, folder, megabytes * 1'000'000 / 188 * 188);
        paced(world, folder);
        stop_latency(world, folder);
        segments(world, folder);
    } catch (const std::exception& e) {
        std::filesystem::remove_all(folder);
        die(e.what());
    }
    std::filesystem::remove_all(folder);
    return 0;
}

#else

#include <cstdio>

int main() {
    std::fprintf(stderr, "record_ts_bench needs the tests' support library (DP_BUILD_TESTS)\n");
    return 1;
}

#endif
