/*
 * Wraps a process id in a process descriptor, so that waiting and killing always reach that one
 * process, and keeps its final result once it has ended. A Process comes either from
 * ProcessFactory or from an existing pid. One from ProcessFactory carries a child-table entry and
 * a ProcessRunState holding captured output and the input pipe. One opened for an existing pid
 * attaches to the child table when that pid is a child there. Wait polls the descriptor and reads
 * the exit status through the child table. Finalize then stores the result, moves the captured
 * output into it and drops the run state and table entry, and later calls answer from the stored
 * result.
 */
#include "Process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ChildProcessTable.h"
#include "PidFd.h"
#include "Log.h"
#include "PathUtils.h"
#include "ProcessRunState.h"
#include "SystemInfo.h"
#include "UniqueFd.h"

namespace {

// Time-outs from this value on wait without limit.
constexpr uint64_t kUnlimitedFrom = 0xFFFFFFFFull;

// A process ended by a signal. SIGKILL after our own kill is the -1 of a deliberate kill; any other
// signal death is a crash.
ProcessResult ResultOfSignal(int signal, bool killRequested) {
    if (signal == SIGKILL && killRequested) return ProcessResult::FromExitCode(-1);
    // Any other signal death is coded as kSignalCodeBase plus the signal number, and FromExitCode
    // classifies that code.
    return ProcessResult::FromExitCode(static_cast<int32_t>(ProcessResult::kSignalCodeBase + static_cast<uint32_t>(signal)));
}

// Writes for the child's input stream. A write to a child that has closed its input must fail with
// EPIPE, not raise SIGPIPE and end this whole program: the signal is blocked for this thread during
// the write, and one it raised is taken back before the mask is restored.
ssize_t WriteInput(void* cookie, const char* data, size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    sigset_t pipeSignal;
    sigset_t previousMask;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending before this write is not ours to consume, so it is left
    // for the restored mask to deliver.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        const timespec noWait{0, 0};
        // A zero time-out takes the SIGPIPE this write raised off the pending set without waiting;
        // EINTR is retried.
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    // The mask and signal calls may overwrite errno, so the write's own error is handed back.
    errno = error;
    return written < 0 ? -1 : written;
}

int CloseInput(void* cookie) { return ::close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }

FILE* OpenInputStream(UniqueFd fd) {
    cookie_io_functions_t functions{};
    functions.write = WriteInput;
    functions.close = CloseInput;
    // The stream owns the descriptor only when it was created; on failure the UniqueFd still
    // closes it.
    FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd.Get())), "a", functions);
    if (stream != nullptr) fd.Release();
    return stream;
}

// The file name of a process's executable, or empty when it cannot be read (kernel threads,
// processes that are gone).
std::string ExecutableFileName(const std::string& procEntry) {
    char target[PATH_MAX];
    ssize_t length = ::readlink((procEntry + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return std::string();
    std::string path(target, static_cast<size_t>(length));
    // An executable replaced on disk while running still names the process.
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.erase(path.size() - kDeleted.size());
    }
    return GetBaseName(path);
}

}  // namespace

uint32_t GetCurrentPid() { return static_cast<uint32_t>(::getpid()); }

Process::Process(uint32_t pid) : pid_(pid) {
    // A pid of 0, or one beyond pid_t's range, gets no handle, so IsRunning reports false and Wait
    // reports kInvalidHandleCode.
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return;
    UniqueFd handle;
    // The child table is asked first. Only when it returns no entry is a descriptor opened
    // directly, and that descriptor stays -1 if opening fails.
    child_ = ChildProcessTable::Get().Attach(static_cast<pid_t>(pid), handle);
    if (!child_) handle.Reset(OpenPidFd(static_cast<pid_t>(pid)));
    handle_ = handle.Release();
}

Process::Process(uint32_t pid, int handle, std::shared_ptr<ChildProcessEntry> child,
                 std::unique_ptr<ProcessRunState> runState)
    : pid_(pid), handle_(handle), child_(std::move(child)), runState_(std::move(runState)) {}

