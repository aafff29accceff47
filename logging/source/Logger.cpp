#include "Log.h"

#include <cstdarg>
#include <cstdio>

Logger& GetLogger() {
    static Logger logger;
    return logger;
}

namespace qzlog {
std::string QualifiedFunctionName(const char* prettyFunction) { return prettyFunction ? prettyFunction : ""; }
}  // namespace qzlog

void Log(bool plain, const char* tag, const char* file, int line, const char* function, int level,
         const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(level <= 2 ? stderr : stdout, format, args);
    va_end(args);
    std::fputc('\n', level <= 2 ? stderr : stdout);
}
