// Names of threads, shown by debuggers and in log-file lines.
#pragma once

#include <string>

// Names the calling thread. Log lines keep up to 255 characters; the system's own thread name
// (seen by debuggers and ps) holds the first 15.
void SetCurrentThreadName(const std::string& name);

// The calling thread's name, or its decimal thread id when it was never named.
std::string GetCurrentThreadName();
