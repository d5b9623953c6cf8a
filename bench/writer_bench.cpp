// Throughput and CPU time of the recording file writer against a plain write loop, both fed
// the same stream of valid transport packets in 64 KiB slices (the stream copy's largest).
// Usage: writer_bench [megabytes=2000] [folder=$TMPDIR or /tmp] [rounds=3]
// Each round writes one file with each method and deletes it; the round with the least CPU
// time counts for each, as the other rounds only add noise from the rest of the machine.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/file.h"
#include "base/path.h"
#include "recorder/transfer/recording_writer.h"

namespace {

using dp::recorder::kPacketSize;

constexpr std::size_t kSlice = 65536;
// 188 and 65536 share the factor 4, so 47 slices hold exactly 16,384 packets and the stream
// repeats without a seam.
constexpr std::size_t kCycle = kPacketSize * kSlice / 4;

struct Figures {
    double seconds = 0;
    double cpu_seconds = 0;
};

double cpu_seconds_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string make_stream_cycle() {
    std::string cycle(kCycle, '\0');
    for (std::size_t offset = 0; offset < kCycle; offset += kPacketSize) {
        cycle[offset] = static_cast<char>(dp::recorder::kSyncByte);
        for (std::size_t i = 1; i < kPacketSize; ++i) {
            cycle[offset + i] = static_cast<char>((offset / kPacketSize * 31 + i) & 0xFF);
        }
    }
    return cycle;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "writer_bench: %s\n", what.c_str());
    std::exit(1);
}

dp::base::UniqueFd create_file(const std::string& path) {
    auto created = dp::base::create_exclusive(path, 0666);
    if (auto* fd = std::get_if<dp::base::UniqueFd>(&created)) return std::move(*fd);
    die("cannot create " + path);
}

template <class Body>
Figures measure(Body body) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds_now();
    body();
    Figures f;
    f.cpu_seconds = cpu_seconds_now() - cpu_start;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return f;
}

// Calls `feed` with each 64 KiB slice of a stream of `total` bytes.
template <class Feed>
void for_each_slice(const std::string& cycle, std::size_t total, Feed feed) {
    std::string_view all(cycle);
    std::size_t position = 0;
    for (std::size_t sent = 0; sent < total; sent += kSlice) {
        feed(all.substr(position, kSlice));
        position = (position + kSlice) % kCycle;
    }
}

Figures plain_loop(const std::string& folder, const std::string& cycle, std::size_t total) {
    const std::string path = dp::base::join_path(folder, "plain.ts");
    dp::base::UniqueFd fd = create_file(path);
    Figures f = measure([&] {
        for_each_slice(cycle, total, [&](std::string_view slice) {
            if (dp::base::write_all(fd.get(), slice) != 0) die("plain write failed");
        });
        if (dp::base::full_flush(fd.get()) != 0) die("plain flush failed");
    });
    fd.reset();
    std::filesystem::remove(path);
    return f;
}

// The same bytes as the writer hands to the file: whole packets, at offsets that are rarely
// page-aligned. Separates the kernel's cost of such writes from the writer's own work.
Figures packet_pieces_loop(const std::string& folder, const std::string& cycle, std::size_t total) {
    const std::string path = dp::base::join_path(folder, "pieces.ts");
    dp::base::UniqueFd fd = create_file(path);
    Figures f = measure([&] {
        std::size_t carried = 0;
        for_each_slice(cycle, total, [&](std::string_view slice) {
            std::size_t whole = (carried + slice.size()) / kPacketSize * kPacketSize;
            if (dp::base::write_all(fd.get(), slice.substr(0, whole - carried)) != 0) {
                die("plain write failed");
            }
            carried = carried + slice.size() - whole;
        });
        if (dp::base::full_flush(fd.get()) != 0) die("plain flush failed");
    });
    fd.reset();
    std::filesystem::remove(path);
    return f;
}

Figures recording_writer(const std::string& folder, const std::string& cycle, std::size_t total) {
    const std::string path = dp::base::join_path(folder, "writer.ts");
    dp::base::UniqueFd fd = create_file(path);
    std::uint64_t written = 0;
    Figures f = measure([&] {
        auto opened = dp::recorder::open_writer(std::move(fd), folder);
        if (!opened) die(opened.error());
        dp::recorder::RecordingWriter& writer = *opened;
        for_each_slice(cycle, total, [&](std::string_view slice) {
            auto status = dp::recorder::write_packets(writer, slice);
            if (!status) die(status.error());
        });
        auto finished = dp::recorder::finish_writer(writer);
        if (!finished) die(finished.error());
        written = writer.written;
    });
    if (written != total / kPacketSize * kPacketSize) die("writer lost bytes");
    std::filesystem::remove(path);
    return f;
}

void print_figures(const char* label, const Figures& f, std::size_t total) {
    const double gigabytes = total / 1e9;
    std::printf("%-18s %9.1f MB/s   %7.3f CPU s per GB   (%.2f s wall, %.2f s CPU)\n", label,
                total / 1e6 / f.seconds, f.cpu_seconds / gigabytes, f.seconds, f.cpu_seconds);
}

Figures best(const Figures& a, const Figures& b) {
    return a.cpu_seconds <= b.cpu_seconds ? a : b;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    std::string parent = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::size_t total = std::max<std::size_t>(1, megabytes * 1'000'000 / kSlice) * kSlice;

    std::string pattern = dp::base::join_path(parent, "writer-bench-XXXXXX");
    if (!::mkdtemp(pattern.data())) die("cannot make a folder in " + parent);
    const std::string folder = pattern;
    const std::string cycle = make_stream_cycle();

    std::printf("writer_bench: %.1f MB of TS packets in 64 KiB slices, %d round(s), in %s\n",
                total / 1e6, rounds, parent.c_str());
    Figures plain{1e300, 1e300};
    Figures pieces{1e300, 1e300};
    Figures writer{1e300, 1e300};
    for (int round = 0; round < rounds; ++round) {
        plain = best(plain, plain_loop(folder, cycle, total));
        pieces = best(pieces, packet_pieces_loop(folder, cycle, total));
        writer = best(writer, recording_writer(folder, cycle, total));
    }
    std::filesystem::remove_all(folder);

    print_figures("plain write loop", plain, total);
    print_figures("recording writer", writer, total);
    print_figures("packet-piece loop", pieces, total);
    std::printf("CPU time ratio writer/plain: %.3f (goal at most 1.3)\n",
                writer.cpu_seconds / plain.cpu_seconds);
    std::printf("CPU time ratio writer/packet-piece loop: %.3f\n",
                writer.cpu_seconds / pieces.cpu_seconds);
    return 0;
}
