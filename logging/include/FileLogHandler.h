// The log-file handler: every record becomes one stamped line in a file that the server and the
// programs it launches share. Lines are batched per process and every batch is written under an
// operating-system lock on the whole file, so batches of different processes never mix.
// Consecutive identical records collapse into one line that counts the repeats. A file last
// written before today, or about to pass its maximum size, is copied to a dated name beside it and
// emptied in place (processes that have it open keep writing to the same file); rotation runs under
// a second lock on a small lock file next to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseStdioLogHandler.h"

// <configuration directory>logfile.txt
std::string GetDefaultLogFilePath();

class FileLogHandler : public BaseStdioLogHandler {
public:
    static constexpr bool kDefaultBuffering = true;
    static constexpr uint64_t kDefaultMaxSize = 134217728;

    // A file that belongs to this log: its modification time and full path.
    struct LogEntry {
        int64_t modificationTime;  // seconds since 1970
        std::string path;
    };

    // Logs to the default path; the file is opened by the first record.
    explicit FileLogHandler(Logger* owner);
    // Writes out everything buffered, a pending repeat summary included, and closes the file.
    ~FileLogHandler() override;

    // An empty record (empty message, line 0, no file) only opens the file.
    void Write(const LogRecord& record) override;

    // Closes the file (and the rotation lock file); text still buffered goes to the next file
    // opened. A bare name is taken relative to the working directory.
    void SetPath(const std::string& path);
    std::string GetPath() const;
    std::string GetDirectory() const;
    std::string GetStem() const;
    std::string GetExtension() const;
    std::string GetLockFilePath() const;

    // Switching writes the buffer out first.
    void SetBuffering(bool buffering);
    bool GetBuffering() const;

    // A file already past the new maximum is rotated at once.
    void SetMaxSize(uint64_t bytes);
    uint64_t GetMaxSize() const;

    // Writes out the buffer and a pending repeat summary, then closes the log file.
    void Close();

    // Waits and batch sizes; the defaults suit a shared log, tests shorten them.
    void SetFileLockWait(int64_t seconds);         // lock on the log file, default 1
    void SetLockFileWait(int64_t seconds);         // one try for the rotation lock, default 10
    void SetRotationLockDeadline(int64_t seconds); // all tries for the rotation lock, default 60
    void SetFlushInterval(uint64_t milliseconds);  // default 100
    void SetBufferLimit(uint64_t bytes);           // default 65536
    void SetRotationLimit(int names);              // dated names per day, default 100
    void SetRotationRetryDelay(std::chrono::milliseconds delay);  // after a failed rotation, default 60 s

    // The log and its dated copies in the log's directory, oldest first.
    std::vector<LogEntry> GetLogsAtLocation();

private:
    struct FileCloser {
        void operator()(FILE* stream) const { std::fclose(stream); }
    };
    using FilePtr = std::unique_ptr<FILE, FileCloser>;

    std::string WriteStamp(const LogRecord& record) const;
    std::string WriteRecordText(const LogRecord& record) const;
    void EnsureFile();
    bool TryEnsureFile();
    void FlushStream(const std::string& text);
    void FlushPending();
    uint64_t GetCurrentFileSize();
    void CloseLogFile();

    bool TryEnsureLogRotateLockFile();
    bool RunUnderLogRotateLockFile(const std::function<void()>& action);
    bool BelongsToLog(const std::string& name) const;
    std::vector<LogEntry> DoGetLogsAtLocation();
    bool GetMidnightTime(int64_t& seconds);
    std::vector<LogEntry> GetLogsBeforeToday();
    void CheckLogFileDate();
    void CheckLogFileSize(uint64_t pendingBytes);
    bool MakeUniqueDatedLogFile(std::string& name);
    void RotateOpenLog();
    // The copy and the emptying of RotateOpenLog; false when the log was left as it was.
    bool TryRotateOpenLog(FILE* log);
    bool IsRotationBackingOff() const;
    void RotateExistingLog();

    // Recursive: the rotation steps run both from the public operations and from inside Write.
    mutable std::recursive_mutex mutex_;
    std::string directory_;
    std::string stem_;
    std::string extension_;
    std::string path_;
    FilePtr logFile_;
    std::string buffer_;
    int64_t fileLockWait_ = 1;
    LogRecord previous_;
    uint64_t repeatCount_ = 0;
    std::string pendingSummary_;
    bool buffering_ = kDefaultBuffering;
    uint64_t bufferLimit_ = 65536;
    uint64_t flushInterval_ = 100;
    int64_t lastWriteTime_ = 0;
    FilePtr lockFile_;
    int64_t lockFileWait_ = 10;
    int64_t rotationLockDeadline_ = 60;
    uint64_t maxSize_ = kDefaultMaxSize;
    int rotationLimit_ = 100;
    std::chrono::milliseconds rotationRetryDelay_{60000};
    std::chrono::steady_clock::time_point lastRotationFailure_;  // unset while the last rotation worked
};
