// Small helpers shared by every test executable: private temporary directories, waiting for a
// condition with a deadline or while something progresses, a process's state, locating the build
// tree, and ports that stay free until used.
#pragma once

#include "EphemeralPort.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

namespace testsupport {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessary-test-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
                 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path of an entry inside the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Polls `condition` until it holds, for as long as `progress` keeps changing: gives up once it did
// not change for `stall`, however long the whole took. For work that a busy machine slows down but
// does not stop, such as a large transfer. Returns the condition's last value.
inline bool WaitWhileProgressing(const std::function<bool()>& condition, const std::function<uint64_t()>& progress,
                                 std::chrono::milliseconds stall,
                                 std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    uint64_t last = progress();
    auto deadline = std::chrono::steady_clock::now() + stall;
    while (!condition()) {
        const uint64_t now = progress();
        if (now != last) {
            last = now;
            deadline = std::chrono::steady_clock::now() + stall;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process is gone.
inline char ProcState(uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// The CMake build directory: as CTest sets it for every test, else the one the tests were built in.
inline std::string BuildDir() {
    const char* dir = std::getenv("TESSARY_BUILD_DIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
#ifdef TESSARY_BINARY_DIR
    return TESSARY_BINARY_DIR;
#else
    return "";
#endif
}

// How many times `part` occurs in `text` (overlapping ones included).
inline int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A name unique to this process and call, for registries, shared memory and addresses.
inline std::string UniqueName(const std::string& prefix) {
    static int counter = 0;
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// A port of 127.0.0.1 that is free, and kept out of the system's own choices for a while (see
// GetReservedPort): any process asking the system for a free port (servers, clients and the
// qzlink stand-in's relays) passes it by, while a listener that allows address reuse (the
// stand-in's, any ZeroMQ socket's) binds it at once. A port only found free and let go can be
// taken by another test on a busy machine before the one that chose it binds it. 0 when the
// system gives none.
inline uint16_t ReservedPort() {
    uint32_t port = 0;
    return GetReservedPort(port) ? static_cast<uint16_t>(port) : 0;
}

}  // namespace testsupport
