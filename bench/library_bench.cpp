// Latency of the two commands the page calls every 2.5 seconds, with 100, 1,000 and 10,000
// recordings in the catalog and the folder. Goal: under 20 ms at 1,000 and under 200 ms at
// 10,000. Usage: library_bench [folder-for-temporary-files]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "recorder/catalog.h"
#include "recorder/library.h"
#include "recorder/recorder.h"

namespace fs = std::filesystem;
using namespace dp::recorder;

namespace {

// Both figures are in milliseconds and come from the same set of runs of one command.
struct Timing {
    double median_ms;
    double worst_ms;
};

// Times `fn` `rounds` times in a row, with no warm-up run left out. `rounds` must be at least 1,
// since the result reads the last element. A false answer from `fn` ends the whole program, so a
// failed call never enters the figures.
template <class Fn>
Timing measure(Fn&& fn, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!fn()) {
            std::fprintf(stderr, "command failed\n");
            std::exit(1);
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this takes the upper of the two middle values: of 30 sorted times index
    // 15, the 16th smallest.
    return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) /
                    ("dp-library-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "data");
    fs::create_directories(root / "tv");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // `canonical` needs an existing folder, so this follows `create_directories`. The catalog's
    // folder and its file keys share this spelling.
    std::string folder = fs::canonical(root / "tv").string();
    std::string catalog_file = *catalog_path();
    Recorder recorder = new_recorder();

    std::printf("%-12s %-20s %12s %12s\n", "recordings", "command", "median ms", "worst ms");
    Catalog catalog;
    catalog.folder = folder;
    // Carries over between sizes, as the catalog does: the passes add 100, then 900, then 9,000
    // files.
    std::size_t made = 0;
    for (std::size_t target : {100u, 1000u, 10000u}) {
        for (; made < target; ++made) {
            std::string path =
                folder + "/Channel " + std::to_string(made) + " - Live TV - 2026-01-31 20-05.ts";
            // The temporary stream closes at the end of this statement, so all 188 bytes are
            // written before the next line reads the file's metadata.
            std::ofstream(path, std::ios::binary) << std::string(188, 'G');
            catalog.files[path] = file_identity_of(*path_metadata(path));
        }
        if (!save_catalog(catalog_file, catalog)) return 1;
        int rounds = target >= 10000 ? 10 : 30;
        auto list = measure([&] { return list_recordings(recorder).ok(); }, rounds);
        auto status = measure([&] { return recording_status(recorder).ok(); }, rounds);
        std::printf("%-12zu %-20s %12.2f %12.2f\n", target, "list_recordings", list.median_ms,
                    list.worst_ms);
        std::printf("%-12zu %-20s %12.2f %12.2f\n", target, "recording_status", status.median_ms,
                    status.worst_ms);
    }
    fs::remove_all(root);
    return 0;
}
