// The log call of the whole system. Call sites use the QZLOG_* macros: they test the process
// logger's verbosity first, so a disabled level costs one atomic read, evaluates no argument and
// formats nothing.
#pragma once

#include <string>

#include "LogStream.h"
#include "Logger.h"

// Logs one record to the process logger, whatever its verbosity (the macros test it). `tag` may
// be null or empty; `file` and `function` may be null. `format` follows printf, except that
// exactly "%s" takes its one argument verbatim. A null format logs nothing. A fatal record (level
// 0) ends the process after closing every handler.
void Log(bool plain, const char* tag, const char* file, int line, const char* function, int level,
         const char* format, ...) __attribute__((format(printf, 7, 8)));

namespace qzlog {
// "Class::Method" (or "Function", or "ns::Class::Method") out of a compiler's pretty function
// signature: return type, parameters and template arguments of the signature dropped. Inside a
// lambda, the enclosing function's name.
std::string QualifiedFunctionName(const char* prettyFunction);

// The same name in storage that lives until the process ends, so that call sites may keep the
// pointer in a static and records logged during static destruction still point at valid text.
const char* PersistentFunctionName(const char* prettyFunction);
}  // namespace qzlog

// The qualified name is worked out once per call site, on its first enabled record.
#define QZLOG(level, ...)                                                                     \
    do {                                                                                      \
        if (GetLogger().GetVerbosity() >= (level)) {                                          \
            static const char* const qzlogFunction_ =                                         \
                qzlog::PersistentFunctionName(__PRETTY_FUNCTION__);                           \
            Log(false, "", __FILE__, __LINE__, qzlogFunction_, (level), __VA_ARGS__);         \
        }                                                                                     \
    } while (0)

#define QZLOG_FATAL(...) QZLOG(0, __VA_ARGS__)
#define QZLOG_ERROR(...) QZLOG(1, __VA_ARGS__)
#define QZLOG_WARNING(...) QZLOG(2, __VA_ARGS__)
#define QZLOG_INFO(...) QZLOG(3, __VA_ARGS__)
#define QZLOG_VERBOSE(...) QZLOG(4, __VA_ARGS__)
#define QZLOG_TRACE(...) QZLOG(5, __VA_ARGS__)

// A condition that must hold. When it does not (and the verbosity is not below 0), a fatal record
// "**** CHECK FAILED (aborting) **** <condition>" is logged, which aborts the process. More text
// may be streamed after it: QZCHECK(size > 0) << "size " << size;
#define QZCHECK(condition)                                                                    \
    if ((condition) || GetLogger().GetVerbosity() < 0) {                                      \
    } else                                                                                    \
        LogStream(false, "", __FILE__, __LINE__,                                              \
                  qzlog::QualifiedFunctionName(__PRETTY_FUNCTION__).c_str(), 0)               \
                .Stream()                                                                     \
            << "**** CHECK FAILED (aborting) **** " #condition " "
