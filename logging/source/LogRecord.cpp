/*
 * Names levels for display and stamps records with wall-clock time as 100-nanosecond ticks since
 * the system clock's epoch.
 */
#include "LogRecord.h"

#include <chrono>

namespace {

// Both tables are indexed directly by level value, so their order has to follow the level
// constants from fatal to trace.
const char* const kLevelNames[] = {"FATAL", "error", "warning", "info", "verbose", "trace"};
const char* const kLevelLetters[] = {"F", "E", "W", "I", "V", "T"};

bool IsKnownLevel(int level) { return level >= kLogLevelFatal && level <= kLogLevelTrace; }

}  // namespace

const char* LogLevelName(int level) { return IsKnownLevel(level) ? kLevelNames[level] : "???"; }

const char* LogLevelLetter(int level) { return IsKnownLevel(level) ? kLevelLetters[level] : "?"; }

int64_t CurrentLogTime() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    // Whole ticks are kept by truncating toward zero; WriteTime splits them back into seconds and
    // milliseconds.
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}
