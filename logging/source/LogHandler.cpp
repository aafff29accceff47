/*
 * Supplies the pieces that handlers assemble their lines from: ANSI colour sequences chosen by
 * level, a bracketed location prefix, a shortened function name and a timestamp. Times are counts
 * of 100-nanosecond ticks since the epoch, as CurrentLogTime produces them. Each writer appends to
 * a caller's string, so a handler can build a whole line piecewise and write it once.
 */
#include "LogHandler.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "Logger.h"
#include "PathUtils.h"

namespace {

// CurrentLogTime counts 100 ns ticks, hence 10^7 per second and 10^4 per millisecond.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMillisecond = 10000;

// Gives the SGR parameters that go between ESC[ and m; any other code, reset included, yields an
// empty list, and ESC[m resets attributes.
const char* ColorCodeText(int code) {
    switch (code) {
        case LogHandler::kColorStamp:
            return "2";
        case LogHandler::kColorHeader:
            return "35";
        case LogHandler::kColorVerbose:
            return "1;34";
        case LogHandler::kColorTrace:
            return "1;30";
        case LogHandler::kColorWarning:
            return "1;33";
        case LogHandler::kColorError:
            return "1;31";
        default:
            return "";
    }
}

// "<file base name, at most width characters>:<line>", or the line alone without a file.
std::string FileLineLocation(const LogRecord& record, size_t width) {
    // Without a file only the line number is shown; otherwise the base name is cut to width before
    // ":line" is added, so the result can exceed width.
    if (record.file == nullptr) {
        return std::to_string(record.line);
    }
    return GetBaseName(record.file).substr(0, width) + ":" + std::to_string(record.line);
}

}  // namespace

LogHandler::LogHandler(Logger* owner, int target) : owner_(owner), target_(target) {}

// Fatal, error and any unknown level fall to the default and are shown in red.
int LogHandler::LevelColor(int level) {
    switch (level) {
        case kLogLevelWarning:
            return kColorWarning;
        case kLogLevelInfo:
            return kColorReset;
        case kLogLevelVerbose:
            return kColorVerbose;
        case kLogLevelTrace:
            return kColorTrace;
        default:
            return kColorError;
    }
}

std::string LogHandler::ColorSequence(int code) { return std::string("\x1b[") + ColorCodeText(code) + "m"; }

void LogHandler::WriteColor(std::string& out, int code) const {
    // Adds nothing when colour is off for this handler, so callers can emit colour codes
    // unconditionally.
    if (GetColor()) {
        out += ColorSequence(code);
    }
}

// A handler without an owner follows the process-wide logger's verbosity.
int LogHandler::OwnerVerbosity() const { return (owner_ != nullptr ? *owner_ : GetLogger()).GetVerbosity(); }

void LogHandler::WriteLocation(std::string& out, const LogRecord& record) {
    // Fatal and error records (levels below warning) point at file and line; all others show a
    // short function or class name of at most 16 characters.
    if (record.level < kLogLevelWarning) {
        WriteFileLocation(out, record);
        return;
    }
    out += '[';
    out += ShortFunctionName(record, 16);
    out += "] ";
}

void LogHandler::WriteFileLocation(std::string& out, const LogRecord& record) {
    out += '[';
    if (record.file != nullptr) {
        out += GetBaseName(record.file) + ":" + std::to_string(record.line);
    } else {
        out += record.function != nullptr ? record.function : "???";
    }
    out += "] ";
}

// Worked cases: "ns::Widget::Draw" has separators at 10 and 2, so length is 10 - 2 - 2 = 6 and the
// result is "Widget"; "Widget::Draw" gives "Widget"; "::Draw" gives "Draw"; a plain "Draw" stays
// as it is.
std::string LogHandler::ShortFunctionName(const LogRecord& record, size_t width) {
    std::string name = record.function != nullptr ? record.function : "";
    // Names shorter than two characters cannot hold "::" and skip straight to the plain-name
    // checks.
    size_t last = name.size() >= 2 ? name.rfind("::") : std::string::npos;
    if (last != std::string::npos) {
        if (last == 0) {
            return name.substr(2, width);
        }
        size_t previous = name.rfind("::", last - 1);
        if (previous == std::string::npos) {
            return name.substr(0, std::min(last, width));
        }
        // The component between the last two separators: the class of a method.
        size_t length = last >= previous + 2 ? last - previous - 2 : width;
        // With overlapping separators such as ":::" previous + 2 passes last, and the length falls
        // back to width.
        return name.substr(previous + 2, std::min(length, width));
    }
    // These names say nothing about where the record comes from: show the file instead.
    if (name == "TestBody" || name.find("lambda") != std::string::npos ||
        name.find("operator") != std::string::npos) {
        return FileLineLocation(record, width);
    }
    return name.substr(0, width);
}

void LogHandler::WriteTime(std::string& out, int64_t time, bool longForm) {
    // Division truncates toward zero, so negative times are floored by hand to keep the remainder
    // in [0, 10^7): -1 tick becomes second -1 with remainder 9999999.
    int64_t seconds = time / kTicksPerSecond;
    int64_t remainder = time % kTicksPerSecond;
    if (remainder < 0) {
        remainder += kTicksPerSecond;
        --seconds;
    }
    std::time_t clock = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r fills a caller-owned struct, so concurrent handlers don't share static storage.
    localtime_r(&clock, &local);
    char text[128];
    if (longForm) {
        // strftime returns 0 when the text does not fit, and then nothing is appended.
        size_t length = std::strftime(text, sizeof(text), "%c", &local);
        out.append(text, length);
        return;
    }
    // Short form is HHMMSS.mmm: 14:03:07 with a remainder of 1234567 ticks gives "140307.123".
    size_t length = std::strftime(text, sizeof(text), "%H%M%S", &local);
    out.append(text, length);
    std::snprintf(text, sizeof(text), ".%03d", static_cast<int>(remainder / kTicksPerMillisecond));
    out += text;
}
