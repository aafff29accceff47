// File-system queries and changes, files shared between processes, and whole-file locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

// Passed to LockFile to wait without limit.
constexpr int64_t kLockWaitForever = std::numeric_limits<int64_t>::max();

// The path exists and is not a directory.
bool IsFile(const std::string& path);

// The path exists and is a directory.
bool IsDirectory(const std::string& path);

// Creates one directory level (the parent must exist) with `mode` (less the umask); one trailing
// '/' is ignored. True when it was created or when anything, a file included, already exists there.
bool MakeDirectory(const std::string& path, mode_t mode = 0777);

// Names of the entries of a directory, files and directories alike, in the order the system gives
// them, without "." and "..". Empty when the directory cannot be read.
std::vector<std::string> ListDirectory(const std::string& path);

// Removes a directory with everything below it. Symbolic links are removed, never followed.
// Entries that cannot be removed are reported, one per line, to `report`. True when nothing
// failed; also true when `path` is not a directory.
bool RemoveDirectoryRecursively(const std::string& path, std::ostream& report);

// Removes an empty directory.
bool RemoveEmptyDirectory(const std::string& path);

// Deletes a file.
bool RemoveFile(const std::string& path);

// Renames or moves a file within one file system. Refuses to replace an existing `to`.
bool RenameFile(const std::string& from, const std::string& to);

// Opens like fopen with the same mode text ("r", "w+", "ab", ...). Other processes may read and
// write the file meanwhile. A created file gets mode 0600 (per-user), and the descriptor is not
// inherited by launched programs. Null on failure, with errno set.
FILE* OpenSharedFile(const std::string& path, const std::string& mode);

// Flushes the stream, moves its position to `offset` and cuts the file there.
bool TruncateFile(FILE* stream, int64_t offset);

// Takes an exclusive lock on the whole file of `stream`, excluding other processes and other
// streams on the same file (not threads sharing this stream). Waits up to `timeoutSeconds`
// (kLockWaitForever: without limit; 0: one try). `timedOut`, when given, is set only when the time
// ran out.
bool LockFile(FILE* stream, int64_t timeoutSeconds, bool* timedOut = nullptr);

// Releases the lock taken by LockFile.
bool UnlockFile(FILE* stream);

// Bytes available to this user on the file system holding `path` (the nearest existing directory
// above it when it does not exist; the working directory's for a relative path).
bool GetFreeDiskSpace(const std::string& path, uint64_t& bytes);

// The whole size of the file system holding `path`, found as GetFreeDiskSpace finds it.
bool GetFileSystemSize(const std::string& path, uint64_t& bytes);
