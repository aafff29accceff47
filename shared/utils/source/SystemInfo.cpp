/*
 * Reads Linux system facts: the kernel version, error texts, the page size, open descriptors and
 * their limit. Failures become logged errors or fallback values.
 */
#include "SystemInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>

#include "Log.h"

bool GetOSVersion(int& major, int& minor) {
    // The outputs are zeroed first, so a failure never leaves stale values.
    major = 0;
    minor = 0;
    struct utsname names;
    if (uname(&names) != 0) {
        QZLOG_ERROR("uname() failed: %s", GetSystemErrorText(errno).c_str());
        return false;
    }
    int readMajor = 0;
    int readMinor = 0;
    // Only the first two dot-separated numbers of the release are read.
    if (std::sscanf(names.release, "%d.%d", &readMajor, &readMinor) != 2) {
        QZLOG_ERROR("Unrecognised kernel release: %s", names.release);
        return false;
    }
    major = readMajor;
    minor = readMinor;
    return true;
}

std::string GetOSName() { return "Linux"; }

std::string GetSystemErrorText(int code) {
    if (const char* text = strerrordesc_np(code)) {
        return text;
    }
    // Used when glibc has no text for the code, so 1234 gives "Error code 1234 (4d2)".
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "Error code %d (%x)", code, static_cast<unsigned>(code));
    return buffer;
}

size_t GetPageSize() {
    static const size_t pageSize = [] {
        long size = sysconf(_SC_PAGESIZE);
        // Computed once; a failed sysconf yields 1, so rounding never divides by zero.
        return size > 0 ? static_cast<size_t>(size) : size_t{1};
    }();
    return pageSize;
}

size_t RoundUpToPageSize(size_t size) {
    size_t page = GetPageSize();
    // Zero still takes one page; with 4096-byte pages, 5000 becomes 8192.
    if (size == 0) {
        return page;
    }
    return (size + page - 1) / page * page;
}

int GetLastSocketError() { return errno; }

std::string GetStackTrace() { return "<GetStackTrace not implemented>"; }

size_t CountOpenFiles() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(directory);
    // Not the descriptor that read the directory.
    return count > 0 ? count - 1 : 0;
}

size_t GetOpenFileLimit() {
    rlimit limit{};
    // A failed query and an unlimited limit both report SIZE_MAX.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return SIZE_MAX;
    }
    return static_cast<size_t>(limit.rlim_cur);
}
