// The per-user home and configuration directories, the program's data directory, the working
// directory and the test directory. Every directory text returned ends with '/'.
#pragma once

#include <string>

// USERPROFILE, else HOME (each only when not empty), else the absolute working directory.
// Computed once per process.
std::string GetHomeDirectory();

// <home>.config/qztsy/, created (mode 0700, one level at a time) when missing. Cached once created;
// a failure is written to standard error and the deepest existing level returned, and the next
// call tries again.
std::string GetConfigDirectory();

// The program's own folder, <home>.config/qztsy/, when it exists or could be made; empty when
// GetConfigDirectory had to fall back to a folder that other programs share.
std::string GetOwnConfigDirectory();

// Makes the next GetHomeDirectory and GetConfigDirectory look again: for a program (such as a
// test) that changes its home directory while it runs and must see the change.
void ForgetHomeAndConfigDirectories();

// QZ_TSY_DATA when set (even empty); else "data" beside the executable, else "data" one level
// above the executable's directory, else "data/" relative to the working directory. Computed on
// every call.
std::string GetDataDirectory();

// The working directory; "./" (after an error record) when it cannot be read.
std::string GetCurrentWorkingDirectory();

// QZ_TSY_TEST with a trailing '/', else "test/".
std::string GetTestDirectory();

// Whether QZ_TSY_TEST is set, even to an empty value.
bool IsTestMode();
