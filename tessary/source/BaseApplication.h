// A client application the server knows about, attached to its process by id so that the server
// can tell whether it still runs, read how it ended and kill it. Deleting the record closes the
// attachment; it does not kill the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Process.h"

class BaseApplication {
public:
    // Pid 0 gives a record without a process: never running, and killing it succeeds.
    explicit BaseApplication(int32_t pid);
    virtual ~BaseApplication();
    BaseApplication(const BaseApplication&) = delete;
    BaseApplication& operator=(const BaseApplication&) = delete;

    virtual std::string ToString() = 0;

    bool IsRunning();
    int32_t GetPid() const { return pid; }
    // True when the process is gone afterwards (or there never was one).
    bool Kill();
    // The process's state without waiting: running, or how it ended.
    ProcessResult GetProcessResult();

protected:
    int32_t pid;
    std::unique_ptr<Process> process;
};
