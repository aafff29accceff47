/*
 * Writes log records as stamped lines into a log file that several processes may share, collapsing
 * runs of identical records and optionally batching lines in memory. Write opens the file lazily
 * through EnsureFile and TryEnsureFile, formats the line, and then either passes it to FlushStream
 * or adds it to buffer_, which the size and time limits and FlushPending empty. FlushStream holds
 * the log file lock for each write and lets CheckLogFileSize rotate the file first. Members share
 * their state under the recursive mutex_, so locked members may call one another.
 */
#include "FileLogHandler.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "Directories.h"
#include "ExecutableUtils.h"
#include "FileLogReentryGuard.h"
#include "FileUtils.h"
#include "PathUtils.h"
#include "PlainLog.h"
#include "SystemInfo.h"
#include "ThreadName.h"


namespace {

// Ticks are 100 ns, so a 500 ms flush interval becomes 5,000,000 ticks in Write.
constexpr int64_t kTicksPerMillisecond = 10000;

bool IsEmptyRecord(const LogRecord& record) {
    return record.message.empty() && record.line == 0 && (record.file == nullptr || record.file[0] == '\0');
}

// Records from one call site carry the same text pointers, so comparing pointers is enough to tell
// call sites apart; the time and flags do not count.
bool IsRepeat(const LogRecord& record, const LogRecord& previous) {
    // The message is compared by content, so one call site logging new arguments starts a new run.
    return record.tag == previous.tag && record.file == previous.file && record.function == previous.function &&
           record.line == previous.line && record.level == previous.level && record.message == previous.message;
}

}  // namespace

std::string GetDefaultLogFilePath() { return GetConfigDirectory() + "logfile.txt"; }

// The file opens on the first Write. Starting lastWriteTime_ now keeps the first buffered record
// from being flushed at once.
FileLogHandler::FileLogHandler(Logger* owner) : BaseStdioLogHandler(owner, kTargetFile) {
    SetPath(GetDefaultLogFilePath());
    lastWriteTime_ = CurrentLogTime();
}

FileLogHandler::~FileLogHandler() { Close(); }

void FileLogHandler::Write(const LogRecord& record) {
    // A record this thread logs from inside the handler, such as an open or lock failure, reaches
    // the other handlers only.
    if (FileLogReentryGuard::IsActive()) {
        return;
    }
    FileLogReentryGuard guard;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // When opening fails, the record is lost; each later Write tries to open the file again.
    EnsureFile();
    if (!logFile_ || IsEmptyRecord(record)) {
        return;
    }
    std::string stamp = WriteStamp(record);
    std::string text = WriteRecordText(record);

    // Repeats are collapsed only while buffering. Each repeat rewrites the summary with its own
    // stamp and count: after A and then A twice more, A sits in buffer_ and "... (repeated 2
    // times)" is pending.
    if (buffering_ && IsRepeat(record, previous_)) {
        ++repeatCount_;
        pendingSummary_ = stamp + text + " (repeated " + std::to_string(repeatCount_) +
                          (repeatCount_ == 1 ? " time" : " times") + ")\n";
        return;
    }
    if (repeatCount_ > 0) {
        // Ends the run; this record is not remembered, so only the next one can start a new run.
        FlushPending();
    } else {
        // Only a record that arrives outside a run becomes the reference. A, A, B, B writes A, the
        // summary of A, then B twice in full, because the first B ended the run and was not kept.
        previous_ = record;
    }

    std::string line = stamp + text + "\n";
    if (!buffering_) {
        FlushStream(line);
        return;
    }
    buffer_ += line;
    int64_t now = CurrentLogTime();
    // The limits are checked only as records arrive. Lines buffered during a quiet spell stay in
    // memory until the next record, Close, SetPath or SetBuffering writes them.
    if (buffer_.size() >= bufferLimit_ ||
        now >= lastWriteTime_ + static_cast<int64_t>(flushInterval_) * kTicksPerMillisecond) {
        std::string batch;
        batch.swap(buffer_);
        FlushStream(batch);
    }
}

std::string FileLogHandler::WriteStamp(const LogRecord& record) const {
    std::string stamp;
    WriteColor(stamp, kColorStamp);
    WriteTime(stamp, record.time, false);
    stamp += " <" + GetExecutableName() + "~" + GetCurrentThreadName() + "> ";
    return stamp;
}

