// Records what the process logger is given while it lives, so tests can look for the system's
// own log texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogHandler.h"
#include "Logger.h"

class LogCapture {
public:
    struct Entry {
        int level;
        std::string function;
        std::string message;
    };

    // Captures records up to `verbosity` (the logger's verbosity is raised to it meanwhile).
    explicit LogCapture(int verbosity = 3)
        : sink(std::make_shared<Sink>(&GetLogger())),
          previousVerbosity(GetLogger().SetVerbosity(verbosity)) {
        GetLogger().AddHandler(sink);
    }
    ~LogCapture() {
        GetLogger().RemoveHandler(sink.get());
        GetLogger().SetVerbosity(previousVerbosity);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> lock(sink->mutex);
        return sink->entries;
    }
    // How many records hold `text` in their message.
    int Count(const std::string& text) const {
        int count = 0;
        for (const Entry& entry : Entries()) {
            count += entry.message.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    // The first record holding `text`, or an entry with level -1.
    Entry Find(const std::string& text) const {
        for (const Entry& entry : Entries()) {
            if (entry.message.find(text) != std::string::npos) {
                return entry;
            }
        }
        return Entry{-1, "", ""};
    }
    int CountAtLevel(int level) const {
        int count = 0;
        for (const Entry& entry : Entries()) {
            count += entry.level == level ? 1 : 0;
        }
        return count;
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const Entry& entry : Entries()) {
            messages.push_back(entry.message);
        }
        return messages;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->entries.clear();
    }

private:
    struct Sink : LogHandler {
        explicit Sink(Logger* owner) : LogHandler(owner, 77) {}
        void Write(const LogRecord& record) override {
            std::lock_guard<std::mutex> lock(mutex);
            entries.push_back(Entry{record.level, record.function ? record.function : "", record.message});
        }
        mutable std::mutex mutex;
        std::vector<Entry> entries;
    };

    std::shared_ptr<Sink> sink;
    int previousVerbosity;
};
