#include "StdioLogHandler.h"

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "LogHandlerFactory.h"

namespace {

// The start-up empty record that opens the log file: never shown on the console.
bool IsEmptyRecord(const LogRecord& record) {
    return record.message.empty() && record.line == 0 && (record.file == nullptr || record.file[0] == '\0');
}

}  // namespace

StdioLogHandler::StdioLogHandler(Logger* owner, int target) : BaseStdioLogHandler(owner, target) {
    if (target != kTargetStdout && target != kTargetStderr) {
        std::abort();
    }
    FILE* stream = target == kTargetStdout ? stdout : stderr;
    std::setvbuf(stream, nullptr, _IOLBF, 512);
    SetStream(stream);
    SetColor(isatty(fileno(stream)) != 0);
    ApplyLogColorEnvironment(*this);
}

std::string StdioLogHandler::FormatLine(const LogRecord& record) const {
    bool wantsProblems = GetTarget() == kTargetStderr;
    if (record.problem != wantsProblems || IsEmptyRecord(record)) {
        return std::string();
    }
    std::string line;
    if (!record.plain) {
        WriteColor(line, kColorHeader);
        if (record.tag != nullptr) {
            line += record.tag;
            line += ' ';
        }
        if (OwnerVerbosity() > kLogLevelInfo) {
            line += std::to_string(getpid());
            line += ' ';
        }
        line += LevelLetter(record.level);
        line += ' ';
        WriteLocation(line, record);
        WriteColor(line, kColorReset);
    }
    WriteColor(line, LevelColor(record.level));
    if (record.plain && record.level < kLogLevelInfo) {
        line += LevelName(record.level);
        line += ": ";
    }
    line += record.message;
    line += '\n';
    WriteColor(line, kColorReset);
    return line;
}

void StdioLogHandler::Write(const LogRecord& record) {
    FILE* stream = GetStream();
    if (stream == nullptr) {
        return;
    }
    std::string line = FormatLine(record);
    if (line.empty()) {
        return;
    }
    // One write per line, so that lines of different threads never interleave. A stream that
    // already had its buffer when it was made line-buffered can report a full count and a good
    // flush while the data is gone: its error flag is the reliable sign.
    std::clearerr(stream);
    size_t written = std::fwrite(line.data(), 1, line.size(), stream);
    if (written != line.size() || std::fflush(stream) != 0 || std::ferror(stream)) {
        SetStream(nullptr);
    }
}
