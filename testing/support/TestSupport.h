// Small helpers shared by every test executable: private temporary directories, waiting for a
// condition with a deadline, and locating the build tree.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <stdlib.h>
#include <unistd.h>
#include <ftw.h>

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

// A name unique to this process and call, for registries, shared memory and addresses.
inline std::string UniqueName(const std::string& prefix) {
    static int counter = 0;
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace testsupport
