/*
 * Parses the -V short option and the long logging options with getopt_long and applies them to a
 * logger. Each option arrives as a code; HandleLoggingOption maps long options onto the same
 * letters that -V uses, so both forms go through ApplyLetter. A -V argument is read left to right:
 * '+' and '-' decide whether the letters after them enable or disable, and anything else must be a
 * level number or name. Options that take a following word read and advance getopt's global
 * optind, so they must be handled while getopt is mid-scan. Mistakes are logged as plain records
 * and stop the parse.
 */
#include "LoggingOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "FileLogHandler.h"
#include "Log.h"
#include "LogHandlerFactory.h"

// Complaints about options are plain records: they show whatever the verbosity.
#define QZLOG_OPTION_COMPLAINT(level)                                                                         \
    LogStream(true, "", __FILE__, __LINE__, qzlog::QualifiedFunctionName(__PRETTY_FUNCTION__).c_str(), level) \
        .Stream()

// The colon makes getopt require an argument for -V, either attached (-Vinfo) or as the next word.
const char kLoggingShortOptions[] = "V:";

namespace {

// Lower-case level names matched by prefix against -V text, indexed by level value.
const char* const kLevelNames[] = {"fatal", "error", "warning", "info", "verbose", "trace"};

const char kHelpText[] =
    "Verbosity/logging help:\n"
    "\n"
    "Virtual device projects can generate developer log messages.\n"
    "The -V or --verbosity option controls this.  The primary function\n"
    "is to set the global logging level and control where output goes.\n"
    "\n"
    "In the short form, -V is followed by a log level (number or name) or\n"
    "optional '+' or '-' to enable or disable the following options, denoted\n"
    "by letter.  The default state is 'enable'.  Enablement/disablement state\n"
    "sticks until the next -V option.\n"
    "\n"
    "      -V<level> | --verbosity <level>\n"
    "                          - sets maximum message level reported:\n"
    "                            (0|fatal, 1|error, 2|warning, 3|info, 4|verbose,\n"
    "                             5|trace)\n"
    "\n"
    "      -V-c | --no-console - disable logging to console\n"
    "      -V[+]c | --console  - enable logging to console\n"
    "      -V-C | --no-console-color\n"
    "                          - disable color on console\n"
    "      -V[+]C | --console-color\n"
    "                          - enable color on console\n"
    "      -V-f                - disable logging to file\n"
    "      -V[+]f | --logfile [FILE]\n"
    "                          - enable logging to file\n"
    "      -V-F | --no-logfile-color\n"
    "                          - disable color in file\n"
    "      -V[+]F | --logfile-color\n"
    "                          - enable color in file\n"
    "      -V-b | --no-logfile-buffer\n"
    "                          - disable per-process buffering in logfiles\n"
    "      -V[+]b | --logfile-buffer\n"
    "                          - enable buffering in logfile (default)\n"
    "\n"
    "For example:\n"
    "\n"
    "   '-Vinfo-c+Ff' turns off console logging and logs in color to the default file\n"
    "   '--verbosity 3 --no-console --logfile --logfile-color' is equivalent\n"
    "\n";

// How many leading characters of `text` match `name`, at most the whole name.
size_t MatchLength(const char* text, const char* name) {
    // Stops at the first mismatch, text's terminator included, so neither string is read past its
    // end: "verb-c" against "verbose" gives 4.
    size_t length = 0;
    while (name[length] != '\0' && text[length] == name[length]) {
        ++length;
    }
    return length;
}

// Applies the options of one scanner result to a logger.
class LoggingOptionApplier {
public:
    // argc and argv are kept so an option can take the following command-line word through optind;
    // helpRequested may be null.
    LoggingOptionApplier(int argc, char* const argv[], bool* helpRequested, Logger& logger)
        : argc_(argc), argv_(argv), helpRequested_(helpRequested), logger_(logger) {}

    bool ApplyVerbosityText(const std::string& vText);
    // `path`: a log path given with the option itself (--logfile=FILE), else null.
    bool ApplyLetter(char letter, bool enable, const char* path = nullptr);
    bool ApplyMaxSize(const char* argument);
    // The last command-line word the scanner consumed.
    std::string LastWord() const;

private:
    bool ReadLevel(const std::string& vText, size_t position, bool required, bool enable,
                   size_t& consumed);
    std::shared_ptr<LogHandler> EnsureConsole(int target);
    std::shared_ptr<FileLogHandler> FileHandler();

