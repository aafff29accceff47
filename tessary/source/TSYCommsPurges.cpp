// The comms hub's purges of applications that are gone: device applications on the workstation
// whose process ended, device applications on a remote device that the device-bridge tool finds
// gone, and SDK applications whose process ended or that lost their last sparse device. Each
// purge takes the application's sparse devices with it and tells the clients.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DeviceApplication.h"
#include "Log.h"
#include "ProxySparseDevice.h"
#include "QZSDKApplication.h"
#include "QzlinkAccessor.h"
#include "StringUtils.h"
#include "TSYComms.h"
#include "TSYState.h"
#include "tsyevents.pb.h"

namespace {

// The component of a remote application's package whose state tells whether it runs.
const char* const kRemoteComponent = ".fullscreen";

// Asks the device-bridge tool whether the remote application `package` on device `serial` is
// gone (`listed` false when the device itself is). Runs beside the main loop.
void CheckRemoteApplication(const std::string& serial, const std::string& package, bool& gone, bool& listed) {
    gone = false;
    listed = true;
    // The accessor removes any port it forwarded when it goes, at the end of this function.
    QzlinkAccessor accessor(serial);
    std::vector<std::string> devices;
    if (!accessor.GetConnectedDevices(devices)) {
        QZLOG_INFO("... waiting for qzlink to recover");
        return;
    }
    if (std::find(devices.begin(), devices.end(), serial) == devices.end()) {
        QZLOG_INFO("... device %s is gone", LogSafeText(serial).c_str());
        gone = true;
        listed = false;
        return;
    }
    QZLOG_VERBOSE("... device %s is still here", LogSafeText(serial).c_str());
    int32_t packageState = QzlinkAccessor::kPackageUnknown;
    if (!accessor.GetPackageState(packageState, package, kRemoteComponent)) {
        if (accessor.LastRunTimedOut()) {
            // A tool that did not answer in time says nothing about the application.
            QZLOG_INFO("... qzlink did not answer in time; checking %s again later", LogSafeText(serial).c_str());
            return;
        }
        gone = true;
        return;
    }
    switch (packageState) {
        case QzlinkAccessor::kPackageNotReady:
        case QzlinkAccessor::kPackageRunning:
        case QzlinkAccessor::kPackageOnPause:
        case QzlinkAccessor::kPackagePaused:
            return;
        case QzlinkAccessor::kPackageOnStop:
        case QzlinkAccessor::kPackageSigkillSent:
            break;
        default:
            QZLOG_WARNING("unknown package state %d... assuming YR device server is in trouble",
                          static_cast<int>(packageState));
            break;
    }
    gone = true;
}

}  // namespace

void TSYComms::PurgeDeadDeviceApplications() {
    int64_t now = NowNanoseconds();
    if (Elapsed(lastLocalPurge, now, kLocalPurgePeriodMs)) {
        for (DeviceApplication* application : state->GetDeviceApplicationRegistry().Values()) {
            if (!application->IsRemote()) {
                PurgeDeadLocalDeviceApplication(application);
            }
        }
        // Listeners made for ids under which no device registered in time.
        dataRouter->ReleaseUnclaimedListeners(state->GetPruneSpinup());
        lastLocalPurge = NowNanoseconds();
    }
    if (Elapsed(lastRemotePurge, now, kRemotePurgePeriodMs)) {
        for (DeviceApplication* application : state->GetDeviceApplicationRegistry().Values()) {
            if (application->IsRemote()) {
                PurgeDeadRemoteDeviceApplication(application);
            }
        }
        lastRemotePurge = NowNanoseconds();
    }
}

void TSYComms::UnregisterApplicationDevices(uint32_t deviceApplicationId, uint32_t sdkApplicationId) {
    for (ProxySparseDevice* device : state->GetSparseDeviceRegistry().Values()) {
        const SparseDeviceDescriptor* descriptor = device->GetDescriptor();
        // Id 0 names no application: devices without an owner are never taken along.
        bool owned = (deviceApplicationId != 0 && descriptor->deviceApplicationId == deviceApplicationId) ||
                     (sdkApplicationId != 0 && descriptor->sdkApplicationId == sdkApplicationId);
        if (!owned) {
            continue;
        }
        QZLOG_VERBOSE("Unregistering its sparse device %s %u", LogSafeText(descriptor->name).c_str(),
                      static_cast<unsigned>(device->GetDeviceId()));
        // One device that cannot be unregistered does not keep the others.
        state->UnregisterSparseDevice(device->GetDeviceId());
    }
}

void TSYComms::PurgeDeadLocalDeviceApplication(DeviceApplication* application) {
    const qz::descriptors::data::DeviceApplicationDescription description = application->GetDescription();
    const ProcessResult result = application->GetProcessResult();
    const long long pid = static_cast<long long>(description.pid());
    QZLOG_VERBOSE("process %s, pid %lld, running: %d", LogSafeText(description.name()).c_str(), pid,
                  result.kind == ProcessResult::RUNNING ? 1 : 0);
    if (result.kind == ProcessResult::RUNNING) {
        return;
    }
    const uint32_t id = application->GetId();
    QZLOG_VERBOSE("Cleaning up exited process '%s', id %u, pid %lld", LogSafeText(description.name()).c_str(), id, pid);
    UnregisterApplicationDevices(id, 0);
    state->UnregisterDeviceApplication(static_cast<int32_t>(id));
    // The record is gone: only the copies taken above are used from here on.
    const bool crashed = result.kind == ProcessResult::CRASHED;
    QZLOG_VERBOSE("process %s, pid %lld, crashed: %d, exit: %d", LogSafeText(description.name()).c_str(), pid,
                  crashed ? 1 : 0, static_cast<int>(result.code));
    if (pid > 0 && crashed) {
        char text[32];
        std::snprintf(text, sizeof text, "exit code 0x%x", static_cast<unsigned>(static_cast<uint32_t>(result.code)));
        qz::tsy::DeviceApplicationCrashedEvent crash;
        crash.set_application_id(id);
        crash.set_message(text);
        SendServerEvent(crash);
    }
    qz::tsy::DeviceApplicationUnregisteredEvent unregistered;
    unregistered.set_application_id(id);
    SendServerEvent(unregistered);
}

