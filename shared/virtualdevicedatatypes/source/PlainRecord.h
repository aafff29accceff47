// Records written as their message text alone, without the level letter and location: the
// manifest checks read as a list of findings.
#pragma once

#include "Log.h"

#define QZLOG_PLAIN(level, ...)                                                          \
    do {                                                                                 \
        if (GetLogger().GetVerbosity() >= (level)) {                                     \
            static const char* const qzlogFunction_ =                                    \
                qzlog::PersistentFunctionName(__PRETTY_FUNCTION__);                      \
            Log(true, "", __FILE__, __LINE__, qzlogFunction_, (level), __VA_ARGS__);     \
        }                                                                                \
    } while (0)

#define QZLOG_PLAIN_ERROR(...) QZLOG_PLAIN(1, __VA_ARGS__)
#define QZLOG_PLAIN_WARNING(...) QZLOG_PLAIN(2, __VA_ARGS__)
