// Process descriptors: a descriptor that refers to one process for its whole life, so that
// waiting for it or signalling it can never reach another process that later gets the same id.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// A close-on-exec descriptor of process `pid`, or -1 with errno set.
inline int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends `signal` to the process of `pidfd`; 0 or -1 with errno set (ESRCH once it has ended).
inline int SignalPidFd(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}
