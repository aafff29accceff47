// Helpers for options that take several values while the command line is parsed with getopt_long:
// they read and advance getopt's `optind` (and read `optarg`).
#pragma once

#include <string>
#include <utility>
#include <vector>

// An option starts with '-' not followed by a decimal digit: "-5" and "-12.5" are values; "-" and
// anything starting with "--" are options. False for null.
bool IsOption(const char* text);

// Reads values two at a time from optind while the current one is not an option, appending each
// pair and stepping past it. With `includeOptionArgument` the scan starts at the argument getopt
// just gave the option (optind is stepped back by one). False for an incomplete pair (pairs read
// before it stay appended) and when no pair was read.
bool GetOptionPairs(bool includeOptionArgument, char* const argv[], int argc,
                    std::vector<std::pair<std::string, std::string>>& pairs);

// Appends optarg (with `includeOptionArgument`, when set) and then every following value up to
// the next option, stepping optind past them. Always true.
bool GetOptionList(bool includeOptionArgument, char* const argv[], int argc, std::vector<std::string>& list);

// Takes the value at optind and steps past it; false at the end or at an option.
bool GetNextArgument(char* const argv[], int argc, std::string& argument);

// Removes the first of the first *argc arguments that begins with `text`, moving the later ones
// (and the closing null entry) down by one and decreasing *argc. False when none matches.
bool RemoveArgument(int* argc, char* argv[], const std::string& text);

// RemoveArgument for each text in order; false when any text matched nothing (the others are
// still removed).
bool RemoveArguments(int* argc, char* argv[], const std::vector<std::string>& texts);
