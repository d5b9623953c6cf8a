#pragma once
// What the benchmarks read of running processes: the program of this build directory, a
// process's descendants, their memory and their CPU time, from /proc.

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

#include "../tests/main/driver_harness.h"

namespace dp::bench {

// The program beside the benchmark's own folder (built with test settings).
inline std::string program_path() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
            "desktop-player")
        .string();
}

// The text of /proc/<pid>/stat after the command name: state, parent, ... (empty when gone).
inline std::string stat_fields(pid_t pid) {
    std::string stat = dp::test::read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

// The process and all its descendants.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::string fields = stat_fields(pid);
            if (fields.empty()) continue;
            char state = 0;
            int parent = 0;
            std::sscanf(fields.c_str(), " %c %d", &state, &parent);
            children.emplace(static_cast<pid_t>(parent), pid);
        }
        closedir(proc);
    }
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto range = children.equal_range(tree[i]);
        for (auto it = range.first; it != range.second; ++it) tree.push_back(it->second);
    }
    return tree;
}

// A field of /proc/<pid>/smaps_rollup in KiB.
inline long rollup_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

inline std::string command_name(pid_t pid) {
    std::string name = dp::test::read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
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
