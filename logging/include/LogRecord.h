// One log record as handed to every sink, and the log levels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Lower is more severe. Records of level 2 or less are problems and go to standard error.
constexpr int kLogLevelFatal = 0;
constexpr int kLogLevelError = 1;
constexpr int kLogLevelWarning = 2;
constexpr int kLogLevelInfo = 3;
constexpr int kLogLevelVerbose = 4;
constexpr int kLogLevelTrace = 5;

// Built on the stack by Log and passed by const reference: it is only valid during that call, so a
// handler copies whatever it keeps. The text pointers refer to the caller's storage (in practice
// string literals and per-call-site names), which is why records compare them as pointers.
struct LogRecord {
    // 100-nanosecond ticks since 1970-01-01 00:00:00 UTC, taken when Log was entered.
    int64_t time = 0;
    // Null when the caller passed a null or empty tag.
    const char* tag = nullptr;
    // Never null for records made by Log (the empty text instead).
    const char* file = nullptr;
    int line = 0;
    // Never null for records made by Log (the empty text instead).
    const char* function = nullptr;
    int level = 0;
    // The logging library's own diagnostics: shown without the console header.
    bool plain = false;
    // level <= 2: selects standard error instead of standard output.
    bool problem = false;
    std::string message;
};

// Decides whether a record is delivered to the handlers.
using LogFilter = std::function<bool(const LogRecord&)>;

// "FATAL", "error", "warning", "info", "verbose", "trace"; "???" for any other level.
const char* LogLevelName(int level);

// "F", "E", "W", "I", "V", "T"; "?" for any other level.
const char* LogLevelLetter(int level);

// The current wall-clock time in the unit and epoch of LogRecord::time.
int64_t CurrentLogTime();
