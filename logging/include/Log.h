// The log call of the whole system. Call sites use the QZLOG_* macros: they test the process
// logger's verbosity first, so a disabled level costs one atomic read and formats nothing.
#pragma once

#include "Logger.h"

// Logs one record; see Logger.h. `format` follows printf; exactly "%s" takes its argument verbatim.
void Log(bool plain, const char* tag, const char* file, int line, const char* function, int level,
         const char* format, ...) __attribute__((format(printf, 7, 8)));

namespace qzlog {
// "Class::Method" (or "Function") out of a compiler's pretty function signature.
std::string QualifiedFunctionName(const char* prettyFunction);
}  // namespace qzlog

// The qualified name is worked out once per call site, on its first enabled record.
#define QZLOG(level, ...)                                                                    \
    do {                                                                                     \
        if (GetLogger().GetVerbosity() >= (level)) {                                         \
            static const std::string qzlogFunction_ =                                        \
                qzlog::QualifiedFunctionName(__PRETTY_FUNCTION__);                           \
            Log(false, "", __FILE__, __LINE__, qzlogFunction_.c_str(), (level), __VA_ARGS__); \
        }                                                                                    \
    } while (0)

#define QZLOG_FATAL(...) QZLOG(0, __VA_ARGS__)
#define QZLOG_ERROR(...) QZLOG(1, __VA_ARGS__)
#define QZLOG_WARNING(...) QZLOG(2, __VA_ARGS__)
#define QZLOG_INFO(...) QZLOG(3, __VA_ARGS__)
#define QZLOG_VERBOSE(...) QZLOG(4, __VA_ARGS__)
#define QZLOG_TRACE(...) QZLOG(5, __VA_ARGS__)
