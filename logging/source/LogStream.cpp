#include "LogStream.h"

LogStream::LogStream(bool plain, const char* tag, const char* file, int line, const char* function, int level)
    : std::ostream(nullptr), buffer_(plain, tag, file, line, function, level) {
    // The buffer is a member, so it exists only after the base: attach it now.
    rdbuf(&buffer_);
}
