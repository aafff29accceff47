/*
 * Keeps one process-wide map from pid to shared entries, guarded by one mutex. A child is
 * collected only by waiting through the entry's pidfd, and its status is stored in the entry once.
 * Every Process holding the entry reads that same status. An entry leaves the map only when it is
 * reaped and the table's reference is the last one; Release and ReapExited check this.
 */
#include "ChildProcessTable.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include "PidFd.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

ChildProcessTable& ChildProcessTable::Get() {
    static ChildProcessTable table;
    return table;
}

std::shared_ptr<ChildProcessTable::Entry> ChildProcessTable::Add(pid_t pid, UniqueFd pidfd) {
    auto entry = std::make_shared<Entry>();
    entry->pid = pid;
    entry->pidfd = std::move(pidfd);
    std::lock_guard<std::mutex> lock(mutex_);
    // A new child under a reused pid replaces the old entry here, while holders of the old entry
    // keep it through their shared pointers.
    entries_[pid] = entry;
    return entry;
}

std::shared_ptr<ChildProcessTable::Entry> ChildProcessTable::Attach(pid_t pid, UniqueFd& pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(pid);
    if (it == entries_.end()) return nullptr;
    const std::shared_ptr<Entry>& entry = it->second;
    // Polling first means a child that has already ended is seen as reaped before choosing between
    // the two paths below.
    PollLocked(*entry);
    if (!entry->reaped) {
        // Unreaped, the child still holds its pid, so a duplicate refers to that very child.
        int fd = ::fcntl(entry->pidfd.Get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        pidfd.Reset(fd);
        return entry;
    }
    // Reaped: a live process under this pid is somebody else.
    int fd = OpenPidFd(pid);
    if (fd >= 0) {
        ::close(fd);
        return nullptr;
    }
    // No live process has this pid, so the reaped entry, with its stored status, is still ours;
    // `pidfd` is left as it was.
    return entry;
}

void ChildProcessTable::Release(std::shared_ptr<Entry>& entry) {
    if (!entry) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropping the reference under the lock makes the use counts that ForgetUnheldLocked reads
    // include this release.
    entry.reset();
    ForgetUnheldLocked();
}

ChildProcessTable::Status ChildProcessTable::Poll(Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    PollLocked(entry);
    Status status;
    status.state = entry.reaped ? State::ENDED : State::RUNNING;
    status.known = entry.statusKnown;
    status.signaled = entry.signaled;
    status.value = entry.value;
    status.killRequested = entry.killRequested;
    return status;
}

void ChildProcessTable::MarkKillRequested(Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry.killRequested = true;
}

int ChildProcessTable::ReapExited() {
    std::lock_guard<std::mutex> lock(mutex_);
    int reaped = 0;
    for (auto& item : entries_) {
        if (item.second->reaped) continue;
        PollLocked(*item.second);
        if (item.second->reaped) ++reaped;
    }
    ForgetUnheldLocked();
    return reaped;
}

void ChildProcessTable::PollLocked(Entry& entry) {
    if (entry.reaped) return;
    siginfo_t info{};
    // Waiting through the pidfd cannot collect another process that took a reused pid.
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(entry.pidfd.Get()), &info,
                      WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // With WNOHANG and the child still running, waitid succeeds and leaves si_pid at the zero that
    // info was cleared to.
    if (rc == 0 && info.si_pid == 0) return;  // still running
    entry.reaped = true;
    entry.pidfd.Reset();
    // Any error other than EINTR also ends the entry, since its pidfd is already closed.
    if (rc < 0) {
        // Collected by a wait outside the table (ECHILD): the child is gone, its status with it.
        entry.statusKnown = false;
        return;
    }
    entry.statusKnown = true;
    // Only WEXITED is asked for, so the code is exited, killed or dumped; value is the signal
    // number in the latter two cases and the exit code otherwise.
    entry.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    entry.value = info.si_status;
}

void ChildProcessTable::ForgetUnheldLocked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // A use count of 1 means only the map holds the entry. Unreaped entries stay even when
        // unheld, so that ReapExited can still collect them.
        if (it->second->reaped && it->second.use_count() == 1) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}
