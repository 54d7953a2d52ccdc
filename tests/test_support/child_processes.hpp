#pragma once

// What the system shows of the processes this test started: which there are, and what each
// holds.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {

// The children of every thread of `parent` (this process by default) that are still running or
// not yet waited for.
inline std::vector<pid_t> child_processes(pid_t parent = ::getpid()) {
    std::vector<pid_t> children;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream list(task.path() / "children");
        pid_t pid = 0;
        while (list >> pid)
            children.push_back(pid);
    }
    std::ranges::sort(children);
    return children;
}

// The numbers of the descriptors `pid` holds open, in order.
inline std::vector<int> open_descriptors(pid_t pid) {
    std::vector<int> fds;
    std::error_code ec;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        fds.push_back(std::stoi(entry.path().filename().string()));
    std::ranges::sort(fds);
    return fds;
}

// Where descriptor `fd` of `pid` leads: a path, or "socket:[inode]".
inline std::string descriptor_target(pid_t pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink(
               "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
        .string();
}

// A NUL-separated list read whole: the environment or the arguments of `pid`.
inline std::vector<std::string> nul_separated(pid_t pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    std::vector<std::string> items;
    std::string item;
    while (std::getline(in, item, '\0'))
        items.push_back(item);
    return items;
}

// The state letter of `pid`: R running, S waiting for an event, D waiting on a device, ...
inline char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// Processor time `pid` has used so far, in its own threads.
inline std::chrono::milliseconds processor_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    if (stat.empty()) return {};
    // The name in parentheses may hold spaces; the fields after it are plain.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long user = 0;
    long long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoll(field);
        if (i == 15) system = std::stoll(field);
    }
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace vorn
