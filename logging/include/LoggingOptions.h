// The logging options that every program of the system accepts (-V<text> and the long forms), and
// their inverse: the command-line words that make a new process log the way a logger does now.
#pragma once

#include <getopt.h>

#include <string>
#include <vector>

class Logger;

// Codes the option scanner returns for the long logging options ('V' for -V and --verbosity).
constexpr int kLoggingOptionConsole = 10000;
constexpr int kLoggingOptionNoConsole = 10001;
constexpr int kLoggingOptionConsoleColor = 10002;
constexpr int kLoggingOptionNoConsoleColor = 10003;
constexpr int kLoggingOptionLogfile = 10004;
constexpr int kLoggingOptionNoLogfile = 10005;
constexpr int kLoggingOptionLogfileColor = 10006;
constexpr int kLoggingOptionNoLogfileColor = 10007;
constexpr int kLoggingOptionLogfileBuffer = 10008;
constexpr int kLoggingOptionNoLogfileBuffer = 10009;
constexpr int kLoggingOptionLogfileMaxSize = 10010;

// The short option string of the logging set: "V:".
extern const char kLoggingShortOptions[];

// The long logging options in scanner order, without the terminating all-zero entry, so that a
// program can append them to its own table.
const std::vector<struct option>& GetLoggingLongOptions();

// Whether `code` is one that HandleLoggingOption deals with ('V' or 10000 to 10010).
bool IsLoggingOption(int code);

// Applies one option as the scanner (getopt_long) delivered it: `argument` is its optarg, `argc`
// and `argv` the vector being scanned (optind is read, and advanced past a log path that follows
// an 'f'). `helpRequested`, when given, becomes true after the help text was printed. False when
// the option is rejected, after a complaint; what it applied before the rejection stays applied.
bool HandleLoggingOption(int code, const char* argument, int argc, char* const argv[], bool* helpRequested,
                         Logger& logger);

// Scans `argv` for the logging options alone and applies them to the process logger; other words
// are ignored. Restarts the scanner (optind := 0). False at the first rejected option.
bool ParseLoggingOptions(int argc, char* argv[]);

// Words that make a freshly started process log like `logger`: empty for a default logger.
std::vector<std::string> GetLoggingArguments(const Logger& logger);

// The text -Vh prints.
const char* GetLoggingHelpText();
