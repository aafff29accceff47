/*
 * Answers questions about the running program: its path, name and directory, and the directories
 * searched for executables. Results are kept in one process-wide cache behind a recursive mutex,
 * because GetExecutableName calls GetExecutablePath, and ResolveExecutablePath locks again while
 * GetExecutablePath holds the lock. The path is taken from the cached program string when it
 * resolves, otherwise from /proc/self/exe. ForgetExecutableSearchPath drops only the search path,
 * and the other cached values stay.
 */
#include "ExecutableUtils.h"

#include <cstdlib>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "PathUtils.h"
#include "StringUtils.h"

namespace {

// Everything about the running program that is worked out once and then kept.
struct ProcessPathCache {
    std::recursive_mutex mutex;
    // Filled with the /proc/self/exe result whenever resolution falls back to it.
    std::string program;
    std::string executablePath;
    std::string executableName;
    std::vector<std::string> searchPath;
};

ProcessPathCache& PathCache() {
    static ProcessPathCache cache;
    return cache;
}

std::string ReadOwnExecutable() {
    std::string buffer(4096, '\0');
    // readlink does not add a terminator and returns the byte count; both failure (-1) and an
    // empty link give an empty string.
    ssize_t length = readlink("/proc/self/exe", &buffer[0], buffer.size());
    if (length <= 0) {
        return std::string();
    }
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

}  // namespace

std::string GetExecutablePath() {
    ProcessPathCache& cache = PathCache();
    std::lock_guard<std::recursive_mutex> lock(cache.mutex);
    // Only a non-empty result stays cached, so a failed lookup is retried on every call.
    if (cache.executablePath.empty()) {
        cache.executablePath = ResolveExecutablePath(cache.program);
    }
    return cache.executablePath;
}

std::string GetExecutableName() {
    ProcessPathCache& cache = PathCache();
    std::lock_guard<std::recursive_mutex> lock(cache.mutex);
    if (cache.executableName.empty()) {
        cache.executableName = GetBaseName(GetExecutablePath());
    }
    return cache.executableName;
}

std::string GetExecutableDirectory() { return GetDirectoryName(GetExecutablePath()); }

std::string ResolveExecutablePath(const std::string& program) {
    std::string result;
    // Absolute names are normalised and relative ones searched for; if neither gives a result, the
    // /proc/self/exe path is used.
    if (IsAbsolutePath(program)) {
        result = GetAbsolutePath(program);
    } else if (!program.empty()) {
        result = FindExecutable(program);
    }
    if (result.empty()) {
        result = ReadOwnExecutable();
        ProcessPathCache& cache = PathCache();
        std::lock_guard<std::recursive_mutex> lock(cache.mutex);
        cache.program = result;
    }
    return result;
}

std::vector<std::string> GetExecutableSearchPath() {
    ProcessPathCache& cache = PathCache();
    std::lock_guard<std::recursive_mutex> lock(cache.mutex);
    if (cache.searchPath.empty()) {
        const char* path = std::getenv("PATH");
        if (path == nullptr) {
            path = std::getenv("Path");
        }
        std::vector<std::string> directories;
        if (path != nullptr) {
            directories = SplitString(path, ":", true);
        }
        // The executable's own directory goes first, so a program shipped beside this one wins
        // over a same-named one on PATH; e.g. PATH "/usr/bin:/bin" gives {exe directory,
        // "/usr/bin", "/bin"}.
        directories.insert(directories.begin(), GetExecutableDirectory());
        cache.searchPath = directories;
    }
    return cache.searchPath;
}

void ForgetExecutableSearchPath() {
    ProcessPathCache& cache = PathCache();
    std::lock_guard<std::recursive_mutex> lock(cache.mutex);
    cache.searchPath.clear();
}

std::string FindExecutable(const std::string& name) {
    if (IsAbsolutePath(name)) {
        return name;
    }
    std::string path;
    if (FindFileInDirectories(GetExecutableSearchPath(), name, true, path)) {
        return path;
    }
    // A bare name found nowhere comes back unchanged rather than empty.
    return name;
}

bool FindFileInDirectories(const std::vector<std::string>& directories, const std::string& name, bool executable,
                           std::string& path) {
    // X_OK for executables, R_OK otherwise; the regular-file test also skips directories, which
    // may carry execute permission.
    int permission = executable ? X_OK : R_OK;
    auto usable = [permission](const std::string& candidate) {
        struct stat status;
        return stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
               access(candidate.c_str(), permission) == 0;
    };
    if (IsAbsolutePath(name)) {
        if (!usable(name)) {
            return false;
        }
        path = GetAbsolutePath(name);
        return true;
    }
    // The first directory in search order that holds a usable file wins.
    for (const std::string& directory : directories) {
        std::string candidate = directory + "/" + name;
        if (usable(candidate)) {
            path = GetAbsolutePath(candidate);
            return true;
        }
    }
    return false;
}

std::vector<std::string> GetSharedLibraryExtensions() { return {".so"}; }