std::string FileLogHandler::WriteRecordText(const LogRecord& record) const {
    // Plain records get the full header too: in a shared file every line must say where it is from.
    std::string text;
    WriteColor(text, kColorHeader);
    if (record.tag != nullptr) {
        text += record.tag;
    }
    text += LevelLetter(record.level);
    text += ' ';
    WriteFileLocation(text, record);
    WriteColor(text, LevelColor(record.level));
    text += record.message;
    WriteColor(text, kColorReset);
    return text;
}

// The steps run in order. Pending lines go to the old file. The lock file is dropped, since its
// name depends on directory and stem. The file is closed and the rotation back-off cleared.
// Nothing is opened here; the next Write opens the new path.
void FileLogHandler::SetPath(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    {
        // Lines logged while the old path was in force belong to the old file; keeping them for
        // the next file would lose them if no further record ever opens it.
        FileLogReentryGuard guard;
        FlushPending();
    }
    lockFile_.reset();
    CloseLogFile();
    lastRotationFailure_ = std::chrono::steady_clock::time_point();
    directory_ = GetDirectoryName(path);
    std::string name = GetBaseName(path);
    // The last dot splits the name: "app.log.txt" gives stem "app.log" and extension ".txt", "app"
    // gives an empty extension, and ".log" gives an empty stem.
    size_t dot = name.rfind('.');
    stem_ = dot == std::string::npos ? name : name.substr(0, dot);
    extension_ = dot == std::string::npos ? std::string() : name.substr(dot);
    // A "./" or ".\" directory is left out here, but EnsureFile rebuilds path_ with the directory
    // in front before opening.
    path_ = (directory_ == "./" || directory_ == ".\\") ? stem_ + extension_ : directory_ + stem_ + extension_;
}

std::string FileLogHandler::GetPath() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return path_;
}

std::string FileLogHandler::GetDirectory() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return directory_;
}

// This may differ from what SetPath set, because EnsureFile switches stem_ to "logfile" when the
// file cannot be opened.
std::string FileLogHandler::GetStem() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stem_;
}

std::string FileLogHandler::GetExtension() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return extension_;
}

// Either way, the buffered lines are written first. A pending repeat summary stays, because Write
// ends a run even when buffering is off.
void FileLogHandler::SetBuffering(bool buffering) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (buffering == buffering_) {
        return;
    }
    FileLogReentryGuard guard;
    std::string batch;
    batch.swap(buffer_);
    if (!batch.empty()) {
        FlushStream(batch);
    }
    buffering_ = buffering;
}

bool FileLogHandler::GetBuffering() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return buffering_;
}

// The limit applies at once. With the log file locked, a size check with no pending bytes rotates
// a file already past the new limit. When the lock is not won, the check waits for the next flush.
void FileLogHandler::SetMaxSize(uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    maxSize_ = bytes;
    if (logFile_ && LockFile(logFile_.get(), lockFileWait_)) {
        FileLogReentryGuard guard;
        CheckLogFileSize(0);
        UnlockFile(logFile_.get());
    }
}

uint64_t FileLogHandler::GetMaxSize() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return maxSize_;
}

void FileLogHandler::SetFileLockWait(int64_t seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fileLockWait_ = seconds;
}

void FileLogHandler::SetLockFileWait(int64_t seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    lockFileWait_ = seconds;
}

void FileLogHandler::SetRotationLockDeadline(int64_t seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rotationLockDeadline_ = seconds;
}

void FileLogHandler::SetFlushInterval(uint64_t milliseconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    flushInterval_ = milliseconds;
}

void FileLogHandler::SetBufferLimit(uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bufferLimit_ = bytes;
}

void FileLogHandler::SetRotationLimit(int names) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rotationLimit_ = names;
}

void FileLogHandler::SetRotationRetryDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rotationRetryDelay_ = delay;
}

void FileLogHandler::Close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    FileLogReentryGuard guard;
    FlushPending();
    CloseLogFile();
}

void FileLogHandler::CloseLogFile() {
    SetStream(nullptr);
    logFile_.reset();
}

// path_ is rebuilt on every opening. For example, when "/data/app.txt" cannot be opened,
// "/data/logfile.txt" is tried; stem_ keeps "logfile", so later openings start there.
void FileLogHandler::EnsureFile() {
    if (logFile_) {
        return;
    }
    FileLogReentryGuard guard;
    path_ = directory_ + stem_ + extension_;
    if (TryEnsureFile()) {
        return;
    }
    int error = errno;
    QZLOG_PLAIN(kLogLevelError, "*** failed to open log stream: %s (%s)", path_.c_str(),
                GetSystemErrorText(error).c_str());
    if (directory_ == GetConfigDirectory() && stem_ == "logfile") {
        return;
    }
    stem_ = "logfile";
    path_ = directory_ + stem_ + extension_;
    if (TryEnsureFile()) {
        return;
    }
    error = errno;
    QZLOG_PLAIN(kLogLevelError, "failed to open fallback %s (%s)", path_.c_str(), GetSystemErrorText(error).c_str());
    path_.clear();
}

