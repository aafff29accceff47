// What a process holds, read from /proc: for tests that bound the real server's memory.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace testsupport {

// A "Vm..." line of /proc/<pid>/status in KiB; -1 when it cannot be read.
inline long StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

}  // namespace testsupport
