// Marks the calling thread as inside the file handler. Records that the handler logs about its own
// file while the mark is set (open failures, rotation notices) reach the console but never the
// file, which could otherwise recurse into the very write that failed.
#pragma once

class FileLogReentryGuard {
public:
    FileLogReentryGuard() : saved_(active_) { active_ = true; }
    ~FileLogReentryGuard() { active_ = saved_; }
    FileLogReentryGuard(const FileLogReentryGuard&) = delete;
    FileLogReentryGuard& operator=(const FileLogReentryGuard&) = delete;

    static bool IsActive() { return active_; }

private:
    static thread_local bool active_;
    bool saved_;
};
