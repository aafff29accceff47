/*
 * Helpers that carry on a getopt scan from the global optind: each reads argv from there, counts a
 * word as an option only when it starts with '-' and not a digit, and moves optind past what it
 * takes, so the next getopt call resumes after it. RemoveArgument and RemoveArguments instead edit
 * argv in place.
 */
#include "ArgumentUtils.h"

#include <cstring>

#include <getopt.h>

// "-x" and a lone "-" (its second byte is the NUL) are options, while "-5" is not, so negative
// numbers pass as values.
bool IsOption(const char* text) {
    return text != nullptr && text[0] == '-' && !(text[1] >= '0' && text[1] <= '9');
}

bool GetOptionPairs(bool includeOptionArgument, char* const argv[], int argc,
                    std::vector<std::pair<std::string, std::string>>& pairs) {
    // getopt already moved past the current option's argument; stepping back once makes that
    // argument the first key of a pair.
    if (includeOptionArgument && optind > 0) {
        --optind;
    }
    bool appended = false;
    while (optind < argc) {
        if (IsOption(argv[optind])) {
            break;
        }
        // A key with no value after it fails the call, but pairs appended before stay, and optind
        // stays on that key.
        if (optind + 1 >= argc || IsOption(argv[optind + 1])) {
            return false;
        }
        pairs.emplace_back(argv[optind], argv[optind + 1]);
        appended = true;
        optind += 2;
    }
    return appended;
}

bool GetOptionList(bool includeOptionArgument, char* const argv[], int argc, std::vector<std::string>& list) {
    // optarg holds the argument of the last option getopt returned.
    if (includeOptionArgument && optarg != nullptr) {
        list.emplace_back(optarg);
    }
    while (optind < argc && !IsOption(argv[optind])) {
        list.emplace_back(argv[optind]);
        ++optind;
    }
    return true;
}

bool GetNextArgument(char* const argv[], int argc, std::string& argument) {
    if (optind >= argc || IsOption(argv[optind])) {
        return false;
    }
    argument = argv[optind];
    ++optind;
    return true;
}

bool RemoveArgument(int* argc, char* argv[], const std::string& text) {
    for (int i = 0; i < *argc; ++i) {
        // Matching is by prefix: a text "--log" also removes "--logfile=x". Only the first match
        // goes.
        if (argv[i] != nullptr && std::strncmp(argv[i], text.c_str(), text.size()) == 0) {
            // Moving the closing null entry too keeps the vector usable by exec and getopt.
            for (int j = i; j < *argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --*argc;
            return true;
        }
    }
    return false;
}

bool RemoveArguments(int* argc, char* argv[], const std::vector<std::string>& texts) {
    bool all = true;
    for (const std::string& text : texts) {
        // The call comes first so that every text is tried even after one was missing.
        all = RemoveArgument(argc, argv, text) && all;
    }
    return all;
}
