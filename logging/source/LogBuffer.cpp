/*
 * Collects streamed text and, when destroyed, hands it to Log as one verbatim "%s" record with the
 * call site given at construction.
 */
#include "LogBuffer.h"

#include "Log.h"

LogBuffer::LogBuffer(bool plain, const char* tag, const char* file, int line, const char* function, int level)
    : plain_(plain), tag_(tag), file_(file), line_(line), function_(function), level_(level) {}

LogBuffer::~LogBuffer() {
    std::string text = str();
    Log(plain_, tag_, file_, line_, function_, level_, "%s", text.c_str());
}
