// The device-application processes the server launches: their command lines, the kills it is
// asked for, and what it started that is still running when it stops.
#include <chrono>
#include <map>
#include <memory>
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

using ProcessMap = std::map<uint32_t, std::shared_ptr<Process>>;

bool AnyRunning(const ProcessMap& processes) {
    for (const auto& entry : processes) {
        if (entry.second->IsRunning()) {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t TSYState::LaunchDeviceApplication(const DeviceApplicationDescriptor& descriptor, bool noAutoMapping,
                                           const std::string& label) {
    if (!descriptor.FromManifest) {
        // A self-registered application's launch word is only its name, given by a client.
        QZLOG_ERROR("Refusing to launch '%s': only applications defined in a manifest are launched",
                    descriptor.ApplicationName.c_str());
        return 0;
    }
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
        const uint32_t pid = process.GetPid();
        launchedProcesses[pid] = std::make_shared<Process>(std::move(process));
        return pid;
    } catch (const ProcessException& error) {
        QZLOG_ERROR("Failed to launch application process %s", error.what());
        return 0;
    }
}

bool TSYState::IsLaunchedProcess(uint32_t pid) const {
    return FindLaunchedProcess(pid) != nullptr;
}

std::shared_ptr<Process> TSYState::FindLaunchedProcess(uint32_t pid) const {
    auto found = launchedProcesses.find(pid);
    // An ended child may have been reaped, and its id given to another program since.
    if (found == launchedProcesses.end() || !found->second->IsRunning()) {
        return nullptr;
    }
    return found->second;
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
    if (!application->OwnsLaunchedProcess()) {
        QZLOG_WARNING("Not killing application %u (%s): this server did not launch it, and it did not agree to quit",
                      application->GetId(), application->ToString().c_str());
        return;
    }
    QZLOG_VERBOSE("Killing process directly");
    application->Kill();
}

void TSYState::AwaitProcessExit(uint32_t pid) {
    auto launched = launchedProcesses.find(pid);
    if (launched != launchedProcesses.end()) {
        processesAwaitingExit[pid] = std::move(launched->second);
        launchedProcesses.erase(launched);
    }
}

void TSYState::FinalizeExitedProcesses() {
    // The one place where ended children are collected, so that none lingers looking alive.
    Process::ReapExitedChildren();
    // A launched process that ended is let go once no application record holds it: the purge
    // of an application reads how its process ended through the record's own share.
    for (auto it = launchedProcesses.begin(); it != launchedProcesses.end();) {
        if (it->second.use_count() == 1 && !it->second->IsRunning()) {
            it = launchedProcesses.erase(it);
        } else {
            ++it;
        }
    }
    if (processesAwaitingExit.empty()) {
        return;
    }
    QZLOG_VERBOSE("Checking %zu processes", processesAwaitingExit.size());
    for (auto it = processesAwaitingExit.begin(); it != processesAwaitingExit.end();) {
        unsigned long long pid = it->first;
        if (it->second->Wait(0).kind == ProcessResult::RUNNING) {
            QZLOG_VERBOSE("Process %llu is still running", pid);
            ++it;
        } else {
            QZLOG_VERBOSE("Process %llu has exited", pid);
            it = processesAwaitingExit.erase(it);
        }
    }
}

void TSYState::CleanupLaunchedProcesses() {
    ProcessMap launched;
    launched.swap(launchedProcesses);
    if (!launched.empty()) {
        // Applications told that the server stops get a moment to end by themselves.
        auto graceEnd = std::chrono::steady_clock::now() + kShutdownGrace;
        while (AnyRunning(launched) && std::chrono::steady_clock::now() < graceEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Through the launch's own handles: an id reused by another program is never signalled.
        for (auto& entry : launched) {
            if (entry.second->IsRunning()) {
                QZLOG_INFO("Killing launched process %llu", static_cast<unsigned long long>(entry.first));
                entry.second->Kill();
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
