// Collects the records the calling thread logs while a collector lives on it. A collector that
// passes them on leaves logging as it is and only keeps a copy; one that holds them back keeps
// them from the logger altogether. Code that retries an operation whose failure it has reported
// uses it to stay quiet while the failure stays the same, and to tell when it changed.
#pragma once

#include <string>
#include <vector>

#include "LogRecord.h"

class LogCollector {
public:
    struct Entry {
        int level;
        std::string message;
        bool operator==(const Entry& other) const { return level == other.level && message == other.message; }
        bool operator!=(const Entry& other) const { return !(*this == other); }
    };

    explicit LogCollector(bool passOn);
    ~LogCollector();
    LogCollector(const LogCollector&) = delete;
    LogCollector& operator=(const LogCollector&) = delete;

    const std::vector<Entry>& Entries() const { return entries_; }

    // For the log call: keeps `record` when a collector lives on this thread; false when the
    // record must not reach the logger.
    static bool Collect(const LogRecord& record);

private:
    LogCollector* outer_;
    bool passOn_;
    std::vector<Entry> entries_;
};
