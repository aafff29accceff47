#include "BaseApplication.h"

namespace {

// A negative pid names no process; Process takes an unsigned id.
uint32_t ToProcessId(int32_t pid) {
    return pid > 0 ? static_cast<uint32_t>(pid) : 0;
}

}  // namespace

BaseApplication::BaseApplication(int32_t pid)
    : pid(pid), process(std::make_unique<Process>(ToProcessId(pid))) {}

BaseApplication::~BaseApplication() = default;

bool BaseApplication::IsRunning() {
    return pid != 0 && process->IsRunning();
}

bool BaseApplication::Kill() {
    if (pid == 0) {
        return true;
    }
    return process->Kill().kind != ProcessResult::RUNNING;
}

ProcessResult BaseApplication::GetProcessResult() {
    return process->Wait(0);
}
