/*
 * Implements the application record. The pid-only constructor attaches to the process only to
 * watch it. The other constructor keeps the given process and launched flag. Every query goes
 * through the held process, and Kill signals only a process that the record owns.
 */
#include "BaseApplication.h"

#include "Log.h"

std::shared_ptr<Process> BaseApplication::Attach(int32_t pid) {
    // A negative pid names no process; Process takes an unsigned id.
    return std::make_shared<Process>(pid > 0 ? static_cast<uint32_t>(pid) : 0u);
}

BaseApplication::BaseApplication(int32_t pid) : pid(pid), process(Attach(pid)) {}

BaseApplication::BaseApplication(int32_t pid, std::shared_ptr<Process> process, bool launched)
    : pid(pid), process(std::move(process)), launched(launched) {}

BaseApplication::~BaseApplication() = default;

bool BaseApplication::IsRunning() {
    // Pid 0 reads as not running before the process is asked.
    return pid != 0 && process != nullptr && process->IsRunning();
}

bool BaseApplication::Kill() {
    if (pid == 0) {
        return true;
    }
    if (!OwnsLaunchedProcess()) {
        QZLOG_WARNING("Not killing process %d: this server did not launch it", static_cast<int>(pid));
        return false;
    }
    return process->Kill().kind != ProcessResult::RUNNING;
}

ProcessResult BaseApplication::GetProcessResult() {
    if (process == nullptr) {
        ProcessResult none;
        none.kind = ProcessResult::ERROR;
        none.code = ProcessResult::kInvalidHandleCode;
        return none;
    }
    return process->Wait(0);
}
