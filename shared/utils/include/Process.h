// A launched child process or another running process attached by id: wait for it with a
// time-out, kill it, read its outcome; and find running processes by executable name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "ProcessResult.h"

class ProcessRunState;
struct ChildProcessEntry;

// The calling process's id.
uint32_t GetCurrentPid();

class Process {
public:
    // Time-outs of 2^32 - 1 ms or more wait without limit; this is the conventional one.
    static constexpr uint64_t kWaitForever = std::numeric_limits<uint64_t>::max();

    // Attaches to a running process. Id 0, or a process that cannot be opened, gives an object
    // without a handle (not running; waits answer ERROR). A child that this program launched gets
    // its real exit status; any other process only its end (its exit code is not ours to read).
    explicit Process(uint32_t pid);
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    uint32_t GetPid() const { return pid_; }

    // True while the process has neither ended nor been finalized.
    bool IsRunning();

    // Waits up to `timeoutMs` for the end. RUNNING when the time ran out. Once the end is seen the
    // result (captured output included) is stored, and every later Wait and Kill returns it.
    ProcessResult Wait(uint64_t timeoutMs);

    // Terminates the process and waits for its end. A process ended by this kill reports EXITED
    // with code -1. When it cannot be terminated: RUNNING with the system error as code.
    ProcessResult Kill();

    // Stores `result` as the final result (stopping the output readers and adding what they
    // captured) and returns the stored copy.
    const ProcessResult* Finalize(const ProcessResult& result);

    // A write-only stream to the child's standard input; closing it gives the child the end of its
    // input. The write end is handed over once: later calls, processes launched without an input
    // pipe, and attached or finalized processes give null.
    FILE* GetInputFileDescriptor();

    // Ids of running processes of this user whose executable's file name equals the file name
    // part of `name`; with a null name, every running process of this user.
    static std::vector<uint32_t> FindRunningProcesses(const char* name);

    // Whether FindRunningProcesses(name) finds any.
    static bool IsRunningByName(const char* name);

    // Kills every process FindRunningProcesses(name) finds; true when any was found. A null or
    // empty name kills nothing.
    static bool KillByName(const char* name);

    // Collects the exit status of every child launched by this program that has ended, so that
    // none lingers as a zombie; Process objects referring to them still read their results.
    // Children started by anything else are left alone. Returns how many were collected.
    static int ReapExitedChildren();

private:
    friend class ProcessFactory;
    Process(uint32_t pid, int handle, std::shared_ptr<ChildProcessEntry> child,
            std::unique_ptr<ProcessRunState> runState);

    enum class HandleWait { ENDED, TIMED_OUT, FAILED };
    HandleWait WaitOnHandle(uint64_t timeoutMs, int& error);
    ProcessResult ResultOfEndedProcess();
    void CloseHandle();
    void ReleaseChild();

    uint32_t pid_ = 0;
    int handle_ = -1;  // a pidfd: stays valid for this very process even if its id is reused
    std::shared_ptr<ChildProcessEntry> child_;  // set when the process is a child we launched
    bool killRequested_ = false;
    std::unique_ptr<ProcessRunState> runState_;
    std::unique_ptr<ProcessResult> finalResult_;
};