bool FileLogHandler::TryEnsureFile() {
    // The lock file and the date check come before the opening, so a log last written before today
    // is copied aside and emptied before this process appends to it. Without a lock file, the log
    // still opens, but rotation is off.
    if (TryEnsureLogRotateLockFile()) {
        CheckLogFileDate();
    }
    FILE* stream = OpenSharedFile(path_, "a+");
    if (stream == nullptr) {
        return false;
    }
    logFile_.reset(stream);
    SetStream(stream);
    if (!LockFile(stream, fileLockWait_)) {
        CloseLogFile();
        lockFile_.reset();
        errno = EDEADLK;
        return false;
    }
    // The size is measured before the banner: 0 means a new file, and only then is "Logging to"
    // announced.
    uint64_t size = GetCurrentFileSize();
    std::string banner = "*** " + GetExecutableName() + " pid " + std::to_string(getpid()) + " started logging at ";
    WriteTime(banner, CurrentLogTime(), true);
    banner += "\n";
    std::fwrite(banner.data(), 1, banner.size(), stream);
    std::fflush(stream);
    UnlockFile(stream);
    if (size == 0) {
        QZLOG_PLAIN(kLogLevelInfo, "Logging to %s", path_.c_str());
    }
    return true;
}

void FileLogHandler::FlushStream(const std::string& text) {
    FILE* stream = logFile_.get();
    if (stream == nullptr) {
        return;
    }
    FileLogReentryGuard guard;
    // With the lock held, rotation may come first. A 1,000,000-byte limit, a 999,000-byte file and
    // a 2,000-byte batch add up to 1,001,000, so the file is copied aside and emptied before the
    // batch lands.
    bool locked = LockFile(stream, fileLockWait_);
    if (locked) {
        CheckLogFileSize(text.size());
    } else {
        // Another process holds the log; if it is rotating, give it time to finish.
        if (lockFile_) {
            // Taking the rotation lock and releasing it at once waits out a rotation in progress.
            // If that wait fails, a notice is logged and a second wait of lockFileWait_ follows.
            if (LockFile(lockFile_.get(), fileLockWait_)) {
                UnlockFile(lockFile_.get());
            } else {
                QZLOG_PLAIN(kLogLevelError, "waiting for log rotation on %s", path_.c_str());
                if (LockFile(lockFile_.get(), lockFileWait_)) {
                    UnlockFile(lockFile_.get());
                }
            }
        }
        locked = LockFile(stream, fileLockWait_);
        if (!locked) {
            QZLOG_PLAIN(kLogLevelError, "log stream %s is stuck, writing anyway", path_.c_str());
        }
    }
    // The batch is written even when the lock was not won, so a stuck lock never holds lines back.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    if (locked) {
        UnlockFile(stream);
    }
    lastWriteTime_ = CurrentLogTime();
}

void FileLogHandler::FlushPending() {
    if (!logFile_) {
        return;
    }
    std::string batch;
    batch.swap(buffer_);
    if (repeatCount_ > 0) {
        repeatCount_ = 0;
        // Log never makes a record with a null file, so this default record matches no later
        // record.
        previous_ = LogRecord();
        batch += pendingSummary_;
        pendingSummary_.clear();
    }
    if (!batch.empty()) {
        FlushStream(batch);
    }
}

uint64_t FileLogHandler::GetCurrentFileSize() {
    FILE* stream = logFile_.get();
    if (stream == nullptr) {
        return 0;
    }
    off_t position = ftello(stream);
    fseeko(stream, 0, SEEK_END);
    off_t end = ftello(stream);
    fseeko(stream, position < 0 ? 0 : position, SEEK_SET);
    if (end < 0) {
        return 0;
    }
    struct stat status;
    // fstat's size is preferred. The seek end serves only when fstat fails, and a failed seek
    // gives 0.
    if (fstat(fileno(stream), &status) != 0) {
        int error = errno;
        QZLOG_PLAIN(kLogLevelError, "Failed to query log file %s size: %s", path_.c_str(),
                    GetSystemErrorText(error).c_str());
        return static_cast<uint64_t>(end);
    }
    return static_cast<uint64_t>(status.st_size);
}
