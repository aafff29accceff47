// Helpers for the logging tests: a handler that records what it is given, environment variables
// set for one scope, and file reading.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "LogHandler.h"
#include "Logger.h"

namespace loggingtest {

// Keeps a copy of every record (the record itself is only valid during the call).
class RecordingLogHandler : public LogHandler {
public:
    struct Entry {
        int level;
        bool plain;
        bool problem;
        std::string tag;  // "(null)" for a null tag
        std::string file;
        std::string function;
        int line;
        std::string message;
    };

    explicit RecordingLogHandler(Logger* owner = nullptr, int target = 9) : LogHandler(owner, target) {}

    void Write(const LogRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(Entry{record.level, record.plain, record.problem, record.tag ? record.tag : "(null)",
                                 record.file ? record.file : "(null)", record.function ? record.function : "(null)",
                                 record.line, record.message});
    }

    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const Entry& entry : Entries()) {
            messages.push_back(entry.message);
        }
        return messages;
    }

    bool HasMessage(const std::string& message) const {
        for (const Entry& entry : Entries()) {
            if (entry.message == message) {
                return true;
            }
        }
        return false;
    }

    size_t Count(const std::string& message) const {
        size_t count = 0;
        for (const Entry& entry : Entries()) {
            count += entry.message == message ? 1 : 0;
        }
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The process logger without console output, recording every record, for the length of a test.
class ProcessLogCapture {
public:
    ProcessLogCapture() : recorder_(std::make_shared<RecordingLogHandler>(&GetLogger())) {
        GetLogger().Reset(false);
        GetLogger().AddHandler(recorder_);
    }
    ~ProcessLogCapture() { GetLogger().Reset(true); }
    ProcessLogCapture(const ProcessLogCapture&) = delete;
    ProcessLogCapture& operator=(const ProcessLogCapture&) = delete;

    RecordingLogHandler& Recorder() { return *recorder_; }

private:
    std::shared_ptr<RecordingLogHandler> recorder_;
};

// Sets (or, with a null value, unsets) an environment variable until the end of the scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        hadValue_ = old != nullptr;
        if (old != nullptr) {
            oldValue_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (hadValue_) {
            setenv(name_.c_str(), oldValue_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace loggingtest
