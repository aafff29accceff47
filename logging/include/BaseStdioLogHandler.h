// A handler that writes to a C stream.
#pragma once

#include <atomic>
#include <cstdio>

#include "LogHandler.h"

class BaseStdioLogHandler : public LogHandler {
public:
    BaseStdioLogHandler(Logger* owner, int target) : LogHandler(owner, target) {}

    // Null while there is nowhere to write. Not owned by this class.
    FILE* GetStream() const { return stream_.load(std::memory_order_acquire); }

protected:
    void SetStream(FILE* stream) { stream_.store(stream, std::memory_order_release); }

private:
    std::atomic<FILE*> stream_{nullptr};
};
