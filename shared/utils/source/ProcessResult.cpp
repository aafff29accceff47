/*
 * Exit codes whose unsigned bits lie from 0x80000000 up to below 0xD0000000 count as crashed; all
 * others count as exited.
 */
#include "ProcessResult.h"

ProcessResult ProcessResult::FromExitCode(int32_t exitCode) {
    ProcessResult result;
    result.code = exitCode;
    const uint32_t bits = static_cast<uint32_t>(exitCode);
    result.kind = (bits >= 0x80000000u && bits < 0xD0000000u) ? CRASHED : EXITED;
    return result;
}
