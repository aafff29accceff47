// What the server's command line asked for. The entry point fills `manifests` with the default
// manifests before parsing, so that options can clear the list or add to it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CLIParameters {
    bool help = false;
    bool version = false;
    bool nullMappings = false;
    bool clearManifests = false;
    std::vector<std::string> manifests;
    // (channel name, device name), in command-line order.
    std::vector<std::pair<std::string, std::string>> channelDevicePairs;
    // Milliseconds; -1 when the option was not given, so the server keeps its defaults.
    int32_t pruneThreshold = -1;
    int32_t pruneSpinup = -1;
    // MiB of shared-memory blocks the server holds at most; -1 keeps the server's default.
    int64_t sharedMemoryLimitMiB = -1;
};
