/*
 * Thin wrappers over POSIX file calls. They cover existence tests, directory creation, listing and
 * recursive removal, no-replace renaming, streams opened with owner-only permissions, truncation,
 * whole-file advisory locks and file-system size queries. Failures come back as false or null, and
 * several paths set or keep errno for the caller, as RenameFile does with EEXIST. LockFile and
 * UnlockFile use flock on the stream's descriptor, so they coordinate processes that open the same
 * file. OpenSharedFile can supply the stream for both.
 */
#include "FileUtils.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "PathUtils.h"

namespace {

std::string WithoutTrailingSeparator(const std::string& path) {
    // Strips one trailing separator but leaves a lone "/" intact, since "" would not name the
    // root.
    if (path.size() > 1 && EndsWithSeparator(path)) {
        return path.substr(0, path.size() - 1);
    }
    return path;
}

// open(2) flags for an fopen mode text; false for a mode fopen would refuse.
bool OpenFlagsForMode(const std::string& mode, int& flags) {
    if (mode.empty()) {
        return false;
    }
    // A '+' anywhere turns on read-write; e.g. "a+" gives O_RDWR|O_CREAT|O_APPEND|O_CLOEXEC, and
    // letters like 'b' are ignored.
    bool plus = mode.find('+') != std::string::npos;
    switch (mode[0]) {
        case 'r':
            flags = plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            return false;
    }
    // 'x' adds O_EXCL, so "wx" fails when the file already exists.
    if (mode.find('x') != std::string::npos) {
        flags |= O_EXCL;
    }
    flags |= O_CLOEXEC;
    return true;
}

}  // namespace

bool IsFile(const std::string& path) {
    struct stat status;
    // Anything existing that is not a directory counts, FIFOs and devices included; a dangling
    // symlink fails stat and counts as missing.
    return stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool MakeDirectory(const std::string& path, mode_t mode) {
    std::string directory = WithoutTrailingSeparator(path);
    struct stat status;
    // lstat makes any existing entry count as success, even a regular file or a symlink; only the
    // last component is created, so parents must already exist.
    if (lstat(directory.c_str(), &status) == 0) {
        return true;
    }
    if (mkdir(directory.c_str(), mode) == 0) {
        return true;
    }
    // Another process may have made it in the meantime.
    return errno == EEXIST;
}

std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    // The unique_ptr runs closedir on every return; a missing or unreadable directory yields the
    // same empty list as an empty one, in readdir order, unsorted.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(WithoutTrailingSeparator(path).c_str()), closedir);
    if (!directory) {
        return names;
    }
    while (struct dirent* entry = readdir(directory.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    return names;
}

bool RemoveDirectoryRecursively(const std::string& path, std::ostream& report) {
    // A path that is not an existing directory counts as already removed. Files go first, then
    // subdirectories depth-first, then the directory itself if nothing failed; each failure adds a
    // line to report and the walk goes on.
    std::string directory = EnsureTrailingSeparator(path);
    if (!IsDirectory(directory)) {
        return true;
    }
    bool ok = true;
    std::vector<std::string> subdirectories;
    for (const std::string& name : ListDirectory(directory)) {
        std::string entry = directory + name;
        struct stat status;
        // lstat, so a symlink to a directory is unlinked like a file, not followed.
        if (lstat(entry.c_str(), &status) != 0) {
            report << entry << " (unknown file)\n";
            ok = false;
        } else if (S_ISDIR(status.st_mode)) {
            subdirectories.push_back(entry);
        } else if (!RemoveFile(entry)) {
            report << entry << " (failed to remove)\n";
            ok = false;
        }
    }
    for (const std::string& subdirectory : subdirectories) {
        // ok sits on the right so one failure does not skip the remaining subdirectories.
        ok = RemoveDirectoryRecursively(subdirectory, report) && ok;
    }
    if (ok && !RemoveEmptyDirectory(directory)) {
        report << directory << " (failed to remove)\n";
        ok = false;
    }
    return ok;
}

bool RemoveEmptyDirectory(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the rename fail with EEXIST in one step if the target exists.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // EINVAL or ENOSYS mean the file system or kernel lacks the flag; any other error is a real
    // failure, with errno kept.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // The file system cannot refuse a replacement atomically: check first.
    struct stat status;
    if (lstat(to.c_str(), &status) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

FILE* OpenSharedFile(const std::string& path, const std::string& mode) {
    int flags = 0;
    if (!OpenFlagsForMode(mode, flags)) {
        errno = EINVAL;
        return nullptr;
    }
    // 0600 applies only when the file is created: owner read and write, less any umask bits.
    int descriptor = open(path.c_str(), flags, 0600);
    if (descriptor < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(descriptor, mode.c_str());
    if (stream == nullptr) {
        // errno is saved across close so the caller sees fdopen's error, and the descriptor does
        // not outlive the failed call.
        int error = errno;
        close(descriptor);
        errno = error;
    }
    return stream;
}

bool TruncateFile(FILE* stream, int64_t offset) {
    if (stream == nullptr || offset < 0) {
        return false;
    }
    // Buffered writes are flushed first so they cannot land past the new end later; the position
    // moves to offset so later writes continue there.
    std::fflush(stream);
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return false;
    }
    return ftruncate(fileno(stream), static_cast<off_t>(offset)) == 0;
}

bool LockFile(FILE* stream, int64_t timeoutSeconds, bool* timedOut) {
    if (timedOut) {
        *timedOut = false;
    }
    if (stream == nullptr) {
        return false;
    }
    int descriptor = fileno(stream);
    // kLockWaitForever blocks in flock and retries only when a signal interrupts it.
    if (timeoutSeconds == kLockWaitForever) {
        while (flock(descriptor, LOCK_EX) != 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }
    // A negative timeout acts as zero, which means one non-blocking attempt and then a timeout;
    // e.g. 1 second allows roughly 500 attempts 2 ms apart.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds);
    while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (timedOut) {
                *timedOut = true;
            }
            return false;
        }
        // The holder is usually another process writing a few lines: a short pause instead of a spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool UnlockFile(FILE* stream) { return stream != nullptr && flock(fileno(stream), LOCK_UN) == 0; }

namespace {

// The file system holding `path`, or the nearest existing directory above it.
bool StatFileSystem(const std::string& path, struct statvfs& info) {
    // A relative path probes "." rather than walking up; e.g. a missing "/mnt/a/b/new" probes
    // "/mnt/a/b", then "/mnt/a", and so on, down to "/".
    std::string probe = IsAbsolutePath(path) ? path : std::string(".");
    struct stat status;
    while (stat(probe.c_str(), &status) != 0 && probe != "/") {
        probe = GetDirectoryName(WithoutTrailingSeparator(probe));
        probe = WithoutTrailingSeparator(probe);
    }
    return statvfs(probe.c_str(), &info) == 0;
}

}  // namespace

bool GetFreeDiskSpace(const std::string& path, uint64_t& bytes) {
    bytes = 0;
    struct statvfs info;
    if (!StatFileSystem(path, info)) {
        return false;
    }
    // f_bavail counts blocks free to unprivileged users in f_frsize units; e.g. 1000 blocks of
    // 4096 bytes gives 4096000.
    bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

bool GetFileSystemSize(const std::string& path, uint64_t& bytes) {
    bytes = 0;
    struct statvfs info;
    if (!StatFileSystem(path, info)) {
        return false;
    }
    // f_blocks is the whole file system, including any space reserved for the superuser.
    bytes = static_cast<uint64_t>(info.f_blocks) * static_cast<uint64_t>(info.f_frsize);
    return true;
}
