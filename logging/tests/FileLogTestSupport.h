// Shared pieces of the file-handler and rotation tests.
#pragma once

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <sys/file.h>

#include "ExecutableUtils.h"
#include "FileLogHandler.h"
#include "Log.h"
#include "LoggingTestSupport.h"
#include "TestSupport.h"

namespace loggingtest {

// Call-site texts: records from one call site share these pointers.
inline const char* const kFile = "/src/app/Foo.cpp";
inline const char* const kOtherFile = "/src/app/Other.cpp";
inline const char* const kFunction = "Foo::Bar";

inline LogRecord MakeFileRecord(int level, const std::string& message, const char* file = kFile, int line = 10,
                                const char* function = kFunction) {
    LogRecord record;
    record.time = CurrentLogTime();
    record.level = level;
    record.problem = level <= kLogLevelWarning;
    record.file = file;
    record.line = line;
    record.function = function;
    record.message = message;
    return record;
}

// The start-up record that only opens the file.
inline LogRecord MakeEmptyRecord() {
    LogRecord record;
    return record;
}

// What follows the stamp ("HHMMSS.mmm <exe~thread> ") of a log line.
inline std::string LineBody(const std::string& line) {
    size_t end = line.find("> ");
    return end == std::string::npos ? line : line.substr(end + 2);
}

inline std::regex StampedLine(const std::string& body) {
    return std::regex("[0-9]{6}\\.[0-9]{3} <" + GetExecutableName() + "~[^>]+> " + body);
}

inline std::regex BannerLine() {
    return std::regex("\\*\\*\\* " + GetExecutableName() + " pid " + std::to_string(getpid()) +
                      " started logging at .+");
}

// An exclusive operating-system lock on a file through a stream of its own, as another process
// sharing the log would hold it.
class HeldFileLock {
public:
    explicit HeldFileLock(const std::string& path) : stream_(std::fopen(path.c_str(), "a")) {
        locked_ = stream_ != nullptr && flock(fileno(stream_), LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldFileLock() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
    }
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;
    bool IsLocked() const { return locked_; }

private:
    FILE* stream_;
    bool locked_ = false;
};

// A file handler on a path in a private directory, with its diagnostics recorded.
class FileLogFixture {
protected:
    std::shared_ptr<FileLogHandler> MakeHandler(const std::string& name) {
        auto handler = std::make_shared<FileLogHandler>(&GetLogger());
        handler->SetPath(dir_ / name);
        return handler;
    }
    RecordingLogHandler& Diagnostics() { return capture_.Recorder(); }

    testsupport::TempDir dir_;
    ProcessLogCapture capture_;
};

}  // namespace loggingtest
