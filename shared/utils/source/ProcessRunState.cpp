#include "ProcessRunState.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

#include "Log.h"
#include "ProcessException.h"
#include "SystemInfo.h"

namespace {
// Large enough that a child writing a lot (kept or thrown away) costs few reads.
constexpr size_t kReadChunk = 64 * 1024;
}

ProcessRunState::ProcessRunState(bool captureOutput, size_t limit, UniqueFd standardOutput,
                                 UniqueFd standardError, UniqueFd input)
    : input_(std::move(input)) {
    if (!captureOutput) return;
    // Without a way to wake the readers they could wait for ever on a pipe that a grandchild keeps
    // open, so this is a failure of the launch.
    stopEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent_.IsValid()) throw ProcessException("Failed to create pipes: " + GetSystemErrorText(errno));
    try {
        standardOutputReader_ = std::thread(MonitorStandardStream, stopEvent_.Get(), std::move(standardOutput),
                                            limit, &standardOutput_);
        standardErrorReader_ = std::thread(MonitorStandardStream, stopEvent_.Get(), std::move(standardError),
                                           limit, &standardError_);
    } catch (const std::system_error& error) {
        Stop();
        throw ProcessException(std::string("Failed to create pipes: ") + error.what());
    }
}

ProcessRunState::~ProcessRunState() { Stop(); }

void ProcessRunState::Stop() {
    if (stopEvent_.IsValid()) {
        const uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(stopEvent_.Get(), &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }
    if (standardOutputReader_.joinable()) standardOutputReader_.join();
    if (standardErrorReader_.joinable()) standardErrorReader_.join();
}

void ProcessRunState::SetResult(ProcessResult& result) {
    Stop();
    result.standardOutput = standardOutput_.text;
    result.standardError = standardError_.text;
    result.standardOutputDropped = standardOutput_.dropped;
    result.standardErrorDropped = standardError_.dropped;
}

UniqueFd ProcessRunState::TakeInput() { return std::move(input_); }

void ProcessRunState::MonitorStandardStream(int stopEvent, UniqueFd pipe, size_t limit, Capture* capture) {
    std::vector<char> buffer(kReadChunk);
    bool stopping = false;
    for (;;) {
        pollfd fds[2] = {{pipe.Get(), POLLIN, 0}, {stopEvent, POLLIN, 0}};
        // Once stopped, only look at what is already waiting; before, sleep until data or stop.
        int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            QZLOG_ERROR("error reading stdout/stderr: %s", GetSystemErrorText(errno).c_str());
            return;
        }
        if (fds[0].revents != 0) {
            ssize_t got = ::read(pipe.Get(), buffer.data(), buffer.size());
            if (got > 0) {
                size_t room = limit - std::min(limit, capture->text.size());
                size_t kept = std::min(room, static_cast<size_t>(got));
                capture->text.append(buffer.data(), kept);
                capture->dropped += static_cast<size_t>(got) - kept;
                continue;
            }
            if (got == 0) return;  // every writer has closed the pipe: nothing more can come
            if (errno == EINTR || errno == EAGAIN) continue;
            QZLOG_ERROR("error reading stdout/stderr: %s", GetSystemErrorText(errno).c_str());
            return;
        }
        if (stopping) return;
        if (fds[1].revents != 0) stopping = true;
    }
}
