// Our recording path beside the tools a user could take instead, on the same loopback streams.
// Usage: record_compare_bench [megabytes=1000] [hls_seconds=20] [folder=$TMPDIR or /tmp]
// Prints:
//   - one TS stream of that size (the test media, looped), served as fast as it is read and
//     recorded by our recording task, by curl (the bare transfer: the limit on this machine) and
//     by FFmpeg copying it into an MPEG-TS file: MB/s and CPU seconds per GB of each, and our
//     CPU per GB against theirs;
//   - live HLS channels of 2-second segments (the test media) recorded by our task and by FFmpeg
//     side by side, started at five phases of a segment: the delay from a segment's entry into
//     the playlist (by the world's clock) until the last of its bytes is in the file, median and
//     worst over every segment that entered while they ran.
// Our figures include flushing the file to the drive at its end, which curl and FFmpeg leave to
// the kernel. The load average is printed first: on a busy machine the figures are noisy.
// A missing curl or ffmpeg is reported and its part skipped. Stream addresses are never printed.
// Needs a build with test settings (the world's CA comes from the environment) and node.

#if __has_include("support/fake_world.h")

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/url.h"
#include "recorder/catalog.h"
#include "recorder/file_names.h"
#include "recorder/recorder.h"
#include "recorder/recording_task.h"
#include "recorder/transfer/recording_writer.h"
#include "recorder/transfer/stream_request.h"
#include "support/fake_world.h"

extern char** environ;

namespace {

using namespace dp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kSegmentMs = 2000;
constexpr int kWindow = 5;
// A segment that entered the playlist later than this before the end of the run is left out:
// its bytes may still be on the way without anything being late.
constexpr double kSettleMs = 8000;

// Caught in main, which removes the bench's folder and stops the world on the way out.
[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what);
}

