/*
 * Turns a logger's settings back into command-line words that the logging options would parse into
 * the same state, naming only what differs from the defaults. Letters collect in one pending -V
 * word; anything that must stand as a separate word (a log path, --logfile-maxsize) first flushes
 * the pending word so that the order is kept.
 */
#include <string>
#include <vector>

#include "FileLogHandler.h"
#include "Logger.h"
#include "LoggingOptions.h"
#include "PathUtils.h"

std::vector<std::string> GetLoggingArguments(const Logger& logger) {
    std::vector<std::string> words;
    std::string vText;
    // Ends the pending -V word, if any, so the next word stands on its own.
    auto flush = [&] {
        if (!vText.empty()) {
            words.push_back("-V" + vText);
            vText.clear();
        }
    };

    // A non-default level comes first, as in "-V4".
    if (logger.GetVerbosity() != kLogLevelInfo) {
        vText += std::to_string(logger.GetVerbosity());
    }

    std::shared_ptr<LogHandler> out = logger.FindHandler(LogHandler::kTargetStdout);
    std::shared_ptr<LogHandler> err = logger.FindHandler(LogHandler::kTargetStderr);
    // With no console handler at all, "-c" turns the console off (giving, say, "-V4-c"); with only
    // one of the two, nothing is said about the console.
    if (!out && !err) {
        vText += "-c";
    } else if (out && err) {
        // The defaults depend on this process's streams and environment: ask a fresh logger.
        Logger fresh(true);
        std::shared_ptr<LogHandler> freshOut = fresh.FindHandler(LogHandler::kTargetStdout);
        std::shared_ptr<LogHandler> freshErr = fresh.FindHandler(LogHandler::kTargetStderr);
        bool freshColor = (freshOut && freshOut->GetColor()) || (freshErr && freshErr->GetColor());
        bool color = out->GetColor() || err->GetColor();
        // Colour counts as on if either stream has it, and is only written when it differs from
        // what a fresh logger picks here.
        if (color != freshColor) {
            vText += color ? "C" : "-C";
        }
    }

    // The "f" starts a new -V word because the path, if any, must be the very next word, which is
    // where ApplyLetter looks for it.
    auto file = std::dynamic_pointer_cast<FileLogHandler>(logger.FindHandler(LogHandler::kTargetFile));
    if (file) {
        flush();
        vText += "f";
        std::string path = file->GetPath();
        if (path != GetDefaultLogFilePath()) {
            flush();
            words.push_back(GetAbsolutePath(path));
        }
        if (file->GetColor()) {
            vText += "F";
        }
        // Buffering and the size limit are written only when they differ from the handler's
        // defaults.
        if (file->GetBuffering() != FileLogHandler::kDefaultBuffering) {
            vText += file->GetBuffering() ? "b" : "-b";
        }
        if (file->GetMaxSize() != FileLogHandler::kDefaultMaxSize) {
            flush();
            words.push_back("--logfile-maxsize");
            words.push_back(std::to_string(file->GetMaxSize()));
        }
    }
    flush();
    return words;
}
