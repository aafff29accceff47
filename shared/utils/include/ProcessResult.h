// The outcome of waiting for, killing or finalizing a process.
#pragma once

#include <cstdint>
#include <string>

struct ProcessResult {
    enum Kind : int32_t {
        RUNNING = 0,
        EXITED = 1,
        CRASHED = 2,
        ERROR = 3,
    };

    // The code of an ERROR result when the process cannot be waited for (no handle) or its exit
    // code cannot be read.
    static constexpr int32_t kInvalidHandleCode = static_cast<int32_t>(0x80000000u);

    // A process that died of signal N reports the code kSignalCodeBase + N. The base keeps such
    // codes inside the crashed range, so whoever sees only the code still tells a crash from an
    // exit (ordinary exit codes are 0..255, and the -1 of a kill stays outside the range).
    static constexpr uint32_t kSignalCodeBase = 0xC0000000u;

    // An ended process with this exit code: CRASHED when the code, read as an unsigned 32-bit
    // number, is at least 0x80000000 and below 0xD0000000, else EXITED.
    static ProcessResult FromExitCode(int32_t exitCode);

    int32_t code = 0;
    Kind kind = RUNNING;
    std::string standardOutput;
    std::string standardError;
    // Bytes of captured output read past the capture limit and thrown away.
    uint64_t standardOutputDropped = 0;
    uint64_t standardErrorDropped = 0;
};