double cpu_of(const rusage& usage) {
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double self_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpu_of(usage);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Milliseconds since the epoch: the clock the world's channels keep.
double world_clock_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A child process; killed and reaped when dropped while it still runs.
class Child {
public:
    struct Ended {
        int status = 0;
        rusage usage{};
        bool timed_out = false;
        bool success() const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    };

    // Standard input and output on /dev/null, errors into `log`.
    static std::optional<Child> spawn(std::vector<std::string> args, const std::string& log) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return std::nullopt;
        return Child(pid);
    }

    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        std::swap(pid_, other.pid_);
        return *this;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // Waits until the child ends, killing it at `deadline`; its own resource usage comes back
    // with it.
    Ended wait(Clock::time_point deadline) {
        Ended ended;
        for (;;) {
            pid_t got = ::wait4(pid_, &ended.status, WNOHANG, &ended.usage);
            if (got == pid_) break;
            if (got < 0 && errno != EINTR) die("lost a child process");
            if (Clock::now() >= deadline) {
                ended.timed_out = true;
                ::kill(pid_, SIGKILL);
                while (::wait4(pid_, &ended.status, 0, &ended.usage) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        return ended;
    }

    // Leaves an ended child to wait(), which collects its status.
    bool running() const {
        siginfo_t info{};
        return pid_ > 0 && ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

std::string describe(const Child::Ended& ended) {
    if (ended.timed_out) return "did not finish in time";
    if (WIFSIGNALED(ended.status))
        return "ended by signal " + std::to_string(WTERMSIG(ended.status));
    return "failed with exit code " + std::to_string(WEXITSTATUS(ended.status));
}

struct Context {
    test::FakeWorld& world;
    std::string folder;   // the recording folder
    std::string scratch;  // the other tools' files and logs
};

// A recording of `url` as a start leaves it: file created and catalogued, writer open, the
// recorder active.
recorder::RecordingTask prepare_recording(const recorder::Recorder& state,
                                          const std::string& folder, const std::string& url,
                                          std::string format) {
    using namespace recorder;
    auto file = create_recording_file(folder, "Bench", format);
    if (!file) die(file.error());
    auto meta = file_metadata(file->file.get());
    auto catalog_file = catalog_path();
    if (!meta || !catalog_file) die("no catalog");
    auto catalog = load_catalog(*catalog_file);
    if (!catalog) die(catalog.error());
    catalog->files[file->path] = file_identity_of(*meta);
    if (auto saved = save_catalog(*catalog_file, *catalog); !saved) die(saved.error());
    std::string path = file->path;
    auto writer = open_writer(std::move(file->file), folder);
    if (!writer) die(writer.error());
    auto client = recording_client();
    if (!client) die(client.error());
    auto stream_url = base::Url::parse(url);
    if (!stream_url) die("bad stream address");
    auto signals = new_recording(path);
    lock_recorder_state(state)->active.emplace(std::move(signals.active));
    return RecordingTask{*catalog_file,
                         path,
                         std::move(*writer),
                         *stream_url,
                         std::move(format),
                         false,
                         std::nullopt,
                         state,
                         std::move(*client),
                         std::move(signals.task.stop),
                         std::move(signals.task.done),
                         std::move(signals.task.give_up)};
}

// ---- TS at full speed ----

struct Figures {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds
    std::uint64_t out_bytes = 0;
};

void print_figures(const char* name, std::uint64_t in_bytes, const Figures& f) {
    const double mb = static_cast<double>(in_bytes) / 1e6;
    std::printf("  %-7s %7.1f MB/s  %6.2f CPU s/GB   (%.2f s, %.2f CPU s, %.0f MB written)\n", name,
                mb / f.wall, f.cpu / (mb / 1000), f.wall, f.cpu,
                static_cast<double>(f.out_bytes) / 1e6);
}

std::optional<Figures> ours_ts(Context& ctx, const std::string& url, std::uint64_t bytes) {
    auto state = recorder::new_recorder();
    auto task = prepare_recording(state, ctx.folder, url, "ts");
    const std::string path = task.ts_path;
    const auto start = Clock::now();
    const double cpu_start = self_cpu();
    recorder::run_recording_task(std::move(task));
    Figures f{seconds_since(start), self_cpu() - cpu_start, size_of(path)};
    const std::string message = recorder::lock_recorder_state(state)->message;
    fs::remove(path);
    if (message != recorder::kSavedMessage || f.out_bytes != bytes) {
        std::printf("  ours: %s (%llu bytes saved), left out\n", message.c_str(),
                    static_cast<unsigned long long>(f.out_bytes));
        return std::nullopt;
    }
    return f;
}

std::optional<Figures> tool_ts(Context& ctx, const char* name, std::vector<std::string> args,
                               const std::string& out, std::uint64_t bytes) {
    if (!on_path(args.front())) {
        std::printf("  %s: not found on PATH, skipped\n", name);
        return std::nullopt;
    }
    const auto start = Clock::now();
    auto child =
        Child::spawn(std::move(args), base::join_path(ctx.scratch, std::string(name) + ".log"));
    if (!child) {
        std::printf("  %s: could not be started, skipped\n", name);
        return std::nullopt;
    }
    // Far more than any machine needs; only a hung child meets it.
    const auto deadline = start + std::chrono::seconds(120 + bytes / 5'000'000);
    auto ended = child->wait(deadline);
    Figures f{seconds_since(start), cpu_of(ended.usage), size_of(out)};
    fs::remove(out);
    if (!ended.success()) {
        std::printf("  %s: %s, left out\n", name, describe(ended).c_str());
        return std::nullopt;
    }
    return f;
}

void full_speed(Context& ctx, std::uint64_t bytes) {
    const std::string url = ctx.world.url("/ts/endless?limit=" + std::to_string(bytes));
    const std::string curl_out = base::join_path(ctx.scratch, "curl.ts");
    const std::string ffmpeg_out = base::join_path(ctx.scratch, "ffmpeg.ts");
    std::printf("TS stream of %.0f MB over HTTPS on loopback, as fast as it is read:\n",
                static_cast<double>(bytes) / 1e6);
    std::fflush(stdout);

    auto ours = ours_ts(ctx, url, bytes);
    if (ours) print_figures("ours", bytes, *ours);
    std::fflush(stdout);
    auto curl = tool_ts(ctx, "curl",
                        {"curl", "--silent", "--show-error", "--fail", "--cacert",
                         ctx.world.ca_file(), "--output", curl_out, url},
                        curl_out, bytes);
    if (curl) print_figures("curl", bytes, *curl);
    std::fflush(stdout);
    auto ffmpeg = tool_ts(ctx, "ffmpeg",
                          {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "error",
                           "-tls_verify", "1", "-ca_file", ctx.world.ca_file(), "-i", url, "-c",
                           "copy", "-f", "mpegts", "-y", ffmpeg_out},
                          ffmpeg_out, bytes);
    if (ffmpeg) print_figures("ffmpeg", bytes, *ffmpeg);

    if (!ours) return;
    if (curl) {
        const double ratio = ours->cpu / curl->cpu;
        std::printf("  ours / curl:   %.2fx CPU per GB (goal: at most 1.5x) %s\n", ratio,
                    ratio <= 1.5 ? "met" : "MISSED");
    }
    if (ffmpeg) {
        const double ratio = ours->cpu / ffmpeg->cpu;
        std::printf("  ours / ffmpeg: %.2fx CPU per GB (goal: below 1x) %s\n", ratio,
                    ratio < 1.0 ? "met" : "MISSED");
    }
    std::printf(
        "  (ours includes flushing its file to the drive; the others leave that to the "
        "kernel)\n");
}

// ---- live HLS delay ----

// The end offset (just past its last transport packet) of every video frame of an MPEG-TS file,
// in file order. The video stream is the first whose PES stream id is a video one.
std::vector<std::uint64_t> video_frame_ends(std::string_view ts) {
    std::vector<std::uint64_t> ends;
    int video_pid = -1;
    for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const auto* p = reinterpret_cast<const unsigned char*>(ts.data() + at);
        if (p[0] != 0x47) continue;
        const int pid = ((p[1] & 0x1f) << 8) | p[2];
        const bool unit_start = p[1] & 0x40;
        const int control = (p[3] >> 4) & 3;
        std::size_t payload = 4;
        if (control & 2) payload += 1 + p[4];
        if (!(control & 1) || payload >= 188) continue;
        if (video_pid >= 0 && pid != video_pid) continue;
        if (unit_start) {
            const bool video_pes = payload + 4 <= 188 && p[payload] == 0 && p[payload + 1] == 0 &&
                                   p[payload + 2] == 1 && (p[payload + 3] & 0xf0) == 0xe0;
            if (!video_pes) continue;
            video_pid = pid;
            ends.push_back(at + 188);
        } else if (!ends.empty()) {
            ends.back() = at + 188;
        }
    }
    return ends;
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string fetch(base::HttpClient& client, const std::string& url) {
    auto opened = recorder::open_stream(client, url);
    if (!opened.ok()) die("cannot fetch from the world");
    std::string body;
    for (;;) {
        auto read = opened.value().next_piece();
        if (read.kind == base::BodyRead::Kind::end) return body;
        if (read.kind == base::BodyRead::Kind::failed) die("cannot fetch from the world");
        body.append(read.piece);
    }
}

struct MediaSegment {
    std::uint64_t bytes;
    std::size_t frames;
};

// The test media's segments, which live channels of "media" segments serve in turn.
std::vector<MediaSegment> media_segments(test::FakeWorld& world) {
    auto client = recorder::recording_client();
    if (!client) die(client.error());
    std::size_t count = 0;
    const std::string playlist = fetch(*client, world.url("/hls/vod/index.m3u8"));
    for (std::size_t at = 0; at < playlist.size();) {
        auto end = playlist.find('\n', at);
        if (end == std::string::npos) end = playlist.size();
        std::string_view line(playlist.data() + at, end - at);
        if (line.ends_with(".ts")) ++count;
        at = end + 1;
    }
    std::vector<MediaSegment> out;
    for (std::size_t n = 0; n < count; ++n) {
        auto body = fetch(*client, world.url("/hls/vod/seg/" + std::to_string(n) + ".ts"));
        out.push_back({body.size(), video_frame_ends(body).size()});
    }
    if (out.empty()) die("the world has no media segments");
    return out;
}

// The segment numbers a client fetched from channel `name`, first fetch of each, in order.
std::vector<std::uint64_t> fetched_segments(test::FakeWorld& world, const std::string& name) {
    const std::string prefix = "/hls/" + name + "/seg/";
    std::vector<std::uint64_t> out;
    std::set<std::uint64_t> seen;
    for (const auto& request : world.requests(prefix)) {
        const std::string path = request.at("path").get<std::string>();
        const std::uint64_t n = std::stoull(path.substr(prefix.size()));
        if (seen.insert(n).second) out.push_back(n);
    }
    return out;
}

struct Sample {
    double at_ms;  // world clock
    std::uint64_t size;
};

// When a file first held `offset` bytes, by the samples taken while it grew.
std::optional<double> arrival(const std::vector<Sample>& samples, std::uint64_t offset) {
    for (const auto& s : samples) {
        if (s.size >= offset) return s.at_ms;
    }
    return std::nullopt;
}

// One recorder of a live channel of its own.
struct LiveRecording {
    std::string channel;
    double created_ms = 0;   // the channel's start
    double start_at_ms = 0;  // when its recorder starts
    std::string path;
    std::vector<Sample> samples;  // the sampler's until the run ends
    // Ours:
    std::optional<recorder::Recorder> state;
    std::optional<recorder::RecordingTask> task;
    std::thread runner;
    // FFmpeg:
    std::optional<Child> child;
    std::optional<Child::Ended> ended;
    bool ran_through = false;
};

double make_channel(test::FakeWorld& world, const std::string& name) {
    auto answer = world.call({{"op", "live_hls"},
                              {"name", name},
                              {"segments", "media"},
                              {"advance", "time"},
                              {"segment_ms", kSegmentMs},
                              {"target", kSegmentMs / 1000},
                              {"window", kWindow}});
    return answer.at("created").get<double>();
}

double appearance_ms(const LiveRecording& r, std::uint64_t n) {
    const double steps = static_cast<double>(n) - (kWindow - 1);
    return r.created_ms + std::max(0.0, steps) * kSegmentMs;
}

void sleep_until_ms(double world_ms) {
    const double left = world_ms - world_clock_ms();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
}

struct Delays {
    std::vector<double> ms;
    int missing = 0;
};

// The delays of the segments that entered the playlist while `r` ran; `end_of` answers where
// the file must reach for the i-th fetched segment to be whole, or none when it never was.
void collect_delays(Delays& out, const LiveRecording& r, const std::vector<std::uint64_t>& fetched,
                    double stopped_ms,
                    const std::function<std::optional<std::uint64_t>(std::size_t)>& end_of) {
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        const double appeared = appearance_ms(r, fetched[i]);
        if (appeared < r.start_at_ms || appeared > stopped_ms - kSettleMs) continue;
        auto end = end_of(i);
        auto arrived = end ? arrival(r.samples, *end) : std::nullopt;
        if (arrived) {
            out.ms.push_back(*arrived - appeared);
        } else {
            ++out.missing;
        }
    }
}

void print_delays(const char* name, Delays d) {
    if (d.ms.empty()) {
        std::printf("  %-7s no segment entered the playlist and reached the file during the run\n",
                    name);
        return;
    }
    std::sort(d.ms.begin(), d.ms.end());
    std::printf("  %-7s median %5.0f ms, worst %5.0f ms  (%zu segments", name,
                d.ms[d.ms.size() / 2], d.ms.back(), d.ms.size());
    if (d.missing) {
        std::printf(", and %d not whole in the file %.0f s after entering", d.missing,
                    kSettleMs / 1000);
    }
    std::printf(")\n");
}

void hls_delay(Context& ctx, int seconds) {
    // Each recorder polls on its own beat, which stays nearly fixed against the channel's; so
    // several pairs start at phases spread over a segment, or one lucky or unlucky phase would
    // be all that is seen.
    constexpr int kPhases = 5;
    constexpr double kFirstStartMs = 50;
    std::printf(
        "Live HLS, %d s segments, %d s, %d start phases: delay from a segment's entry into the "
        "playlist to its last byte in the file:\n",
        kSegmentMs / 1000, seconds, kPhases);
    std::fflush(stdout);
    const auto media = media_segments(ctx.world);
    const bool have_ffmpeg = on_path("ffmpeg");
    if (!have_ffmpeg) std::printf("  ffmpeg: not found on PATH, skipped\n");

    std::vector<std::unique_ptr<LiveRecording>> ours, theirs;
    for (int i = 0; i < kPhases; ++i) {
        const double phase = kFirstStartMs + i * static_cast<double>(kSegmentMs) / kPhases;
        auto o = std::make_unique<LiveRecording>();
        o->channel = "compare-ours-" + std::to_string(i);
        o->created_ms = make_channel(ctx.world, o->channel);
        o->start_at_ms = o->created_ms + phase;
        o->state = recorder::new_recorder();
        o->task = prepare_recording(*o->state, ctx.folder,
                                    ctx.world.url("/hls/" + o->channel + "/index.m3u8"), "hls");
        o->path = o->task->ts_path;
        ours.push_back(std::move(o));
        if (!have_ffmpeg) continue;
        auto t = std::make_unique<LiveRecording>();
        t->channel = "compare-ffmpeg-" + std::to_string(i);
        t->created_ms = make_channel(ctx.world, t->channel);
        t->start_at_ms = t->created_ms + phase;
        t->path = base::join_path(ctx.scratch, t->channel + ".ts");
        theirs.push_back(std::move(t));
    }

    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        // Every 2 ms: fine enough against 2-second segments, and cheap.
        while (sampling.load()) {
            const double now = world_clock_ms();
            for (auto* list : {&ours, &theirs}) {
                for (auto& r : *list) {
                    const auto size = size_of(r->path);
                    if (r->samples.empty() || r->samples.back().size != size) {
                        r->samples.push_back({now, size});
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    for (int i = 0; i < kPhases; ++i) {
        auto& o = *ours[i];
        sleep_until_ms(o.start_at_ms);
        o.runner = std::thread([task = std::move(*o.task)]() mutable {
            recorder::run_recording_task(std::move(task));
        });
        if (!have_ffmpeg) continue;
        auto& t = *theirs[i];
        sleep_until_ms(t.start_at_ms);
        t.child = Child::spawn({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel",
                                "error", "-tls_verify", "1", "-ca_file", ctx.world.ca_file(), "-i",
                                ctx.world.url("/hls/" + t.channel + "/index.m3u8"), "-c", "copy",
                                "-f", "mpegts", "-y", t.path},
                               base::join_path(ctx.scratch, t.channel + ".log"));
    }

    sleep_until_ms(ours.front()->start_at_ms + seconds * 1000.0);
    const double stopped_ms = world_clock_ms();
    sampling = false;
    sampler.join();

    for (auto& t : theirs) {
        t->ran_through = t->child && t->child->running();
        // FFmpeg finishes its file on an interrupt, as at a user's Ctrl+C.
        if (t->child) t->child->signal(SIGINT);
    }
    for (auto& o : ours) {
        if (auto done = recorder::request_stop(*o->state)) recorder::wait_done(*done);
        o->runner.join();
    }
    for (auto& t : theirs) {
        if (t->child) t->ended = t->child->wait(Clock::now() + std::chrono::seconds(10));
    }

    Delays ours_delays;
    for (auto& o : ours) {
        const std::string message = recorder::lock_recorder_state(*o->state)->message;
        if (message != recorder::kStoppedMessage) {
            std::printf("  ours: a recording ended with \"%s\"\n", message.c_str());
        }
        const auto fetched = fetched_segments(ctx.world, o->channel);
        std::vector<std::uint64_t> ends;
        std::uint64_t offset = 0;
        for (auto n : fetched) ends.push_back(offset += media[n % media.size()].bytes);
        collect_delays(ours_delays, *o, fetched, stopped_ms,
                       [&](std::size_t i) -> std::optional<std::uint64_t> { return ends[i]; });
        fs::remove(o->path);
    }
    print_delays("ours", ours_delays);

    if (theirs.empty()) return;
    Delays their_delays;
    std::map<std::string, int> failures;  // how failed runs ended, and how often
    int failed = 0;
    for (auto& t : theirs) {
        if (!t->ran_through) {
            ++failures[!t->child ? "could not be started" : describe(*t->ended)];
            ++failed;
            continue;
        }
        // FFmpeg rewrites the packets, so its segment ends are found by counting video frames.
        const auto frame_ends = video_frame_ends(read_whole(t->path));
        const auto fetched = fetched_segments(ctx.world, t->channel);
        std::vector<std::size_t> last_frame;
        std::size_t frames = 0;
        for (auto n : fetched) last_frame.push_back(frames += media[n % media.size()].frames);
        // The segment in flight at the interrupt is dropped, and the frame before it, which
        // waits for the next frame's start; frames lost earlier would shift every segment after
        // them.
        const std::size_t lost = frames - std::min(frames, frame_ends.size());
        if (!fetched.empty() && lost > media[fetched.back() % media.size()].frames + 1) {
            std::printf(
                "  ffmpeg: its file lacks %zu of the %zu video frames it fetched; delays "
                "may be off\n",
                lost, frames);
        }
        collect_delays(their_delays, *t, fetched, stopped_ms,
                       [&](std::size_t i) -> std::optional<std::uint64_t> {
                           if (last_frame[i] == 0 || last_frame[i] > frame_ends.size()) {
                               return std::nullopt;
                           }
                           return frame_ends[last_frame[i] - 1];
                       });
        fs::remove(t->path);
    }
    for (const auto& [how, count] : failures) {
        std::printf("  ffmpeg: %d of %d runs %s before the end of the run, left out\n", count,
                    kPhases, how.c_str());
    }
    if (failed == kPhases) return;
    print_delays("ffmpeg", their_delays);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1000;
    const int hls_seconds = argc > 2 ? std::stoi(argv[2]) : 20;
    std::string base_folder = argc > 3 ? argv[3] : "";
    if (base_folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base_folder = tmp && *tmp ? tmp : "/tmp";
    }
    std::string root = base::join_path(base_folder, "dp-compare-bench-XXXXXX");
    if (!::mkdtemp(root.data())) die("cannot make a folder in " + base_folder);
    root = fs::canonical(root).string();

    int code = 0;
    try {
        for (const char* sub : {"data", "tv", "other"}) fs::create_directory(fs::path(root) / sub);
        // The catalog of these recordings lives in the bench's own folder.
        ::setenv("XDG_DATA_HOME", (fs::path(root) / "data").c_str(), 1);
        double load[1] = {0};
        if (::getloadavg(load, 1) == 1) {
            std::printf("load average %.1f on %u CPUs%s\n", load[0],
                        std::thread::hardware_concurrency(),
                        load[0] > std::thread::hardware_concurrency() / 2.0
                            ? ": a busy machine, expect noisy figures"
                            : "");
        }
        test::FakeWorld world({"127.0.0.2"});
        Context ctx{world, (fs::path(root) / "tv").string(), (fs::path(root) / "other").string()};
        full_speed(ctx, megabytes * 1'000'000 / 188 * 188);
        hls_delay(ctx, hls_seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "record_compare_bench: %s\n", e.what());
        code = 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return code;
}

#else

#include <cstdio>

int main() {
    std::fprintf(stderr,
                 "record_compare_bench needs the tests' support library (DP_BUILD_TESTS)\n");
    return 1;
}

#endif
