// Keeps the messages the process logger delivers while it lives (they are still delivered), at
// the verbosity given, and restores the logger's filter and verbosity afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Log.h"
#include "Logger.h"

namespace tessarytest {

class LogCapture {
public:
    explicit LogCapture(int verbosity = kLogLevelInfo) {
        previousVerbosity_ = GetLogger().SetVerbosity(verbosity);
        previousFilter_ = GetLogger().SetFilter([this](const LogRecord& record) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(record.message);
            return true;
        });
    }
    ~LogCapture() {
        GetLogger().SetFilter(previousFilter_);
        GetLogger().SetVerbosity(previousVerbosity_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // How many messages so far contain `part`.
    int Count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (const std::string& message : messages_) {
            count += message.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    LogFilter previousFilter_;
    int previousVerbosity_ = kLogLevelInfo;
};

}  // namespace tessarytest
