// Daily and size rotation of the shared log file: its content is copied to a dated name beside it
// and the file is emptied in place, under the rotation lock shared by every process that logs there.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "FileLogHandler.h"
#include "FileLogReentryGuard.h"
#include "FileUtils.h"
#include "PlainLog.h"
#include "SystemInfo.h"

namespace {

// The log is read in 16 KiB chunks, and the copy gets a 1 MiB stdio buffer so it is written in few
// large writes.
constexpr size_t kCopyChunk = 16384;
constexpr size_t kCopyBuffer = 1048576;

// errno is read at the call, so callers take the text before logging anything.
std::string ErrorText() { return GetSystemErrorText(errno); }

// Unlocks the rotation lock however the action ends.
class LockFileRelease {
public:
    explicit LockFileRelease(FILE* stream) : stream_(stream) {}
    ~LockFileRelease() { UnlockFile(stream_); }
    LockFileRelease(const LockFileRelease&) = delete;
    LockFileRelease& operator=(const LockFileRelease&) = delete;

private:
    FILE* stream_;
};

}  // namespace

// The lock file sits beside the log, e.g. "/data/.app.lock" for "/data/app.txt". The extension
// plays no part, so logs differing only in extension share one lock.
std::string FileLogHandler::GetLockFilePath() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return directory_ + "." + stem_ + ".lock";
}

// The lock file is opened once and kept. When it cannot be made, rotation is off, and the next
// opening of the log tries again.
bool FileLogHandler::TryEnsureLogRotateLockFile() {
    if (lockFile_) {
        return true;
    }
    std::string lockPath = GetLockFilePath();
    lockFile_.reset(OpenSharedFile(lockPath, "w+"));
    if (!lockFile_) {
        std::string error = ErrorText();
        QZLOG_PLAIN(kLogLevelError, "failed to create lockfile %s, cannot rotate logs (%s)", lockPath.c_str(),
                    error.c_str());
        return false;
    }
    return true;
}

// Without a lock file, the action runs unguarded. Otherwise the deadline is checked after each
// failed wait, so at least one wait always happens. Past rotationLockDeadline_ seconds, the action
// is skipped and false is returned.
bool FileLogHandler::RunUnderLogRotateLockFile(const std::function<void()>& action) {
    FileLogReentryGuard guard;
    if (!lockFile_) {
        action();
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(rotationLockDeadline_);
    while (!LockFile(lockFile_.get(), lockFileWait_)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            QZLOG_PLAIN(kLogLevelError, "Timed out waiting for logfile directory lock... forging ahead...");
            return false;
        }
        QZLOG_PLAIN(kLogLevelVerbose, "Waiting for logfile directory lock...");
    }
    LockFileRelease release(lockFile_.get());
    action();
    return true;
}

// With stem "app" and extension ".txt", "app.txt" and "app-0001.txt" belong, and "app.txt.bak"
// does not. With an empty extension, only the bare stem matches, since a dated copy needs a dot
// after its digits.
bool FileLogHandler::BelongsToLog(const std::string& name) const {
    if (name.compare(0, stem_.size(), stem_) != 0) {
        return false;
    }
    std::string rest = name.substr(stem_.size());
    if (rest == extension_) {
        return true;
    }
    // A dated copy: a run of '-' and digits, then exactly the extension.
    size_t suffix = 0;
    while (suffix < rest.size() && (rest[suffix] == '-' || std::isdigit(static_cast<unsigned char>(rest[suffix])))) {
        ++suffix;
    }
    return suffix > 0 && suffix < rest.size() && rest[suffix] == '.' &&
           rest.compare(suffix, std::string::npos, extension_) == 0;
}

// Entries are sorted oldest first by modification time in whole seconds; for equal times the
// stable sort keeps listing order.
std::vector<FileLogHandler::LogEntry> FileLogHandler::DoGetLogsAtLocation() {
    std::vector<LogEntry> entries;
    for (const std::string& name : ListDirectory(directory_)) {
        if (!BelongsToLog(name)) {
            continue;
        }
        std::string fullPath = directory_ + name;
        struct stat status;
        if (stat(fullPath.c_str(), &status) != 0) {
            QZLOG_WARNING("Failed to get file attributes for %s", fullPath.c_str());
            continue;
        }
        entries.push_back(LogEntry{static_cast<int64_t>(status.st_mtime), fullPath});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
        return a.modificationTime < b.modificationTime;
    });
    return entries;
}

