// The interface of every log sink, and the pieces of a log line that the console and the file
// handlers share: letters, locations, short function names, time stamps and colour codes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "LogRecord.h"

class Logger;

class LogHandler {
public:
    // Where a handler writes.
    static constexpr int kTargetStdout = 0;
    static constexpr int kTargetStderr = 1;
    static constexpr int kTargetFile = 2;

    // Colour codes; see ColorSequence for the escape sequences they stand for.
    static constexpr int kColorReset = 0;
    static constexpr int kColorStamp = 2;
    static constexpr int kColorHeader = 3;
    static constexpr int kColorVerbose = 4;
    static constexpr int kColorTrace = 5;
    static constexpr int kColorWarning = 6;
    static constexpr int kColorError = 7;

    LogHandler(Logger* owner, int target);
    virtual ~LogHandler() = default;
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

    // May run on several threads at once: each handler guards its own state.
    virtual void Write(const LogRecord& record) = 0;

    Logger* GetOwner() const { return owner_; }
    int GetTarget() const { return target_; }

    // The flags are read by logging threads while the options change them, hence atomic.
    bool GetColor() const { return color_.load(std::memory_order_relaxed); }
    void SetColor(bool color) { color_.store(color, std::memory_order_relaxed); }
    // While set, the logger gives this handler plain records only.
    bool IsPlainOnly() const { return plainOnly_.load(std::memory_order_relaxed); }
    void SetPlainOnly(bool plainOnly) { plainOnly_.store(plainOnly, std::memory_order_relaxed); }

    static int LevelColor(int level);
    static const char* LevelLetter(int level) { return LogLevelLetter(level); }
    static const char* LevelName(int level) { return LogLevelName(level); }
    // The escape sequence of a colour code: ESC '[' code-text 'm'.
    static std::string ColorSequence(int code);

    // "[file:line] " for fatal and error records, "[ShortClass] " for the others.
    static void WriteLocation(std::string& out, const LogRecord& record);
    // "[file:line] ", or "[function] " (or "[???] ") when the record has no file.
    static void WriteFileLocation(std::string& out, const LogRecord& record);
    // The class part of the record's function name, or a file location where the name says
    // nothing (a lambda, an operator, a test body), at most `width` characters.
    static std::string ShortFunctionName(const LogRecord& record, size_t width);
    // Short form: local "HHMMSS.mmm" of `time` (LogRecord ticks). Long form: the C library's "%c"
    // text of that local time.
    static void WriteTime(std::string& out, int64_t time, bool longForm);

protected:
    // Appends the escape sequence of `code`; nothing while colour is off.
    void WriteColor(std::string& out, int code) const;
    // The verbosity of the owning logger (the process logger when there is none).
    int OwnerVerbosity() const;

private:
    Logger* owner_;
    int target_;
    std::atomic<bool> color_{false};
    std::atomic<bool> plainOnly_{false};
};
