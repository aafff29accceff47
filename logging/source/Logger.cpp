/*
 * Holds the handler list, the filter and the verbosity that every record passes through. Deliver
 * copies the filter and the handler list under the mutex and writes outside it, so handlers can be
 * added or removed while other threads log. Removals move the last shared_ptr out of the list
 * before unlocking, so handler destructors (a file handler flushing) run without the lock. A fatal
 * record closes file handlers and aborts. GetLogger returns the process-wide instance, which
 * starts with console handlers installed.
 */
#include "Logger.h"

#include <algorithm>
#include <cstdlib>

#include "FileLogHandler.h"
#include "LogHandlerFactory.h"

Logger::Logger(bool installDefaults) { Reset(installDefaults); }

Logger::~Logger() { Reset(false); }

void Logger::Reset(bool installDefaults) {
    // Verbosity returns to info and the filter is cleared before the handlers are dropped.
    verbosity_.store(kLogLevelInfo);
    SetFilter(LogFilter());
    HandlerList taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping under the lock leaves the list empty at once; the old handlers die in `taken`,
        // unlocked.
        taken.swap(handlers_);
    }
    // Released outside the mutex: a file handler writes out its buffer while it is destroyed.
    taken.clear();
    // Defaults are one stdout and one stderr handler, each added only if that target has no
    // handler yet.
    if (installDefaults) {
        for (int target : {LogHandler::kTargetStdout, LogHandler::kTargetStderr}) {
            if (!FindHandler(target)) {
                AddHandler(CreateLogHandler(this, target));
            }
        }
    }
}

LogFilter Logger::SetFilter(LogFilter filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns the previous filter so a caller can restore it later.
    std::swap(filter, filter_);
    return filter;
}

LogFilter Logger::GetFilter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filter_;
}

bool Logger::AddHandler(std::shared_ptr<LogHandler> handler) {
    if (!handler) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The same handler object is refused a second time, so no handler writes a record twice.
    if (std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end()) {
        return false;
    }
    handlers_.push_back(std::move(handler));
    return true;
}

std::shared_ptr<LogHandler> Logger::FindHandler(int target) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns the first handler registered for the target, or null when there is none.
    for (const auto& handler : handlers_) {
        if (handler->GetTarget() == target) {
            return handler;
        }
    }
    return nullptr;
}

bool Logger::RemoveHandler(const LogHandler* handler) {
    if (handler == nullptr) {
        return false;
    }
    std::shared_ptr<LogHandler> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto isHandler = [handler](const std::shared_ptr<LogHandler>& entry) { return entry.get() == handler; };
        auto found = std::find_if(handlers_.begin(), handlers_.end(), isHandler);
        if (found == handlers_.end()) {
            return false;
        }
        removed = std::move(*found);
        handlers_.erase(found);
    }
    // `removed` may be the last reference: the handler is destroyed here, outside the mutex.
    return true;
}

std::shared_ptr<FileLogHandler> Logger::GetFileHandler(int target) {
    // Creates and registers the handler when the target has none; the cast gives null if the
    // handler found or made is not a FileLogHandler, or if creation failed.
    std::shared_ptr<LogHandler> handler = FindHandler(target);
    if (!handler) {
        handler = CreateLogHandler(this, target);
        AddHandler(handler);
    }
    return std::dynamic_pointer_cast<FileLogHandler>(handler);
}

Logger::HandlerList Logger::GetHandlers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handlers_;
}

void Logger::Deliver(const LogRecord& record) {
    // An empty filter passes every record.
    LogFilter filter = GetFilter();
    if (!filter || filter(record)) {
        for (const auto& handler : GetHandlers()) {
            // Plain records reach every handler; the others skip handlers marked plain-only.
            if (record.plain || !handler->IsPlainOnly()) {
                handler->Write(record);
            }
        }
    }
    // A fatal record aborts even when the filter kept it from the handlers.
    if (record.level == kLogLevelFatal) {
        CloseHandlersAndAbort();
    }
}

void Logger::CloseHandlersAndAbort() {
    // Iterates over a snapshot, so the removals below don't disturb the loop.
    for (const auto& handler : GetHandlers()) {
        RemoveHandler(handler.get());
        // Another thread may still hold the handler through its snapshot, so destroying our
        // reference need not close it: close the file explicitly to keep what it buffered.
        if (auto* file = dynamic_cast<FileLogHandler*>(handler.get())) {
            file->Close();
        }
    }
    std::abort();
}

Logger& GetLogger() {
    // Constructed on first use with default handlers; function-local statics are initialised once
    // even when several threads call this together.
    static Logger logger(true);
    return logger;
}