// The rotation lock keeps a rotation from being halfway done (copy made, log not yet emptied)
// during the listing. When the lock times out, the list is empty.
std::vector<FileLogHandler::LogEntry> FileLogHandler::GetLogsAtLocation() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<LogEntry> entries;
    RunUnderLogRotateLockFile([&] { entries = DoGetLogsAtLocation(); });
    return entries;
}

// Midnight is the local date with the time of day zeroed, turned back into seconds by mktime. This
// returns false only when localtime_r fails.
bool FileLogHandler::GetMidnightTime(int64_t& seconds) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        QZLOG_PLAIN(kLogLevelError, "The clock is broken.  I have no idea what today is.");
        return false;
    }
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    seconds = static_cast<int64_t>(std::mktime(&local));
    return true;
}

std::vector<FileLogHandler::LogEntry> FileLogHandler::GetLogsBeforeToday() {
    std::vector<LogEntry> entries = GetLogsAtLocation();
    int64_t midnight = 0;
    // Without a midnight, the list comes back unfiltered.
    if (!GetMidnightTime(midnight)) {
        return entries;
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [midnight](const LogEntry& entry) { return entry.modificationTime >= midnight; }),
                  entries.end());
    return entries;
}

// This runs while the log is being opened. Listed paths are directory_ plus a name, the same form
// as path_, so the log itself is found and rotated out when it was last modified before local
// midnight.
void FileLogHandler::CheckLogFileDate() {
    if (!lockFile_ || IsRotationBackingOff()) {
        return;
    }
    for (const LogEntry& entry : GetLogsBeforeToday()) {
        if (entry.path == path_) {
            QZLOG_PLAIN(kLogLevelVerbose, "Moving old log file out of the way...");
            RunUnderLogRotateLockFile([this] { RotateExistingLog(); });
            QZLOG_PLAIN(kLogLevelVerbose, "... done!");
            return;
        }
    }
}

// Callers hold the log file lock. A maxSize_ of 0 rotates any non-empty file at every flush.
void FileLogHandler::CheckLogFileSize(uint64_t pendingBytes) {
    if (!logFile_ || !lockFile_) {
        return;
    }
    uint64_t size = GetCurrentFileSize();
    // An empty log is never rotated, however large the batch about to be written.
    if (size == 0 || size + pendingBytes < maxSize_ || IsRotationBackingOff()) {
        return;
    }
    QZLOG_PLAIN(kLogLevelVerbose, "Log file is %llu bytes, rotating...", static_cast<unsigned long long>(size));
    RunUnderLogRotateLockFile([this] { RotateOpenLog(); });
    QZLOG_PLAIN(kLogLevelVerbose, "... done!");
}

// A default time point means no failure is recorded. With a 60 s delay and a failure at t, a check
// at t+30 s is skipped and one at t+61 s tries again. Success and SetPath clear it.
bool FileLogHandler::IsRotationBackingOff() const {
    // A rotation that failed (a full disk, every dated name of the day taken) would most likely
    // fail again at the next batch, and each try copies the whole log.
    return lastRotationFailure_ != std::chrono::steady_clock::time_point() &&
           std::chrono::steady_clock::now() - lastRotationFailure_ < rotationRetryDelay_;
}

// The date comes from the log's modification time, or from the current time when stat fails. With
// rotationLimit_ 3, the names tried are stem-YYYYMMDD.ext, then the -0001 and -0002 forms; when
// all exist, number reaches 3 and false is returned.
bool FileLogHandler::MakeUniqueDatedLogFile(std::string& name) {
    struct stat status;
    std::time_t stamp = stat(path_.c_str(), &status) == 0 ? status.st_mtime : std::time(nullptr);
    std::tm local{};
    localtime_r(&stamp, &local);
    char date[32];
    std::strftime(date, sizeof(date), "-%Y%m%d", &local);
    std::string base = directory_ + stem_ + date;
    name = base + extension_;
    int number = 0;
    while (IsFile(name)) {
        ++number;
        if (number >= rotationLimit_) {
            QZLOG_PLAIN(kLogLevelWarning, "All %d existing files at %s%s exist, cannot rotate", rotationLimit_,
                        base.c_str(), extension_.c_str());
            return false;
        }
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), "-%04d", number);
        name = base + suffix + extension_;
    }
    return true;
}

// Callers hold both the rotation lock and the log file lock. The outcome arms or clears the
// back-off.
void FileLogHandler::RotateOpenLog() {
    FILE* log = logFile_.get();
    if (!lockFile_ || log == nullptr) {
        return;
    }
    bool rotated = TryRotateOpenLog(log);
    lastRotationFailure_ = rotated ? std::chrono::steady_clock::time_point() : std::chrono::steady_clock::now();
}