    int argc_;
    char* const* argv_;
    bool* helpRequested_;
    Logger& logger_;
};

std::string LoggingOptionApplier::LastWord() const {
    // After getopt returns, optind points past the word it consumed, so the word before it is the
    // option being handled; out of range gives an empty string.
    if (optind >= 1 && optind <= argc_ && argv_[optind - 1] != nullptr) {
        return argv_[optind - 1];
    }
    return std::string();
}

bool LoggingOptionApplier::ReadLevel(const std::string& vText, size_t position, bool required, bool enable,
                                     size_t& consumed) {
    // On success consumed holds the characters used, so the caller can continue after the level;
    // it stays 0 when nothing was read.
    consumed = 0;
    const char* start = vText.c_str() + position;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(start, &end, 10);
    bool isInteger = end != start;
    int level = -1;
    // Candidates are tried in level order and the first one that matches wins; for each, the
    // number is tested before the name.
    for (int candidate = kLogLevelFatal; candidate <= kLogLevelTrace && level < 0; ++candidate) {
        if (isInteger && value == candidate) {
            level = candidate;
            consumed = static_cast<size_t>(end - start);
        } else if (size_t matched = MatchLength(start, kLevelNames[candidate]); matched >= 2) {
            level = candidate;
            consumed = matched;
        }
    }
    if (level < 0) {
        // A number that names no level, such as 9, is clamped to trace with a warning rather than
        // refused.
        if (isInteger) {
            QZLOG_OPTION_COMPLAINT(kLogLevelWarning) << "Log level clamped to 5 (trace) in " << LastWord();
            level = kLogLevelTrace;
            consumed = static_cast<size_t>(end - start);
        } else if (!required) {
            return true;
        } else {
            QZLOG_OPTION_COMPLAINT(kLogLevelError)
                << "Unexpected option at " << vText.substr(position) << " in " << LastWord();
            return false;
        }
    }
    // A level cannot be disabled, so "-V-3" is refused.
    if (!enable) {
        QZLOG_OPTION_COMPLAINT(kLogLevelError) << "Using '-' with log level makes no sense in " << LastWord();
        return false;
    }
    logger_.SetVerbosity(level);
    return true;
}

bool LoggingOptionApplier::ApplyVerbosityText(const std::string& vText) {
    // The enable state persists until the next sign: in "info-c+Ff" the level is set to info, c is
    // disabled, and F and f are enabled.
    bool enable = true;
    size_t position = 0;
    while (position < vText.size()) {
        char c = vText[position];
        size_t consumed = 0;
        if (c == '+') {
            enable = true;
            ++position;
        } else if (c == '-') {
            // Any '-' while already disabling is refused, even in "-c-b" where letters come
            // between; a '+' must come first, and '+' itself may repeat.
            if (!enable) {
                QZLOG_OPTION_COMPLAINT(kLogLevelError) << "Multiple '-' in -V at " << vText.substr(position);
                return false;
            }
            enable = false;
            ++position;
        } else if (std::strchr("cCFbh", c) != nullptr) {
            // Only letters that can't start a level name go here; 'f' is the one letter that could
            // also begin "fatal".
            ApplyLetter(c, enable);
            ++position;
        } else if (c == 'f') {
            // "fa", "fat", ... name the level fatal; a lone 'f' is the file letter.
            if (position + 1 < vText.size()) {
                // Only tried when a character follows, since a trailing 'f' can only be the
                // letter; "fF" matches just one letter of "fatal", so the 'f' still counts as the
                // file letter.
                if (!ReadLevel(vText, position, false, enable, consumed)) {
                    return false;
                }
            }
            if (consumed > 0) {
                position += consumed;
            } else {
                ApplyLetter('f', enable);
                ++position;
            }
        } else {
            if (!ReadLevel(vText, position, true, enable, consumed)) {
                return false;
            }
            // Always moves forward at least one character, so the loop can't stall.
            position += consumed > 0 ? consumed : 1;
        }
    }
    return true;
}

// Returns the console handler for the target, creating and registering it when the logger has
// none.
std::shared_ptr<LogHandler> LoggingOptionApplier::EnsureConsole(int target) {
    std::shared_ptr<LogHandler> handler = logger_.FindHandler(target);
    if (!handler) {
        handler = CreateLogHandler(&logger_, target);
        logger_.AddHandler(handler);
    }
    return handler;
}

// Creates and registers the file handler when it is missing, so any file setting also switches
// file logging on.
std::shared_ptr<FileLogHandler> LoggingOptionApplier::FileHandler() {
    std::shared_ptr<FileLogHandler> handler = logger_.GetFileHandler(LogHandler::kTargetFile);
    if (!handler) {
        std::fputs("cannot log to file on this platform", stderr);
    }
    return handler;
}

bool LoggingOptionApplier::ApplyLetter(char letter, bool enable, const char* path) {
    switch (letter) {
        case 'c':
        case 'C':
            // c and C act on both stdout and stderr; enabling creates missing handlers, disabling
            // touches only those that exist.
            for (int target : {LogHandler::kTargetStdout, LogHandler::kTargetStderr}) {
                std::shared_ptr<LogHandler> handler = enable ? EnsureConsole(target) : logger_.FindHandler(target);
                if (!handler) {
                    continue;
                }
                if (letter == 'c') {
                    // Disabling the console keeps its handlers but makes them plain-only, so plain
                    // records such as these option complaints still appear.
                    handler->SetPlainOnly(!enable);
                } else {
                    handler->SetColor(enable);
                }
            }
            return true;
        case 'f': {
            // Disabling file logging removes the file handler outright, dropping any path, colour
            // or size set on it.
            if (!enable) {
                if (std::shared_ptr<LogHandler> handler = logger_.FindHandler(LogHandler::kTargetFile)) {
                    logger_.RemoveHandler(handler.get());
                }
                return true;
            }
            std::shared_ptr<FileLogHandler> handler = logger_.GetFileHandler(LogHandler::kTargetFile);
            std::string word;
            // The path is either the one given as --logfile=FILE or the next command-line word
            // when it doesn't start with '-'; that word is taken by advancing optind so getopt
            // does not see it again.
            if (path != nullptr) {
                word = path;
            } else if (optind < argc_ && argv_[optind] != nullptr && argv_[optind][0] != '-') {
                word = argv_[optind++];
            } else {
                // Without a path the handler keeps the path it already has.
                return true;
            }
            // The word has been consumed even when no file handler could be made.
            if (!handler) {
                std::fputs("cannot log to file on this platform", stderr);
            } else {
                handler->SetPath(word);
            }
            return true;
        }
        case 'F':
        case 'b': {
            // Like 'f', these create the file handler when it is missing, so "-VF" alone also
            // starts file logging.
            std::shared_ptr<FileLogHandler> handler = FileHandler();
            if (handler && letter == 'F') {
                handler->SetColor(enable);
            } else if (handler) {
                handler->SetBuffering(enable);
            }
            return true;
        }
        case 'h':
            // Help goes to stdout and parsing carries on; the flag only tells a caller that passed
            // one.
            std::fputs(kHelpText, stdout);
            std::fflush(stdout);
            if (helpRequested_ != nullptr) {
                *helpRequested_ = true;
            }
            return true;
        // Letters outside the cases above are ignored.
        default:
            return true;
    }
}

bool LoggingOptionApplier::ApplyMaxSize(const char* argument) {
    std::string text = argument != nullptr ? argument : "";
    // Stream extraction takes a leading integer and ignores the rest, so "10k" reads as 10, while
    // "k10" fails.
    std::istringstream in(text);
    long long value = 0;
    if (!(in >> value)) {
        QZLOG_OPTION_COMPLAINT(kLogLevelError)
            << "Expected integral size, got " << text << " for " << "--logfile-maxsize";
        return false;
    }
    if (value <= 0) {
        QZLOG_OPTION_COMPLAINT(kLogLevelError)
            << "Expected positive size, got " << text << " for " << "--logfile-maxsize";
        return false;
    }
    // Creates the file handler when it is missing, so a size limit alone starts file logging.
    if (std::shared_ptr<FileLogHandler> handler = FileHandler()) {
        handler->SetMaxSize(static_cast<uint64_t>(value));
    }
    return true;
}

}  // namespace

