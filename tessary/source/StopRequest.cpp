#include "StopRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

const int kSignals[] = {SIGINT, SIGABRT, SIGTERM, SIGHUP, SIGQUIT};
static_assert(sizeof(kSignals) / sizeof(kSignals[0]) == StopRequest::kSignalCount, "one entry per signal");

// Written by the signal handler, read by the main loop: lock-free atomics only.
std::atomic<uint32_t> requestCount{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "signal handlers need lock-free atomics");

// A pipe whose read end the main loop polls; the handler writes one byte to wake it.
int wakePipe[2] = {-1, -1};

void MakeWakePipe() {
    if (wakePipe[0] >= 0) {
        return;
    }
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        wakePipe[0] = ends[0];
        wakePipe[1] = ends[1];
    }
}

void WakeLoop() {
    if (wakePipe[1] >= 0) {
        int savedErrno = errno;
        char byte = 1;
        ssize_t ignored = write(wakePipe[1], &byte, 1);  // a full pipe already wakes the loop
        (void)ignored;
        errno = savedErrno;
    }
}

extern "C" void OnStopSignal(int) {
    requestCount.fetch_add(1, std::memory_order_relaxed);
    WakeLoop();
}

}  // namespace

StopRequest::StopRequest() {
    MakeWakePipe();
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; ++i) {
        sigaction(kSignals[i], &action, &previous_[i]);
    }
}

StopRequest::~StopRequest() {
    for (int i = 0; i < kSignalCount; ++i) {
        sigaction(kSignals[i], &previous_[i], nullptr);
    }
}

bool StopRequest::IsRequested() {
    return requestCount.load(std::memory_order_relaxed) != 0;
}

void StopRequest::Request() {
    OnStopSignal(0);
}

uint32_t StopRequest::Count() {
    return requestCount.load(std::memory_order_relaxed);
}

int StopRequest::GetWakeDescriptor() {
    return wakePipe[0];
}

void StopRequest::DrainWake() {
    if (wakePipe[0] < 0) {
        return;
    }
    char buffer[64];
    while (read(wakePipe[0], buffer, sizeof(buffer)) > 0) {
    }
}