// The content is copied to the dated name and the log is emptied in place, so processes holding
// the log open keep appending to the same file. Any failure leaves the log content untouched.
bool FileLogHandler::TryRotateOpenLog(FILE* log) {
    std::string copyName;
    if (!MakeUniqueDatedLogFile(copyName)) {
        return false;
    }
    QZLOG_PLAIN(kLogLevelVerbose, "Rotating log into %s...", copyName.c_str());

    struct stat status;
    struct timespec times[2] = {};
    if (fstat(fileno(log), &status) == 0) {
        times[0] = status.st_atim;
        times[1] = status.st_mtim;
    }

    FilePtr copy(OpenSharedFile(copyName, "a"));
    if (!copy) {
        std::string error = ErrorText();
        QZLOG_PLAIN(kLogLevelError, "Failed to open backup log file %s: %s", copyName.c_str(), error.c_str());
        return false;
    }
    std::vector<char> copyBuffer(kCopyBuffer);
    // setvbuf must precede any I/O on the copy. The stream must also be closed, by the fclose
    // below, before copyBuffer goes out of scope.
    std::setvbuf(copy.get(), copyBuffer.data(), _IOFBF, copyBuffer.size());

    bool copied = true;
    std::rewind(log);
    std::vector<char> chunk(kCopyChunk);
    while (true) {
        // The loop ends at end of file or on a read error, which ferror reports below.
        size_t got = std::fread(chunk.data(), 1, chunk.size(), log);
        if (got == 0) {
            break;
        }
        if (std::fwrite(chunk.data(), 1, got, copy.get()) < got) {
            std::string error = ErrorText();
            QZLOG_PLAIN(kLogLevelError, "Log file backup to %s failed: %s", copyName.c_str(), error.c_str());
            copied = false;
            break;
        }
    }
    // The copy is written through a large buffer, so a full disk shows only when it is flushed; a
    // read error would leave the copy short. Either way the log must not be emptied.
    if (copied && (std::ferror(log) || std::fflush(copy.get()) != 0)) {
        std::string error = ErrorText();
        QZLOG_PLAIN(kLogLevelError, "Log file backup to %s failed: %s", copyName.c_str(), error.c_str());
        copied = false;
    }
    // This clears the end-of-file flag that the copy loop left on the log stream.
    std::clearerr(log);
    // The stream is released so FilePtr does not close it again; fclose reports errors from the
    // final flush.
    int closed = std::fclose(copy.release());
    if (copied && closed != 0) {
        std::string error = ErrorText();
        QZLOG_PLAIN(kLogLevelError, "Log file backup to %s failed: %s", copyName.c_str(), error.c_str());
        copied = false;
    }

    if (!copied) {
        // A partial copy would only take up one of the day's dated names.
        std::remove(copyName.c_str());
        fseeko(log, 0, SEEK_END);  // reading moved the position; writing after a read needs a seek
        return false;
    }

    // The copy takes the log's times, which the listing sorts by and the date check compares.
    // All-zero times mean fstat failed, so they are left alone.
    if (times[1].tv_sec != 0 || times[1].tv_nsec != 0) {
        if (utimensat(AT_FDCWD, copyName.c_str(), times, 0) != 0) {
            std::string error = ErrorText();
            QZLOG_PLAIN(kLogLevelWarning, "Failed to restore timestamps on %s: %s", copyName.c_str(), error.c_str());
        }
    }

    TruncateFile(log, 0);
    return true;
}

// This runs during an opening under the rotation lock, before TryEnsureFile sets its own stream.
// It makes a temporary stream the logFile_ so RotateOpenLog and the size query can use it, writes
// anything pending into it, then closes it.
void FileLogHandler::RotateExistingLog() {
    if (!lockFile_) {
        return;
    }
    // Appending, so that text written after the rotation can never land on top of the old content
    // when the copy is not made.
    FILE* stream = OpenSharedFile(path_, "a+");
    if (stream == nullptr) {
        std::string error = ErrorText();
        QZLOG_PLAIN(kLogLevelError, "Failed to open log file %s (%s)", path_.c_str(), error.c_str());
        return;
    }
    logFile_.reset(stream);
    SetStream(stream);
    if (LockFile(stream, fileLockWait_)) {
        RotateOpenLog();
        UnlockFile(stream);
    } else {
        // The lock failure is reported with EDEADLK's text, as TryEnsureFile does.
        QZLOG_PLAIN(kLogLevelError, "Failed to open log file %s (%s)", path_.c_str(),
                    GetSystemErrorText(EDEADLK).c_str());
    }
    FlushPending();
    CloseLogFile();
}
