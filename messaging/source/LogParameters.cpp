#include "LogParameters.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AMessageContext.h"
#include "FileLogHandler.h"
#include "Log.h"
#include "LogHandlerFactory.h"
#include "LoggingOptions.h"
#include "MessageUtils.h"
#include "PathUtils.h"
#include "StringUtils.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

// While it lives, every record goes to a private standard-error handler only, marked as a
// problem so that it shows whatever its level: the log file being opened must not receive the
// messages about opening it.
class StartupLogGuard {
public:
    explicit StartupLogGuard(Logger& logger)
        : logger(logger), console(CreateLogHandler(&logger, LogHandler::kTargetStderr)) {
        std::weak_ptr<LogHandler> weakConsole = console;
        Logger* owner = &logger;
        previousFilter = logger.SetFilter([owner, weakConsole](const LogRecord& record) {
            std::shared_ptr<LogHandler> handler = weakConsole.lock();
            if (!handler) {
                return true;
            }
            // Out of the way while writing, so that what the handler logs does not come back.
            LogFilter self = owner->SetFilter(LogFilter());
            LogRecord copy = record;
            copy.problem = true;
            handler->Write(copy);
            owner->SetFilter(self);
            return false;
        });
    }

    ~StartupLogGuard() {
        logger.SetFilter(previousFilter);
        console.reset();
    }

    StartupLogGuard(const StartupLogGuard&) = delete;
    StartupLogGuard& operator=(const StartupLogGuard&) = delete;

private:
    Logger& logger;
    std::shared_ptr<LogHandler> console;
    LogFilter previousFilter;
};

// Collects the messages of error and fatal records while it lives; every record is still
// delivered. Records logged by other threads meanwhile are collected too; the state is shared
// with the filter, since a thread may still be inside a copy of it when the collector ends.
class ErrorCollector {
public:
    explicit ErrorCollector(Logger& logger) : logger(logger), state(std::make_shared<State>()) {
        std::shared_ptr<State> shared = state;
        previousFilter = logger.SetFilter([shared](const LogRecord& record) {
            if (record.level <= kLogLevelError) {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (!shared->text.empty()) {
                    shared->text.push_back('\n');
                }
                shared->text.append(record.message);
            }
            return true;
        });
    }

    ~ErrorCollector() { logger.SetFilter(previousFilter); }

    ErrorCollector(const ErrorCollector&) = delete;
    ErrorCollector& operator=(const ErrorCollector&) = delete;

    std::string GetText() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->text;
    }

private:
    struct State {
        std::mutex mutex;
        std::string text;
    };

    Logger& logger;
    std::shared_ptr<State> state;
    LogFilter previousFilter;
};

// The directory where log files named over the wire go: that of the present log file, or the
// default one.
std::string GetLogDirectory(Logger& logger) {
    auto handler = std::dynamic_pointer_cast<FileLogHandler>(logger.FindHandler(LogHandler::kTargetFile));
    std::string path = handler ? handler->GetPath() : GetDefaultLogFilePath();
    return GetDirectoryName(GetAbsolutePath(path));
}

// Whether the long option `word` ("--name" or "--name=value") stands for `wanted`, the way the
// option scanner matches names: exactly, or by a prefix of exactly one option.
bool IsLongOption(const std::string& word, const char* wanted) {
    std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos
                                                                          : word.find('=') - 2);
    if (name.empty()) {
        return false;
    }
    const char* match = nullptr;
    int prefixMatches = 0;
    for (const struct option& candidate : GetLoggingLongOptions()) {
        if (name == candidate.name) {
            return std::strcmp(candidate.name, wanted) == 0;
        }
        if (std::strncmp(candidate.name, name.c_str(), name.size()) == 0) {
            match = candidate.name;
            ++prefixMatches;
        }
    }
    return prefixMatches == 1 && std::strcmp(match, wanted) == 0;
}

// The longest option word taken over the wire: a whole path.
const size_t kMaxParameterLength = 4096;

// Why `name`, a log file named over the wire, may not be used; empty when it may. The file must
// lie in the log directory: a plain name, neither empty nor hidden (a client must not pick a
// name such as ".profile" that shells and tools read from a home directory).
std::string WhyNotALogFileName(const std::string& name) {
    if (name.empty()) {
        return "log file name is empty";
    }
    if (name[0] == '.') {
        return "log file name must not start with '.': " + LogSafeText(name);
    }
    if (name.find('\\') != std::string::npos) {
        return "log file must be a plain file name: " + LogSafeText(name);
    }
    return std::string();
}

