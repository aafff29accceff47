// The children this process launched. A child's exit status can be collected only once, so the
// table collects it for everyone: every Process that refers to the child (the one that spawned it
// and any attached later by id) reads the same status, and reaping children from the main loop
// never takes a status away from a Process. Children started by anything else are never reaped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "UniqueFd.h"

// One launched child. Fields are read and written under the table's lock.
struct ChildProcessEntry {
    pid_t pid = 0;
    UniqueFd pidfd;  // the table's own reference to the child; closed once the child is reaped
    bool reaped = false;
    bool statusKnown = false;  // false when the status was collected by a wait outside the table
    bool signaled = false;
    int value = 0;  // exit code, or the signal that ended the child
    bool killRequested = false;
};

class ChildProcessTable {
public:
    using Entry = ChildProcessEntry;

    enum class State { RUNNING, ENDED };
    struct Status {
        State state = State::RUNNING;
        bool known = false;
        bool signaled = false;
        int value = 0;
        bool killRequested = false;
    };

    static ChildProcessTable& Get();

    // Records a child just launched; the table keeps `pidfd`. A stale entry under the same pid (a
    // child reaped earlier whose pid was reused) is replaced; Processes holding it keep it.
    std::shared_ptr<Entry> Add(pid_t pid, UniqueFd pidfd);

    // The entry of a child of ours with this pid, or null. When the child has not been reaped yet,
    // `pidfd` receives a new descriptor of it for waiting. A child that was reaped and whose pid now
    // belongs to another process is not ours any more.
    std::shared_ptr<Entry> Attach(pid_t pid, UniqueFd& pidfd);

    // Forgets a holder's reference; a reaped entry nobody holds any more leaves the table.
    void Release(std::shared_ptr<Entry>& entry);

    // The child's state, reaping it without blocking when it has ended.
    Status Poll(Entry& entry);

    void MarkKillRequested(Entry& entry);

    // Reaps every child in the table that has ended; returns how many were reaped.
    int ReapExited();

private:
    void PollLocked(Entry& entry);
    void ForgetUnheldLocked();

    std::mutex mutex_;
    std::unordered_map<pid_t, std::shared_ptr<Entry>> entries_;
};