Process::~Process() {
    // The run state goes first: destroying it stops and joins the output readers before the
    // descriptor and table entry are released.
    runState_.reset();
    CloseHandle();
    ReleaseChild();
}

// The moved-from object is left with handle -1, so its destructor closes nothing of ours.
Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      handle_(std::exchange(other.handle_, -1)),
      child_(std::move(other.child_)),
      killRequested_(other.killRequested_),
      runState_(std::move(other.runState_)),
      finalResult_(std::move(other.finalResult_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // This object's own state is released as in the destructor before the other's is taken
        // over.
        runState_.reset();
        CloseHandle();
        ReleaseChild();
        pid_ = other.pid_;
        handle_ = std::exchange(other.handle_, -1);
        child_ = std::move(other.child_);
        killRequested_ = other.killRequested_;
        runState_ = std::move(other.runState_);
        finalResult_ = std::move(other.finalResult_);
    }
    return *this;
}

bool Process::IsRunning() {
    // The descriptor becomes readable when the process ends, so a zero-time-out poll with nothing
    // ready means it still runs. A poll error also reads as not running.
    if (finalResult_ || handle_ < 0) return false;
    pollfd fd{handle_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&fd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

ProcessResult Process::Wait(uint64_t timeoutMs) {
    // Once a result has been finalized, later calls return it, even after the handle is closed.
    if (finalResult_) return *finalResult_;
    ProcessResult result;
    if (handle_ < 0 && !child_) {
        result.kind = ProcessResult::ERROR;
        result.code = ProcessResult::kInvalidHandleCode;
        return result;
    }
    // With no handle but a child entry, the descriptor wait is skipped and the child table is
    // asked directly.
    if (handle_ >= 0) {
        int error = 0;
        switch (WaitOnHandle(timeoutMs, error)) {
            case HandleWait::TIMED_OUT:
                return result;  // RUNNING, code 0
            case HandleWait::FAILED:
                result.kind = ProcessResult::ERROR;
                result.code = error == EBADF ? ProcessResult::kInvalidHandleCode : error;
                return result;
            case HandleWait::ENDED:
                break;
        }
    }
    result = ResultOfEndedProcess();
    // The table may still see the child running. Nothing is stored in that case, and a later Wait
    // tries again.
    if (result.kind == ProcessResult::RUNNING) return result;
    CloseHandle();
    return *Finalize(result);
}

Process::HandleWait Process::WaitOnHandle(uint64_t timeoutMs, int& error) {
    // Example: with timeoutMs 500 and a signal after 200 ms, the next poll waits the 300 ms left,
    // so EINTR does not lengthen the wait. A poll that wakes early with nothing ready also loops
    // until the deadline.
    const bool unlimited = timeoutMs >= kUnlimitedFrom;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
    for (;;) {
        int waitMs = -1;
        if (!unlimited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                            .count();
            waitMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        pollfd fd{handle_, POLLIN, 0};
        int ready = ::poll(&fd, 1, waitMs);
        if (ready > 0) {
            // POLLNVAL means the handle is not an open descriptor. It is reported as EBADF, which
            // Wait turns into kInvalidHandleCode.
            if (fd.revents & POLLNVAL) {
                error = EBADF;
                return HandleWait::FAILED;
            }
            return HandleWait::ENDED;
        }
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return HandleWait::FAILED;
        }
        if (ready == 0 && !unlimited && std::chrono::steady_clock::now() >= deadline) return HandleWait::TIMED_OUT;
    }
}

ProcessResult Process::ResultOfEndedProcess() {
    ProcessResult result;
    bool killRequested = killRequested_;
    if (child_) {
        ChildProcessTable::Status status = ChildProcessTable::Get().Poll(*child_);
        if (status.state == ChildProcessTable::State::RUNNING) return result;
        // A kill sent through another Process object for the same child is recorded in the table,
        // so it counts here too.
        killRequested = killRequested || status.killRequested;
        if (status.known) {
            return status.signaled ? ResultOfSignal(status.value, killRequested)
                                   : ProcessResult::FromExitCode(status.value);
        }
    }
    // The exit code of a process that is not our child (or whose status another wait took) cannot be
    // read; an end we caused ourselves is still known to be the kill.
    if (killRequested) return ProcessResult::FromExitCode(-1);
    result.kind = ProcessResult::ERROR;
    result.code = ProcessResult::kInvalidHandleCode;
    return result;
}

ProcessResult Process::Kill() {
    // With a stored result or no handle there is nothing to signal, and the wait below still gives
    // the answer.
    if (!finalResult_ && handle_ >= 0) {
        if (SignalPidFd(handle_, SIGKILL) == 0) {
            // Set before waiting, so the SIGKILL death reads as exit code -1 and not as a crash.
            killRequested_ = true;
            if (child_) ChildProcessTable::Get().MarkKillRequested(*child_);
        } else if (errno != ESRCH) {  // ESRCH: it has ended already; the wait below reads how
            const int error = errno;
            QZLOG_ERROR("Failed to terminate process %u: %s", pid_, GetSystemErrorText(error).c_str());
            ProcessResult result;
            result.code = error;
            return result;
        }
    }
    return Wait(kWaitForever);
}

const ProcessResult* Process::Finalize(const ProcessResult& result) {
    finalResult_.reset();
    QZLOG_VERBOSE("The result of finalizing pid %d is %d / 0x%x", static_cast<int>(pid_), static_cast<int>(result.kind),
                  static_cast<unsigned>(result.code));
    finalResult_ = std::make_unique<ProcessResult>(result);
    // SetResult stops the readers and copies the captured text and dropped-byte counts into the
    // stored result. The run state, with any input pipe not yet taken, is then destroyed.
    if (runState_) {
        runState_->SetResult(*finalResult_);
        runState_.reset();
    }
    // The stored result answers from now on; the child's record is no longer needed.
    ReleaseChild();
    return finalResult_.get();
}

FILE* Process::GetInputFileDescriptor() {
    if (!runState_) return nullptr;
    // The input can be taken only once; a second call finds no descriptor and logs EBADF.
    UniqueFd input = runState_->TakeInput();
    if (!input.IsValid()) {
        QZLOG_ERROR("Failed to map input to file: %s", std::strerror(EBADF));
        return nullptr;
    }
    FILE* stream = OpenInputStream(std::move(input));
    if (stream == nullptr) QZLOG_ERROR("Failed to map input to file: %s", std::strerror(errno));
    return stream;
}

std::vector<uint32_t> Process::FindRunningProcesses(const char* name) {
    std::vector<uint32_t> found;
    const bool byName = name != nullptr;
    // Only base names are compared, so "/usr/bin/tool" matches any process whose executable is
    // named "tool".
    const std::string pattern = byName ? GetBaseName(name) : std::string();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        QZLOG_ERROR("Failed to run Process32First: %s", GetSystemErrorText(errno).c_str());
        return found;
    }
    const uid_t self = ::geteuid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) continue;
        const std::string procEntry = std::string("/proc/") + entry->d_name;
        // Only this user's processes: others are not ours to list or kill.
        struct stat info;
        if (::stat(procEntry.c_str(), &info) != 0 || info.st_uid != self) continue;
        if (byName && ExecutableFileName(procEntry) != pattern) continue;
        // Each candidate is opened to check that it is still running, which leaves out processes
        // that ended after being listed.
        Process process(static_cast<uint32_t>(pid));
        if (process.IsRunning()) found.push_back(static_cast<uint32_t>(pid));
    }
    ::closedir(proc);
    return found;
}

bool Process::IsRunningByName(const char* name) { return !FindRunningProcesses(name).empty(); }

bool Process::KillByName(const char* name) {
    // Without a name every process of this user would match, this one included.
    if (name == nullptr || *name == '\0') return false;
    const std::vector<uint32_t> ids = FindRunningProcesses(name);
    for (uint32_t id : ids) {
        Process(id).Kill();
    }
    // True when anything matched, whether or not every kill succeeded.
    return !ids.empty();
}

int Process::ReapExitedChildren() { return ChildProcessTable::Get().ReapExited(); }

void Process::CloseHandle() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
}

void Process::ReleaseChild() { ChildProcessTable::Get().Release(child_); }