void TSYComms::PurgeDeadRemoteDeviceApplication(DeviceApplication* application) {
    const std::string serial = application->GetDeviceSerial();
    const uint32_t id = application->GetId();
    QZLOG_VERBOSE("Checking apps for device: %s", LogSafeText(serial).c_str());
    // A device that spoke lately vouches for its application without asking the device.
    for (ProxySparseDevice* device : state->GetSparseDeviceRegistry().Values()) {
        if (device->GetDescriptor()->deviceApplicationId == id && state->IsSparseDeviceActive(device->GetDeviceId())) {
            QZLOG_VERBOSE("Activity on %s, assuming alive.", device->GetDescriptor()->name.c_str());
            return;
        }
    }
    if (!remotePurgesUnderWay.insert(id).second) {
        return;  // the last check has not ended yet
    }
    QZLOG_INFO("Did not see activity from sparse device for %s, checking device connection.",
               LogSafeText(serial).c_str());
    // The tool is asked beside the main loop; what it says is acted on there.
    struct Check {
        bool gone = false;
        bool listed = true;
    };
    auto check = std::make_shared<Check>();
    const std::string package = application->GetDescriptor().ApplicationName;
    auto ask = [check, serial, package]() -> RemoteDeviceWork::Wait {
        return [check, serial, package] { CheckRemoteApplication(serial, package, check->gone, check->listed); };
    };
    auto act = [this, check, id, serial] {
        remotePurgesUnderWay.erase(id);
        if (check->gone) {
            RemoveRemoteDeviceApplication(id, serial, check->listed);
        }
    };
    remoteWork->Post(serial, RemoteDeviceWork::Origin::Server, ask, act,
                     [this, id](const std::string&) { remotePurgesUnderWay.erase(id); });
}

void TSYComms::RemoveRemoteDeviceApplication(uint32_t id, const std::string& serial, bool listed) {
    // Unregistered meanwhile by another road: nothing is left to do.
    if (state->GetDeviceApplicationRegistry().Find(static_cast<int32_t>(id)) == nullptr) {
        return;
    }
    DropRemoteDevice(serial, listed);
    // The application goes once its device was let go: a later job of the same device ends after.
    auto unregister = [this, id] {
        DeviceApplication* application = state->GetDeviceApplicationRegistry().Find(static_cast<int32_t>(id));
        if (application == nullptr) {
            return;
        }
        const qz::descriptors::data::DeviceApplicationDescription description = application->GetDescription();
        QZLOG_INFO("Cleaning up exited process '%s', id %u, pid %lld, host %s", LogSafeText(description.name()).c_str(),
                   id, static_cast<long long>(description.pid()), LogSafeText(description.remote_device()).c_str());
        UnregisterApplicationDevices(id, 0);
        state->UnregisterDeviceApplication(static_cast<int32_t>(id));
        qz::tsy::DeviceApplicationUnregisteredEvent unregistered;
        unregistered.set_application_id(id);
        SendServerEvent(unregistered);
    };
    remoteWork->Post(serial, RemoteDeviceWork::Origin::Server, nullptr, unregister,
                     [unregister](const std::string&) { unregister(); });
}

void TSYComms::PurgeDeadQZSDKApplications() {
    int64_t now = NowNanoseconds();
    if (!Elapsed(lastSDKPurge, now, kSDKPurgePeriodMs)) {
        return;
    }
    lastSDKPurge = now;
    for (QZSDKApplication* application : state->GetQZSDKApplicationRegistry().Values()) {
        const uint32_t id = application->GetId();
        bool dead = false;
        if (application->GetProcessResult().kind != ProcessResult::RUNNING) {
            QZLOG_VERBOSE("QZSDK process died.");
            dead = true;
        } else {
            QZLOG_VERBOSE("QZSDK process still alive, checking sparse devices.");
            std::vector<ProxySparseDevice*> devices = state->GetSparseDeviceRegistry().Values();
            bool hasDevice = std::any_of(devices.begin(), devices.end(), [id](ProxySparseDevice* device) {
                return id != 0 && device->GetDescriptor()->sdkApplicationId == id;
            });
            if (hasDevice) {
                application->SetHadDevice(true);
            } else if (application->HadDevice()) {
                QZLOG_VERBOSE("QZSDK process still alive, but has no more sparse devices.");
                dead = true;
            }
        }
        if (dead) {
            RemoveQZSDKApplication(application);
        }
    }
}

void TSYComms::RemoveQZSDKApplication(QZSDKApplication* application) {
    const qz::descriptors::data::QZSDKApplicationDescription description = application->GetDescription();
    const uint32_t id = application->GetId();
    QZLOG_VERBOSE("Cleaning up exited/disconnected process '%s', id %u, pid %lld",
                  LogSafeText(description.name()).c_str(), id, static_cast<long long>(description.pid()));
    UnregisterApplicationDevices(0, id);
    state->UnregisterQZSDKApplication(static_cast<int32_t>(id));
    qz::tsy::QZSDKApplicationUnregisteredEvent unregistered;
    unregistered.set_application_id(id);
    SendServerEvent(unregistered);
}
