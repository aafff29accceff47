// The server's command line: manifests, start-up channel mappings, prune times, help and version,
// and the logging options, which are handed to the logging library in the same pass.
#pragma once

#include <string>

#include "CLIParameters.h"

class CLIProcessor {
public:
    // Fills `params` from the argument vector. False when an option was refused: after an
    // invalid option or mapping list the reason and the help text have been printed and `params`
    // is reset; after a refused logging option the logging library has said why.
    static bool ProcessParams(CLIParameters& params, int argc, char* argv[]);

    // The help text as printed for -h.
    static std::string GetHelpText();

    static void PrintHelp();
};
