/*
 * Builds the handler that matches a target number and applies the QZLOG_COLOR environment switch
 * to a handler.
 */
#include "LogHandlerFactory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileLogHandler.h"
#include "StdioLogHandler.h"

// An unknown target is reported on stderr and yields null, which AddHandler refuses.
std::shared_ptr<LogHandler> CreateLogHandler(Logger* owner, int target) {
    switch (target) {
        case LogHandler::kTargetStdout:
        case LogHandler::kTargetStderr:
            // Terminals understand the escape-sequence colours, so one console handler serves all.
            return std::make_shared<StdioLogHandler>(owner, target);
        case LogHandler::kTargetFile:
            return std::make_shared<FileLogHandler>(owner);
        default:
            std::fprintf(stderr, "Unknown log target %d\n", target);
            std::fflush(stderr);
            return nullptr;
    }
}

// Returns false and leaves colour untouched when QZLOG_COLOR is unset; exactly "0", "off", "no" or
// "false" (case-sensitive) turn colour off, and any other value, even an empty one, turns it on.
bool ApplyLogColorEnvironment(LogHandler& handler) {
    const char* value = std::getenv("QZLOG_COLOR");
    if (value == nullptr) {
        return false;
    }
    bool off = std::strcmp(value, "0") == 0 || std::strcmp(value, "off") == 0 || std::strcmp(value, "no") == 0 ||
               std::strcmp(value, "false") == 0;
    handler.SetColor(!off);
    return true;
}
