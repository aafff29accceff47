// The streaming form of a log call: LogStream(...) << "count " << n; logs one record when the
// stream is destroyed. It does not test the verbosity: call sites that want the test make it first.
#pragma once

#include <ostream>

#include "LogBuffer.h"

class LogStream : public std::ostream {
public:
    LogStream(bool plain, const char* tag, const char* file, int line, const char* function, int level);

    // The stream as an lvalue, for insertion into a temporary LogStream.
    std::ostream& Stream() { return *this; }

private:
    // Destroyed before the std::ostream base, which never touches it again.
    LogBuffer buffer_;
};
