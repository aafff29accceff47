// The running program's own executable and the search for other programs.
#pragma once

#include <string>
#include <vector>

// Full path of the running program's executable file; computed once.
std::string GetExecutablePath();

// Base name of the executable path; the process name in log-file lines.
std::string GetExecutableName();

// Directory of the executable path, with a trailing '/'.
std::string GetExecutableDirectory();

// An absolute text made absolute; another non-empty text looked up with FindExecutable; for an
// empty text, the running program's own executable.
std::string ResolveExecutablePath(const std::string& program);

// The executable's directory followed by the entries of PATH (else Path), split at ':' with empty
// entries kept. Built once per process: later changes of PATH are not seen.
std::vector<std::string> GetExecutableSearchPath();

// Makes the next GetExecutableSearchPath read PATH again: for a program (such as a test) that
// changes PATH while it runs and must see the change.
void ForgetExecutableSearchPath();

// The absolute path of the program to run for `name`: an absolute name unchanged (not checked);
// else the first executable regular file <directory>/<name> along GetExecutableSearchPath; else
// `name` unchanged.
std::string FindExecutable(const std::string& name);

// Looks for `name` (as given when absolute, else below each directory in order) as a regular file
// that this user may execute (`executable`) or read. On success `path` is its absolute path.
bool FindFileInDirectories(const std::vector<std::string>& directories, const std::string& name, bool executable,
                           std::string& path);

// File extensions of shared libraries on this platform.
std::vector<std::string> GetSharedLibraryExtensions();
