// Placeholder process logger: replaced by the full logger with its handlers.
#pragma once

#include <atomic>
#include <string>

class Logger {
public:
    int GetVerbosity() const { return verbosity_.load(std::memory_order_relaxed); }
    int SetVerbosity(int verbosity) { return verbosity_.exchange(verbosity); }

private:
    std::atomic<int> verbosity_{3};
};

Logger& GetLogger();
