// The process-wide logger: verbosity, an optional record filter and the list of handlers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "LogHandler.h"
#include "LogRecord.h"

class FileLogHandler;

class Logger {
public:
    using HandlerList = std::vector<std::shared_ptr<LogHandler>>;

    // With `installDefaults`, starts with the two console handlers.
    explicit Logger(bool installDefaults = true);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Back to the constructed state: verbosity 3, no filter, every handler released; with
    // `installDefaults` the console handlers of targets 0 and 1 are added again.
    void Reset(bool installDefaults);

    // The most verbose level that call sites log. Read without the mutex.
    int GetVerbosity() const { return verbosity_.load(std::memory_order_relaxed); }
    // Returns the previous verbosity.
    int SetVerbosity(int verbosity) { return verbosity_.exchange(verbosity); }

    // Installs `filter` (an empty one delivers every record) and returns the previous one.
    LogFilter SetFilter(LogFilter filter);
    LogFilter GetFilter() const;

    // False for null and for a handler already in the list.
    bool AddHandler(std::shared_ptr<LogHandler> handler);
    // The first handler of `target` in list order, or null.
    std::shared_ptr<LogHandler> FindHandler(int target) const;
    // Unlinks the handler; false when it is not in the list. The handler lives on while anyone
    // else (a thread logging through a snapshot) still holds it.
    bool RemoveHandler(const LogHandler* handler);
    // The handler of `target`, made and added when missing; null when it is not a file handler.
    std::shared_ptr<FileLogHandler> GetFileHandler(int target = LogHandler::kTargetFile);
    // A snapshot of the list, so that handlers are written to without holding the mutex.
    HandlerList GetHandlers() const;

    // Delivers a record made by Log: filter, then each handler (plain-only handlers get plain
    // records only); a fatal record then closes every handler and aborts the process.
    void Deliver(const LogRecord& record);

private:
    [[noreturn]] void CloseHandlersAndAbort();

    mutable std::mutex mutex_;
    std::atomic<int> verbosity_{kLogLevelInfo};
    LogFilter filter_;
    HandlerList handlers_;
};

// The process logger, made with the console handlers on first use and destroyed at exit.
Logger& GetLogger();