const std::vector<struct option>& GetLoggingLongOptions() {
    // Built once; it has no all-zero end entry, which a caller must add before passing it to
    // getopt_long.
    static const std::vector<struct option> options = {
        {"verbosity", required_argument, nullptr, 'V'},
        {"console", no_argument, nullptr, kLoggingOptionConsole},
        {"no-console", no_argument, nullptr, kLoggingOptionNoConsole},
        {"console-color", no_argument, nullptr, kLoggingOptionConsoleColor},
        {"no-console-color", no_argument, nullptr, kLoggingOptionNoConsoleColor},
        {"logfile", optional_argument, nullptr, kLoggingOptionLogfile},
        {"no-logfile", no_argument, nullptr, kLoggingOptionNoLogfile},
        {"logfile-color", no_argument, nullptr, kLoggingOptionLogfileColor},
        {"no-logfile-color", no_argument, nullptr, kLoggingOptionNoLogfileColor},
        {"logfile-buffer", no_argument, nullptr, kLoggingOptionLogfileBuffer},
        {"no-logfile-buffer", no_argument, nullptr, kLoggingOptionNoLogfileBuffer},
        {"logfile-maxsize", required_argument, nullptr, kLoggingOptionLogfileMaxSize},
    };
    return options;
}

bool IsLoggingOption(int code) {
    // Depends on the long-option codes running without gaps from Console to LogfileMaxSize.
    return code == 'V' || (code >= kLoggingOptionConsole && code <= kLoggingOptionLogfileMaxSize);
}

