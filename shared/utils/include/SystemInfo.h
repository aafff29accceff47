// The operating system's name, version, error texts, page size and open-file count.
#pragma once

#include <cstddef>
#include <string>

// Major and minor number of the running kernel's release; false (both 0) after an error record.
bool GetOSVersion(int& major, int& minor);

// "Linux".
std::string GetOSName();

// The system's text for an errno value, or "Error code <decimal> (<hex>)" when it has none.
std::string GetSystemErrorText(int code);

// The system page size, computed once; 1 when the system reports none.
size_t GetPageSize();

// One page for 0; otherwise the smallest multiple of the page size not below `size`.
size_t RoundUpToPageSize(size_t size);

// How many descriptors the process has open; 0 when that cannot be read.
size_t CountOpenFiles();

// The process's soft limit of open files; SIZE_MAX when it has none.
size_t GetOpenFileLimit();

// The socket layer's last error code.
int GetLastSocketError();

// Not available: a fixed text.
std::string GetStackTrace();
