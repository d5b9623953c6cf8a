#pragma once
// What the benchmarks read of running processes besides their tree: the program of this build
// directory, how to start it under Xvfb on its own with a library of recordings, and each
// process's memory and CPU time, from /proc.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/main/process_tree.h"
#include "recorder/catalog.h"

namespace dp::bench {

// The program beside the benchmark's own folder (built with test settings).
inline std::string program_path() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
            "desktop-player")
        .string();
}

// Why a benchmark of the program under Xvfb cannot run here, or "" when it can: the program
// is not built, or one of `tools` (besides Xvfb and WebKitWebDriver) is missing.
inline std::string cannot_run(const std::string& program, std::vector<std::string> tools = {}) {
    if (!std::filesystem::exists(program)) {
        return program + " is not built (the shell is off in this build)";
    }
    tools.insert(tools.begin(), {"Xvfb", "WebKitWebDriver"});
    for (const std::string& tool : tools) {
        if (!dp::test::on_path(tool)) return tool + " is missing";
    }
    return "";
}

// A recording folder "tv" under `dir` holding the files that `add` makes in it (it answers their
// paths, or none when it failed), and the catalog under `dir`/data that registers them, as the
// program would have left them.
inline bool make_library(
    const std::string& dir,
    const std::function<std::optional<std::vector<std::string>>(const std::string&)>& add) {
    std::filesystem::path folder = std::filesystem::path(dir) / "tv";
    std::filesystem::path data = std::filesystem::path(dir) / "data" / "io.zelto.desktop";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::filesystem::create_directories(data, error);
    if (error) return false;
    dp::recorder::Catalog catalog;
    catalog.folder = std::filesystem::canonical(folder).string();
    auto paths = add(*catalog.folder);
    if (!paths) return false;
    for (const std::string& path : *paths) {
        auto metadata = dp::recorder::path_metadata(path);
        if (!metadata) return false;
        catalog.files[path] = dp::recorder::file_identity_of(*metadata);
    }
    return dp::recorder::save_catalog((data / "recordings.json").string(), catalog).ok();
}

// Starts `program` under Xvfb with its folders under `dir`, connected to no service, and with
// the maker's servers on a closed loopback port: the start-up requests fail at once and open no
// window. The failure says which part did not start.
inline dp::Status start_alone(dp::test::Driver& driver, const std::string& dir,
                              const std::string& program) {
    const std::string closed = "https://127.0.0.1:9";
    if (auto started =
            driver.start(dir, {"DP_MAKER_APP_ORIGIN=" + closed, "DP_MAKER_WEB_ORIGIN=" + closed});
        !started) {
        return started;
    }
    if (driver.start_app(program).status != 200) return dp::fail("the program did not start");
    return dp::success();
}

using dp::test::command_name;
using dp::test::process_tree;
using dp::test::stat_fields;

// A field of /proc/<pid>/smaps_rollup in KiB.
inline long rollup_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

// User plus system CPU time of one process so far, in seconds (0 when it is gone).
inline double cpu_seconds(pid_t pid) {
    std::string fields = stat_fields(pid);
    if (fields.empty()) return 0;
    // After the command name: state is field 3 of stat; utime and stime are fields 14 and 15.
    std::istringstream in(fields);
    std::string skip;
    for (int field = 3; field < 14; ++field) in >> skip;
    unsigned long long user = 0, system = 0;
    in >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace dp::bench