bool HandleLoggingOption(int code, const char* argument, int argc, char* const argv[], bool* helpRequested,
                         Logger& logger) {
    LoggingOptionApplier applier(argc, argv, helpRequested, logger);
    if (code == 'V') {
        return applier.ApplyVerbosityText(argument != nullptr ? argument : "");
    }
    if (code >= kLoggingOptionConsole && code <= kLoggingOptionNoLogfileBuffer) {
        // The table pairs each letter's enabling option with its disabling one.
        static const char kLetters[] = "ccCCffFFbb";
        // kLetters expects the codes in the order of the long-option table: --no-logfile is then
        // index 5, giving 'f' with an odd index, which means disable.
        int index = code - kLoggingOptionConsole;
        // Because the argument is optional, getopt fills it only for the --logfile=FILE form; a
        // separate word is picked up through optind.
        const char* path = code == kLoggingOptionLogfile ? argument : nullptr;
        return applier.ApplyLetter(kLetters[index], index % 2 == 0, path);
    }
    if (code == kLoggingOptionLogfileMaxSize) {
        return applier.ApplyMaxSize(argument);
    }
    // An unexpected code is reported but parsing goes on.
    QZLOG_OPTION_COMPLAINT(kLogLevelError) << "Unhandled argument value " << code << " for " << applier.LastWord();
    return true;
}

bool ParseLoggingOptions(int argc, char* argv[]) {
    std::vector<struct option> options = GetLoggingLongOptions();
    // getopt_long needs an all-zero entry to find the end of the table, so it is added to this
    // copy.
    options.push_back({nullptr, 0, nullptr, 0});
    // 0 rather than 1: GNU getopt then starts afresh, re-reading POSIXLY_CORRECT.
    optind = 0;
    int code;
    // Options from other parts of the program are not in this table; getopt reports them as '?'
    // and scanning goes on.
    while ((code = getopt_long(argc, argv, kLoggingShortOptions, options.data(), nullptr)) != -1) {
        if (IsLoggingOption(code)) {
            // The first option that fails ends the parse; no help flag is passed here, so a caller
            // can't tell that help was printed.
            if (!HandleLoggingOption(code, optarg, argc, argv, nullptr, GetLogger())) {
                return false;
            }
        } else {
            std::fprintf(stderr, "huh?  %d", code);
        }
    }
    return true;
}

const char* GetLoggingHelpText() { return kHelpText; }
