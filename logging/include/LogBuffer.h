// The text of a streamed log message, logged as one record when the buffer is destroyed.
#pragma once

#include <sstream>

class LogBuffer : public std::stringbuf {
public:
    // The pointers are kept, not copied: they must outlive the buffer (string literals do).
    LogBuffer(bool plain, const char* tag, const char* file, int line, const char* function, int level);
    // Logs the accumulated text verbatim (never reformatted), also when it is empty.
    ~LogBuffer() override;

private:
    bool plain_;
    const char* tag_;
    const char* file_;
    int line_;
    const char* function_;
    int level_;
};
