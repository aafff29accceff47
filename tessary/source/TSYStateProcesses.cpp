// The device-application processes the server launches: their command lines, the kills it is
// asked for, and what it started that is still running when it stops.
#include <chrono>
#include <thread>

#include "DeviceApplication.h"
#include "Log.h"
#include "Logger.h"
#include "LoggingOptions.h"
#include "Process.h"
#include "ProcessFactory.h"
#include "ProxySparseDevice.h"
#include "TSYState.h"
#include "sparsedevicerequests.pb.h"

namespace {

// How long a launched application may take to show that it did not start.
const uint64_t kLaunchCheckMs = 500;
// At shutdown: how long launched applications may take to end by themselves, and how long the
// server waits for the ones it asked to quit.
const auto kShutdownGrace = std::chrono::seconds(1);
const auto kQuitWait = std::chrono::seconds(5);
const auto kQuitPollStep = std::chrono::milliseconds(100);

bool AnyRunning(const std::set<uint32_t>& pids) {
    for (uint32_t pid : pids) {
        if (Process(pid).IsRunning()) {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t TSYState::LaunchDeviceApplication(const DeviceApplicationDescriptor& descriptor, bool noAutoMapping,
                                           const std::string& label) {
    if (descriptor.LaunchWords.empty() || descriptor.LaunchWords.front().empty()) {
        QZLOG_ERROR("Failed to launch application process %s",
                    ("'" + descriptor.ApplicationName + "' has no program to launch").c_str());
        return 0;
    }
    std::vector<std::string> arguments = descriptor.LaunchWords;
    for (const std::string& word : GetLoggingArguments(GetLogger())) {
        arguments.push_back(word);
    }
    arguments.push_back("--override-app-label");
    arguments.push_back(label.empty() ? descriptor.ApplicationName : label);
    arguments.push_back("--app-name");
    arguments.push_back(descriptor.ApplicationName);
    if (noAutoMapping) {
        arguments.push_back("--no-auto-mapping");
    }
    try {
        ProcessFactory factory(arguments);
        factory.RunInExecutableDirectory().RunDetached();
        Process process = factory.Spawn();
        ProcessResult early = process.Wait(kLaunchCheckMs);
        if (early.kind != ProcessResult::RUNNING) {
            QZLOG_ERROR("Device application '%s' exited immediately (exit code %d)", arguments.front().c_str(),
                        early.code);
            return 0;
        }
        launchedProcesses.insert(process.GetPid());
        return process.GetPid();
    } catch (const ProcessException& error) {
        QZLOG_ERROR("Failed to launch application process %s", error.what());
        return 0;
    }
}

bool TSYState::IsLaunchedProcess(uint32_t pid) const {
    return launchedProcesses.count(pid) != 0;
}

void TSYState::QueueDeviceApplicationKill(int32_t id) {
    pendingKills.insert(id);
}

void TSYState::KillPendingDeviceApplications() {
    std::set<int32_t> queued;
    queued.swap(pendingKills);
    for (int32_t id : queued) {
        if (DeviceApplication* application = deviceApplications.Find(id)) {
            KillDeviceApplication(application);
        }
    }
}

void TSYState::KillDeviceApplication(DeviceApplication* application) {
    if (!application->IsRunning()) {
        QZLOG_VERBOSE("App process already dead");
        return;
    }
    if (application->IsInitialized()) {
        for (ProxySparseDevice* device : sparseDevices.Values()) {
            if (device->GetDescriptor()->deviceApplicationId != application->GetId()) {
                continue;
            }
            // Only the Reply accepts the request: the device's own Error counts as no answer.
            qz::sd::QuitApplication request;
            qz::sd::QuitApplication::Reply reply;
            if (device->SendReceive(request, reply, kQuitRequestTimeoutMs)) {
                AwaitProcessExit(static_cast<uint32_t>(application->GetPid()));
                return;
            }
        }
    }
    QZLOG_VERBOSE("Killing process directly");
    application->Kill();
}

void TSYState::AwaitProcessExit(uint32_t pid) {
    if (launchedProcesses.erase(pid) != 0) {
        processesAwaitingExit.insert(pid);
    }
}

void TSYState::FinalizeExitedProcesses() {
    // The one place where ended children are collected, so that none lingers looking alive.
    Process::ReapExitedChildren();
    if (processesAwaitingExit.empty()) {
        return;
    }
    QZLOG_VERBOSE("Checking %zu processes", processesAwaitingExit.size());
    for (auto it = processesAwaitingExit.begin(); it != processesAwaitingExit.end();) {
        unsigned long long pid = *it;
        if (Process(*it).Wait(0).kind == ProcessResult::RUNNING) {
            QZLOG_VERBOSE("Process %llu is still running", pid);
            ++it;
        } else {
            QZLOG_VERBOSE("Process %llu has exited", pid);
            it = processesAwaitingExit.erase(it);
        }
    }
}

void TSYState::CleanupLaunchedProcesses() {
    std::set<uint32_t> launched;
    launched.swap(launchedProcesses);
    if (!launched.empty()) {
        // Applications told that the server stops get a moment to end by themselves.
        auto graceEnd = std::chrono::steady_clock::now() + kShutdownGrace;
        while (AnyRunning(launched) && std::chrono::steady_clock::now() < graceEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (uint32_t pid : launched) {
            Process process(pid);
            if (process.IsRunning()) {
                QZLOG_INFO("Killing launched process %llu", static_cast<unsigned long long>(pid));
                process.Kill();
            }
        }
    }
    auto waitStart = std::chrono::steady_clock::now();
    while (!processesAwaitingExit.empty()) {
        if (std::chrono::steady_clock::now() - waitStart >= kQuitWait) {
            QZLOG_WARNING("Failed to kill some launched processes");
            break;
        }
        FinalizeExitedProcesses();
        if (!processesAwaitingExit.empty()) {
            std::this_thread::sleep_for(kQuitPollStep);
        }
    }
    FinalizeExitedProcesses();  // collects what was killed
}
