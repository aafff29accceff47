#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "LogCollector.h"

namespace {

constexpr size_t kThreadBufferSize = 4096;

// Messages up to 4095 characters are formatted here without touching the heap.
thread_local char threadBuffer[kThreadBufferSize];

void FormatMessage(std::string& message, const char* format, va_list args) {
    va_list attempt;
    va_copy(attempt, args);
    int length = std::vsnprintf(threadBuffer, kThreadBufferSize, format, attempt);
    va_end(attempt);
    if (length < 0) {
        // A format the C library refuses: show the format itself rather than nothing.
        message = format;
        return;
    }
    if (static_cast<size_t>(length) < kThreadBufferSize) {
        message.assign(threadBuffer, static_cast<size_t>(length));
        return;
    }
    try {
        message.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        std::fputs("*** out of memory allocating log buffer", stderr);
        message = format;
        return;
    }
    va_copy(attempt, args);
    // The string's storage holds length + 1 bytes; the terminating zero lands on its own.
    int written = std::vsnprintf(&message[0], static_cast<size_t>(length) + 1, format, attempt);
    va_end(attempt);
    if (written < 0) {
        message = format;
    }
}

}  // namespace

void Log(bool plain, const char* tag, const char* file, int line, const char* function, int level,
         const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    LogRecord record;
    record.time = CurrentLogTime();
    record.tag = (tag != nullptr && *tag != '\0') ? tag : nullptr;
    record.file = file != nullptr ? file : "";
    record.line = line;
    record.function = function != nullptr ? function : "";
    record.level = level;
    record.plain = plain;
    record.problem = level <= kLogLevelWarning;

    va_list args;
    va_start(args, format);
    if (std::strcmp(format, "%s") == 0) {
        // Already formatted text (every LogStream): taken verbatim, percent signs and all.
        const char* text = va_arg(args, const char*);
        record.message = text != nullptr ? text : "(null)";
    } else {
        FormatMessage(record.message, format, args);
    }
    va_end(args);

    if (LogCollector::Collect(record)) {
        GetLogger().Deliver(record);
    }
}
