#pragma once
// What tests and benchmarks read of the program's running processes, from /proc: a process's
// descendants and their names, what it has read, and a report of where each stands for a test
// that failed.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver_harness.h"

namespace dp::test {

// The text of /proc/<pid>/stat after the command name: state, parent, ... (empty when gone).
inline std::string stat_fields(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

// Reads `what` of /proc/<pid>/io, such as "rchar" (0 when it is not there).
inline std::uint64_t process_io(pid_t pid, const std::string& what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == what + ":") return value;
    }
    return 0;
}

// The process and all its descendants, parents before their children.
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

inline std::string command_name(pid_t pid) {
    std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// For a test that failed while the program ran: each of its processes with its state and, when
// gdb is installed, its main thread's stack (a process that stopped answering the driver shows
// where it waits), and the end of the program's output. A crashed web process shows as missing.
inline std::string program_report(pid_t app, const std::string& log) {
    std::string report = "the program's processes (pid, name, state, kernel wait):\n";
    if (app <= 0 || stat_fields(app).empty()) report += "  the program is not running\n";
    bool gdb = on_path("gdb");
    for (pid_t pid : app > 0 ? process_tree(app) : std::vector<pid_t>{}) {
        std::string fields = stat_fields(pid);
        if (fields.empty()) continue;
        std::string name = command_name(pid);
        report += "  " + std::to_string(pid) + " " + name + " " + fields.substr(1, 1) + " " +
                  read_text("/proc/" + std::to_string(pid) + "/wchan") + "\n";
        if (gdb) {
            std::string stack_file = log + ".stack";
            std::string command = "timeout 30 gdb -batch -nx -p " + std::to_string(pid) +
                                  " -ex 'bt 25' >'" + stack_file + "' 2>&1";
            if (std::system(command.c_str()) == 0) {
                // Only the frames: gdb's notes on threads and libraries are noise here.
                std::istringstream stack(read_text(stack_file));
                for (std::string line; std::getline(stack, line);) {
                    if (line.rfind('#', 0) == 0) report += "    " + line + "\n";
                }
            }
        }
    }
    // The lines every run prints without a sound card or a session bus are left out.
    std::string output;
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.rfind("ALSA lib ", 0) == 0 || line.rfind("AL lib: ", 0) == 0 ||
            line.find("Unable to connect to D-Bus session bus") != std::string::npos) {
            continue;
        }
        output += line + "\n";
    }
    constexpr std::size_t kTail = 3000;
    if (output.size() > kTail) output = "..." + output.substr(output.size() - kTail);
    report += "the end of the output of the display, the driver and the program:\n" + output;
    return report;
}

}  // namespace dp::test
