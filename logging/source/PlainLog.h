// The logging library's own diagnostics: plain records, logged whatever the verbosity.
#pragma once

#include "Log.h"

#define QZLOG_PLAIN(level, ...)                                                      \
    do {                                                                             \
        static const char* const qzlogFunction_ =                                    \
            qzlog::PersistentFunctionName(__PRETTY_FUNCTION__);                      \
        Log(true, "", __FILE__, __LINE__, qzlogFunction_, (level), __VA_ARGS__);     \
    } while (0)