// Confines a log file named in the words to the log directory: a plain file name is placed
// there, a path must already lead there. Words the scanner takes as option arguments are left
// alone; every other word that does not start with '-' could be taken as a log path, so each
// is treated as one (words that are not taken are ignored by the scanner anyway), and so is an
// empty word, which the scanner would take as an empty path.
bool ConfineLogPaths(std::vector<std::string>& words, const std::string& logDirectory,
                     std::string& problem) {
    // No option word holds a control character or runs to thousands of bytes; the complaints
    // about a bad word repeat it, and a line feed in a log line could pass for a line of its own.
    for (const std::string& word : words) {
        if (word.size() > kMaxParameterLength) {
            problem = "log parameter too long (" + std::to_string(word.size()) + " bytes): " + LogSafeText(word, 64);
            return false;
        }
        for (unsigned char c : word) {
            if (c < 0x20 || c == 0x7f) {
                problem = "log parameter holds a control character: " + LogSafeText(word);
                return false;
            }
        }
    }
    auto confine = [&](std::string& path) {
        if (path.find('/') == std::string::npos) {
            problem = WhyNotALogFileName(path);
            if (!problem.empty()) {
                return false;
            }
            path = logDirectory + path;
            return true;
        }
        std::string absolute = GetAbsolutePath(path);
        std::string name = GetBaseName(absolute);
        if (GetDirectoryName(absolute) != logDirectory) {
            problem = "log file must be a plain file name in " + logDirectory + ": " + LogSafeText(path);
            return false;
        }
        problem = WhyNotALogFileName(name);
        if (!problem.empty()) {
            return false;
        }
        path = absolute;
        return true;
    };

    for (size_t i = 0; i < words.size(); ++i) {
        std::string& word = words[i];
        if (word == "--") {
            break;  // the scanner reads no option after it, so no path either
        }
        if (word.compare(0, 2, "--") == 0) {
            size_t equals = word.find('=');
            if (equals != std::string::npos) {
                if (IsLongOption(word, "logfile")) {
                    // "--logfile=" names a file as surely as "--logfile=x" does: the empty name
                    // would make the working directory the log directory.
                    std::string value = word.substr(equals + 1);
                    if (!confine(value)) {
                        return false;
                    }
                    word = word.substr(0, equals + 1) + value;
                }
            } else if (IsLongOption(word, "verbosity") || IsLongOption(word, "logfile-maxsize")) {
                ++i;  // the option's argument
            }
            continue;
        }
        if (word.size() > 1 && word[0] == '-') {
            // A cluster of short options: -V takes the rest of the word, or the next word.
            size_t v = word.find('V', 1);
            if (v != std::string::npos && v + 1 == word.size()) {
                ++i;
            }
            continue;
        }
        if (word != "-" && !confine(word)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void SetUpFileLogging() {
    Logger& logger = GetLogger();
    StartupLogGuard guard(logger);

    std::shared_ptr<LogHandler> handler = logger.FindHandler(LogHandler::kTargetFile);
    if (const char* testDirectory = std::getenv("TSY_TEST_DIR")) {
        if (!handler) {
            handler = logger.GetFileHandler(LogHandler::kTargetFile);
        }
        auto file = std::dynamic_pointer_cast<FileLogHandler>(handler);
        if (file && file->GetPath() == GetDefaultLogFilePath()) {
            file->SetPath(std::string(testDirectory) + "/TSYTests.log");
        }
    }
    if (!handler) {
        handler = logger.GetFileHandler(LogHandler::kTargetFile);
    }
    auto file = std::dynamic_pointer_cast<FileLogHandler>(handler);
    if (!file) {
        return;
    }
    // An empty record only opens the file (rotation checks and banner); it does not pass
    // through Log, so its level 0 ends nothing.
    LogRecord empty;
    file->Write(empty);
}

bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, const AMessage* message) {
    qz::tsy::GetLogParameters request;
    if (pipe != nullptr && pipe->GetContext() != nullptr) {
        pipe->GetContext()->DecodeMessage(message, request);
    }
    Logger& logger = GetLogger();
    qz::tsy::GetLogParameters::Reply reply;
    for (const std::string& word : GetLoggingArguments(logger)) {
        reply.add_parameters(word);
    }
    for (const std::shared_ptr<LogHandler>& handler : logger.GetHandlers()) {
        if (handler->GetTarget() != LogHandler::kTargetFile) {
            continue;
        }
        if (auto file = std::dynamic_pointer_cast<FileLogHandler>(handler)) {
            reply.add_parameters("--logfile");
            reply.add_parameters(file->GetPath());
        }
    }
    return MessageUtils::Send(pipe, reply, kWaitForever, nullptr);
}

bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, const AMessage* message) {
    qz::tsy::SetLogParameters request;
    AMessageContext* context = pipe == nullptr ? nullptr : pipe->GetContext();
    if (context == nullptr || !context->DecodeMessage(message, request)) {
        return MessageUtils::SendErrorAndLog<qz::tsy::Error>(
            pipe, "invalid " + request.GetTypeName() + " request");
    }
    Logger& logger = GetLogger();
    std::vector<std::string> words(request.parameters().begin(), request.parameters().end());
    std::string problem;
    const std::string logDirectory = GetLogDirectory(logger);
    if (!ConfineLogPaths(words, logDirectory, problem)) {
        return MessageUtils::SendErrorAndLog<qz::tsy::Error>(pipe, problem);
    }

    // The scanner permutes the pointers of the vector, not the texts.
    std::string programName = "dummy_executable_name";
    std::vector<char*> argv;
    argv.push_back(&programName[0]);
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);

    bool parsed;
    std::string complaints;
    {
        ErrorCollector collector(logger);
        parsed = ParseLoggingOptions(static_cast<int>(argv.size() - 1), argv.data());
        complaints = collector.GetText();
    }
    // A file handler made afresh by these words ("-V-f -Vf") starts on the default path; the log
    // stays in the log directory all the same.
    if (auto file = std::dynamic_pointer_cast<FileLogHandler>(logger.FindHandler(LogHandler::kTargetFile))) {
        std::string path = file->GetPath();
        if (GetDirectoryName(GetAbsolutePath(path)) != logDirectory) {
            file->SetPath(logDirectory + GetBaseName(path));
        }
    }
    if (parsed) {
        return MessageUtils::Send(pipe, qz::tsy::SetLogParameters::Reply(), kWaitForever, nullptr);
    }
    if (complaints.empty()) {
        complaints = "failed to parse arguments";
    }
    return MessageUtils::SendErrorAndLog<qz::tsy::Error>(pipe, complaints);
}
