/*
 * Names the calling thread for the kernel, cut to 15 bytes, and keeps the full name of up to 255
 * bytes in a per-thread buffer that GetCurrentThreadName returns.
 */
#include "ThreadName.h"

#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr size_t kThreadNameBufferSize = 256;
// The kernel keeps 16 bytes, the terminating zero included.
constexpr size_t kSystemThreadNameLength = 15;

thread_local char threadName[kThreadNameBufferSize] = {0};

}  // namespace

void SetCurrentThreadName(const std::string& name) {
    std::string systemName = name.substr(0, kSystemThreadNameLength);
    pthread_setname_np(pthread_self(), systemName.c_str());
    std::snprintf(threadName, sizeof(threadName), "%s", name.c_str());
}

std::string GetCurrentThreadName() {
    // A thread with no name reports its kernel thread id, which is then cached in the buffer.
    if (threadName[0] == '\0') {
        std::snprintf(threadName, sizeof(threadName), "%u", static_cast<unsigned>(syscall(SYS_gettid)));
    }
    return threadName;
}
