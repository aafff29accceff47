/*
 * Works out the directories the program uses for home, config, data, tests and the working
 * directory, each returned with a trailing separator so callers can append file names. Home and
 * config are computed once and cached under one mutex. Data, test and working directories are read
 * fresh on every call. GetConfigDirectory builds on GetHomeDirectory and creates .config and its
 * qztsy subdirectory on first use, falling back to a shallower directory when creation fails.
 * ForgetHomeAndConfigDirectories empties both caches so the next call recomputes them.
 */
#include "Directories.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "ExecutableUtils.h"
#include "FileUtils.h"
#include "Log.h"
#include "PathUtils.h"

namespace {

// Log files and shared-memory backing files live here: the directory is private to its user.
constexpr mode_t kConfigDirectoryMode = 0700;

// An unset variable and one set to the empty string both yield "", which callers treat as absent.
std::string NonEmptyVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::mutex& DirectoryCacheMutex() {
    static std::mutex mutex;
    return mutex;
}

// Both guarded by DirectoryCacheMutex; empty until worked out.
std::string& CachedHome() {
    static std::string home;
    return home;
}

std::string& CachedConfig() {
    static std::string config;
    return config;
}

// Written straight to standard error: the log file lives in this directory, so the logger cannot
// be the one to report that it is missing.
void ReportDirectoryFailure(const std::string& directory, int error) {
    std::fprintf(stderr, "Failed to create directory '%s' (%s)", directory.c_str(), std::strerror(error));
}

}  // namespace

std::string GetHomeDirectory() {
    std::lock_guard<std::mutex> lock(DirectoryCacheMutex());
    std::string& home = CachedHome();
    // Preference order is USERPROFILE, then HOME, then the absolute current directory; even the
    // last is cached until ForgetHomeAndConfigDirectories.
    if (home.empty()) {
        std::string value = NonEmptyVariable("USERPROFILE");
        if (value.empty()) {
            value = NonEmptyVariable("HOME");
        }
        if (value.empty()) {
            value = GetAbsolutePath(".");
        }
        home = EnsureTrailingSeparator(value);
    }
    return home;
}

std::string GetConfigDirectory() {
    {
        // The lock is dropped before GetHomeDirectory, which takes the same non-recursive mutex
        // and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(DirectoryCacheMutex());
        if (!CachedConfig().empty()) {
            return CachedConfig();
        }
    }
    std::string home = GetHomeDirectory();
    // With home "/home/u/", this creates "/home/u/.config", then "/home/u/.config/qztsy", and
    // caches "/home/u/.config/qztsy/".
    std::string dotConfig = home + ".config";
    if (!MakeDirectory(dotConfig, kConfigDirectoryMode)) {
        ReportDirectoryFailure(dotConfig, errno);
        // Failures are not cached, so each later call retries the creation and reports again.
        return home;
    }
    std::string ours = dotConfig + "/qztsy";
    if (!MakeDirectory(ours, kConfigDirectoryMode)) {
        ReportDirectoryFailure(ours, errno);
        // Callers append file names directly, so the fallback keeps its separator too.
        return dotConfig + "/";
    }
    // Two threads may both create the directories; MakeDirectory accepts an existing one, and both
    // store the same string.
    std::lock_guard<std::mutex> lock(DirectoryCacheMutex());
    CachedConfig() = ours + "/";
    return CachedConfig();
}

std::string GetOwnConfigDirectory() {
    std::string directory = GetConfigDirectory();
    // Empty when the config directory fell back to home or .config, so callers can tell they did
    // not get the qztsy subdirectory.
    return directory == GetHomeDirectory() + ".config/qztsy/" ? directory : "";
}

void ForgetHomeAndConfigDirectories() {
    std::lock_guard<std::mutex> lock(DirectoryCacheMutex());
    CachedHome().clear();
    CachedConfig().clear();
}

std::string GetDataDirectory() {
    // QZ_TSY_DATA wins even if it names no existing directory; otherwise "data" beside the
    // executable, then one level up, then a relative "data/".
    if (const char* data = std::getenv("QZ_TSY_DATA")) {
        return EnsureTrailingSeparator(data);
    }
    std::string executableDirectory = GetExecutableDirectory();
    std::string beside = executableDirectory + "data";
    if (IsDirectory(beside)) {
        return beside + "/";
    }
    std::string above = executableDirectory + "../data";
    if (IsDirectory(above)) {
        return above + "/";
    }
    return "data/";
}

std::string GetCurrentWorkingDirectory() {
    std::vector<char> buffer(256);
    // getcwd fails with ERANGE when the buffer is too short, so the buffer doubles (256, 512,
    // 1024, ...) until the path fits; any other error gives "./".
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            QZLOG_ERROR("GetCurrentDirectory() failed with error code: %ld", static_cast<long>(errno));
            return "./";
        }
        buffer.resize(buffer.size() * 2);
    }
    return EnsureTrailingSeparator(buffer.data());
}

std::string GetTestDirectory() {
    if (const char* test = std::getenv("QZ_TSY_TEST")) {
        return EnsureTrailingSeparator(test);
    }
    return "test/";
}

// A set but empty QZ_TSY_TEST still counts, matching the choice made in GetTestDirectory.
bool IsTestMode() { return std::getenv("QZ_TSY_TEST") != nullptr; }
