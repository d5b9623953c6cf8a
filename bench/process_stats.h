#pragma once
// What the benchmarks read of running processes besides their tree: the program of this build
// directory, and each process's memory and CPU time, from /proc.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/main/process_tree.h"

namespace dp::bench {

// The program beside the benchmark's own folder (built with test settings).
inline std::string program_path() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
            "desktop-player")
        .string();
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
