// What a saved recording costs before it plays, in the real program under Xvfb: the bytes the
// program reads (rchar of /proc/<pid>/io) from "Play in App" until the picture moves on, and
// from a seek until it plays there. An hour of HD as broadcast makes it (1080p at about
// 9 Mbit/s, key frames of over 300 KB every 12 pictures, B-frames: tests/support/
// broadcast_media.h) is measured beside the reference of the same round, an hour of small
// pictures (160x90 at 5 frames a second, as the saved-playback tests use). No goal is fixed:
// the figures show what a start and a seek cost against the file's size and the reference.
// Usage: saved_start_bench [rounds=3]
//
// The media are made once, into saved-start-bench-media-v1 beside the build (the HD hour holds
// 4.4 GB); each round links them into a recording folder of its own, and the program runs alone
// (no service, the maker's servers on a closed port), so it only plays.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../tests/main/page_driver.h"
#include "../tests/main/process_tree.h"
#include "process_stats.h"
#include "support/broadcast_media.h"

namespace {

namespace fs = std::filesystem;
using dp::base::Json;
using dp::test::Driver;
using dp::test::PageDriver;

struct Recording {
    const char* name;
    const char* label;
};
const Recording kReference = {"Hour of small pictures.ts", "small pictures"};
const Recording kHd = {"Hour of HD.ts", "HD"};
// Seeks, in seconds: the middle, back near the start, near the end.
constexpr double kSeeks[] = {1800.5, 300, 3300};

struct Figures {
    std::uintmax_t size = 0;
    double start_mb = 0;
    std::vector<double> seek_mb;
};

bool run(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// The two hours, made once.
std::optional<std::string> media() {
    const std::string dir = std::string(DP_BINARY_DIR) + "/saved-start-bench-media-v1";
    if (fs::exists(dir + "/done")) return dir;
    const std::string partial = dir + ".partial/";
    fs::remove_all(partial);
    fs::create_directories(partial);
    std::vector<dp::test::Piece> hour;
    for (int i = 0; i < 300; ++i) hour.push_back({0, 12, 12.0 * i});
    bool made = run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=160x90:rate=5"
                    " -f lavfi -i sine=frequency=440:sample_rate=16000 -t 3600"
                    " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50"
                    " -c:a aac -b:a 24k -ac 1 -f mpegts '" +
                    partial + kReference.name + "'") &&
                dp::test::make_broadcast_source(partial + "source.ts", 12) &&
                dp::test::cut_recording(partial + "source.ts", partial + kHd.name, hour);
    fs::remove(partial + "source.ts");
    std::error_code error;
    if (made) fs::rename(dir + ".partial", dir, error);
    if (!made || error) return std::nullopt;
    std::ofstream(dir + "/done") << "";
    return dir;
}

// A recording folder under `dir` with links to both hours, and the catalog that lists them.
bool make_library(const std::string& dir, const std::string& media) {
    return dp::bench::make_library(
        dir, [&](const std::string& folder) -> std::optional<std::vector<std::string>> {
            std::vector<std::string> paths;
            for (const Recording& r : {kReference, kHd}) {
                paths.push_back(folder + "/" + r.name);
                std::error_code error;
                fs::create_hard_link(fs::path(media) / r.name, paths.back(), error);
                if (error) return std::nullopt;
            }
            return paths;
        });
}

// Whether the saved video shows more than a second past `from` (past where it stands when
// `from` is negative), with no seek pending.
bool moves_on(PageDriver& page, double from) {
    double start = from;
    return page.wait_until(
        [&] {
            Json state = page.run_async(
                "const v = document.getElementById('saved');"
                "done({time: v.currentTime, seeking: v.seeking, ready: v.readyState});");
            if (!state.is_object() || state["seeking"] == true || state["ready"] < 2) return false;
            if (start < 0) start = state["time"].get<double>();
            return state["time"].get<double>() > start + 1;
        },
        std::chrono::seconds(20));
}

std::optional<Figures> measure(Driver& driver, PageDriver& page, const std::string& media,
                               const Recording& r) {
    pid_t app = driver.app_pid().value_or(-1);
    Figures figures;
    figures.size = fs::file_size(fs::path(media) / r.name);
    Json index;
    if (!page.wait_until(
            [&] {
                index = page.run_async(
                    "done([...document.querySelectorAll('#library li span')].findIndex(s => "
                    "s.textContent.startsWith(" +
                    Json(std::string(r.name) + " · ").dump() + ")));");
                return index.is_number() && index.get<int>() >= 0;
            },
            std::chrono::seconds(30))) {
        return std::nullopt;
    }
    std::uint64_t before = dp::test::process_io(app, "rchar");
    if (!page.click("#library li:nth-child(" + std::to_string(index.get<int>() + 1) +
                    ") button:nth-of-type(1)") ||
        !moves_on(page, -1)) {
        return std::nullopt;
    }
    figures.start_mb = (dp::test::process_io(app, "rchar") - before) / 1e6;
    for (double target : kSeeks) {
        before = dp::test::process_io(app, "rchar");
        page.run_async("document.getElementById('saved').currentTime = " + std::to_string(target) +
                       "; done(true);");
        if (!moves_on(page, target)) return std::nullopt;
        figures.seek_mb.push_back((dp::test::process_io(app, "rchar") - before) / 1e6);
    }
    return figures;
}

std::string describe(const Recording& r, const Figures& f) {
    std::vector<double> seeks = f.seek_mb;
    std::sort(seeks.begin(), seeks.end());
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s (%.2f GB): %.1f MB to start, %.1f MB to land a seek (median of %zu; %.1f to "
                  "%.1f)",
                  r.label, f.size / 1e9, f.start_mb, seeks[seeks.size() / 2], seeks.size(),
                  seeks.front(), seeks.back());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: saved_start_bench [rounds=3]\n");
        return 2;
    }
    const std::string program = dp::bench::program_path();
    if (std::string why = dp::bench::cannot_run(program, {"ffmpeg"}); !why.empty()) {
        std::printf("saved_start_bench: skipped, %s\n", why.c_str());
        return 0;
    }
    auto dir_of_media = media();
    if (!dir_of_media) {
        std::fprintf(stderr, "saved_start_bench: the media could not be made with ffmpeg\n");
        return 1;
    }
    std::printf("bytes read by the program before a saved hour plays, and before a seek lands\n");
    for (int round = 1; round <= rounds; ++round) {
        char pattern[] = "/tmp/dp-start-bench-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        std::string dir = pattern;
        std::optional<Figures> hd, reference;
        {
            Driver driver;
            PageDriver page(driver);
            if (!make_library(dir, *dir_of_media)) {
                std::fprintf(stderr, "saved_start_bench: the library could not be made\n");
            } else if (auto started = dp::bench::start_alone(driver, dir, program); !started) {
                std::fprintf(stderr, "saved_start_bench: %s\n", started.error().c_str());
            } else {
                reference = measure(driver, page, *dir_of_media, kReference);
                hd = measure(driver, page, *dir_of_media, kHd);
            }
            driver.stop();
        }
        fs::remove_all(dir);
        if (!hd || !reference) {
            std::fprintf(stderr, "saved_start_bench: a recording did not play\n");
            return 1;
        }
        std::printf("round %d: %s; reference: %s\n", round, describe(kHd, *hd).c_str(),
                    describe(kReference, *reference).c_str());
    }
    return 0;
}
