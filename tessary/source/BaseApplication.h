// A client application the server knows about, with the process it runs in, so that the server
// can tell whether it still runs and read how it ended. Deleting the record closes the
// attachment; it does not kill the process.
//
// Only a process this server launched can be killed through its record: that record holds the
// very process handle the launch gave, so a process id that was reused by another program after
// the application ended never leads to the other program. An application that started elsewhere
// is only watched (attached by its id) and never signalled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Process.h"

class BaseApplication {
public:
    // Watches the process of that id. Pid 0 gives a record without a process: never running, and
    // killing it succeeds.
    explicit BaseApplication(int32_t pid);
    // `process` is the one this server launched when `launched` is set (shared with the server's
    // own list of launched processes), else one that is only watched; null gives a record
    // without a process.
    BaseApplication(int32_t pid, std::shared_ptr<Process> process, bool launched);
    virtual ~BaseApplication();
    BaseApplication(const BaseApplication&) = delete;
    BaseApplication& operator=(const BaseApplication&) = delete;

    virtual std::string ToString() = 0;

    virtual bool IsRunning();
    int32_t GetPid() const { return pid; }
    // True when the process is gone afterwards (or there never was one). A process that this
    // server did not launch is left alone: false, with a warning.
    bool Kill();
    // The process's state without waiting: running, or how it ended.
    ProcessResult GetProcessResult();
    // Whether the record holds the handle of a process that this server launched.
    bool OwnsLaunchedProcess() const { return launched && process != nullptr; }
    const std::shared_ptr<Process>& GetProcess() const { return process; }

protected:
    // The process of that id, attached to be watched; one without a handle for pid 0 or less.
    static std::shared_ptr<Process> Attach(int32_t pid);

    int32_t pid;
    std::shared_ptr<Process> process;
    bool launched = false;
};
