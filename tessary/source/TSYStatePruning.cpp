// Liveness of the sparse devices: their hello heartbeats, and the pruning of devices that went
// silent while no living application vouches for them.
#include <algorithm>
#include <chrono>

#include "DeviceApplication.h"
#include "Log.h"
#include "StringUtils.h"
#include "ProxySparseDevice.h"
#include "QZSDKApplication.h"
#include "TSYState.h"

// A negative value is ignored and the previous threshold stays. Zero turns pruning off, because
// PruneSparseDevices returns at once.
void TSYState::SetPruneThreshold(int32_t milliseconds) {
    if (milliseconds >= 0) {
        pruneThresholdMs = milliseconds;
    }
}

// A negative value is ignored, as with the threshold.
void TSYState::SetPruneSpinup(int32_t milliseconds) {
    if (milliseconds >= 0) {
        pruneSpinupMs = milliseconds;
    }
}

void TSYState::UpdateSparseDeviceHeartbeat(int32_t id) {
    // Only a registered device has a heartbeat to keep: hellos name any id a client likes.
    if (creationTimes.count(id) == 0) {
        return;
    }
    heartbeatTimes[id] = NowNanoseconds();
    QZLOG_TRACE("Received hello event from SD #%d", id);
}

// A device that has sent a hello is judged by its last one against pruneThresholdMs. One that
// never has is judged by its creation time against pruneSpinupMs. The integer division truncates
// to whole milliseconds, so 1000.9 ms of silence counts as 1000 and still passes a 1000 ms
// threshold.
bool TSYState::IsSparseDeviceActive(int32_t id) const {
    int64_t now = NowNanoseconds();
    auto heartbeat = heartbeatTimes.find(id);
    if (heartbeat != heartbeatTimes.end()) {
        return (now - heartbeat->second) / 1000000 <= pruneThresholdMs;
    }
    auto created = creationTimes.find(id);
    if (created != creationTimes.end()) {
        return (now - created->second) / 1000000 <= pruneSpinupMs;
    }
    // Every registered device has a creation time, so an id with neither time should not reach
    // here; it counts as inactive.
    QZLOG_FATAL("Sparse Device #%d does not have a known creation time.", id);
    return false;
}

// Shifts every heartbeat and creation time forward by the stall, capped at now so none lies in the
// future. With a stall of 250 ms, a hello 300 ms old reads as 50 ms old.
void TSYState::ExcuseStall(int64_t stalledNs) {
    if (stalledNs <= 0) {
        return;
    }
    const int64_t now = NowNanoseconds();
    for (auto* times : {&heartbeatTimes, &creationTimes}) {
        for (auto& entry : *times) {
            entry.second = std::min(entry.second + stalledNs, now);
        }
    }
}

namespace {

// The owner test shared by both application kinds: each process is examined once per pass.
bool IsOwnerProcessGone(BaseApplication* application, bool remote, std::set<int32_t>& examined,
                        std::set<int32_t>& living) {
    if (application == nullptr) {
        return true;
    }
    int32_t pid = application->GetPid();
    if (pid < 1) {
        return true;
    }
    // The result is cached per pid for the pass, so devices sharing one owner process ask about it
    // only once.
    if (examined.count(pid) != 0) {
        return living.count(pid) == 0;
    }
    examined.insert(pid);
    // A process on a remote device cannot be asked from here; its purge watches it.
    if (remote || application->IsRunning()) {
        living.insert(pid);
        return false;
    }
    return true;
}

}  // namespace

// A device application id takes precedence over an SDK application id. A device with neither has
// no owner to vouch for it, so only its silence decides.
bool TSYState::IsSparseDeviceOwnerGone(ProxySparseDevice* device, std::set<int32_t>& examined,
                                       std::set<int32_t>& living) {
    const SparseDeviceDescriptor* descriptor = device->GetDescriptor();
    if (descriptor->deviceApplicationId != 0) {
        DeviceApplication* application = deviceApplications.Find(static_cast<int32_t>(descriptor->deviceApplicationId));
        return IsOwnerProcessGone(application, application != nullptr && application->IsRemote(), examined, living);
    }
    if (descriptor->sdkApplicationId != 0) {
        QZSDKApplication* application = qzsdkApplications.Find(static_cast<int32_t>(descriptor->sdkApplicationId));
        return IsOwnerProcessGone(application, false, examined, living);
    }
    return true;
}

// A device is pruned only when its owner is gone and it is also silent past its threshold or
// spin-up time.
void TSYState::PruneSparseDevices() {
    if (pruneThresholdMs == 0) {
        return;
    }
    std::set<int32_t> examined;
    std::set<int32_t> living;
    std::vector<int32_t> silent;
    for (ProxySparseDevice* device : sparseDevices.Values()) {
        if (IsSparseDeviceOwnerGone(device, examined, living) && !IsSparseDeviceActive(device->GetDeviceId())) {
            silent.push_back(device->GetDeviceId());
        }
    }
    // Unregistering starts only after the scan over sparseDevices has finished.
    for (int32_t id : silent) {
        ProxySparseDevice* device = sparseDevices.Find(id);
        // The device can no longer be found here, so the log falls back to "Unknown".
        std::string name = device != nullptr ? device->GetDescriptor()->name : "Unknown";
        QZLOG_INFO("*** Pruning sparse device '%s' (#%d)", LogSafeText(name).c_str(), id);
        if (!UnregisterSparseDevice(id)) {
            QZLOG_ERROR("Failed to prune Sparse Device '%s' (#%d), failed to unregister.", LogSafeText(name).c_str(), id);
        }
    }
}
