// The front-end requests on statistics and pruning: fetching the statistics of sparse devices,
// switching automatic statistics collection for the server and every device, reading and changing
// when a silent device is pruned, and removing a device at once.

#include <string>
#include <vector>

#include "DeviceExchange.h"
#include "FrontendCommandHandler.h"
#include "Log.h"
#include "ProxySparseDevice.h"
#include "TSYState.h"
#include "sparsedevicerequests.pb.h"

bool FrontendCommandHandler::OnGetDeviceStats(AMessage* message) {
    qz::tsy::GetDeviceStats request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    // The answer is all or nothing and taken in the order of the names, as if the devices had been
    // asked one after the other up to the first that fails; they are asked at once, up to the
    // first name that no device has.
    std::vector<ProxySparseDevice*> devices;
    for (const std::string& name : request.device_names()) {
        ProxySparseDevice* device = state->GetSparseDeviceByName(name);
        if (device == nullptr) {
            break;
        }
        devices.push_back(device);
    }
    DeviceExchange exchange(comms, kDeviceRequestTimeoutMs);
    const qz::sd::RequestStats ask;
    std::vector<qz::sd::RequestStats::Reply> replies(devices.size());
    std::vector<qz::sd::RequestStats::Error> refusals(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        exchange.Add(devices[i], ask, replies[i], &refusals[i]);
    }
    // Known once every device answered, or once a device before any still silent one failed.
    exchange.Run([&] {
        for (size_t i = 0; i < devices.size(); ++i) {
            if (!exchange.IsEnded(i)) {
                return false;
            }
            if (!exchange.IsReplied(i)) {
                return true;
            }
        }
        return true;
    });
    qz::tsy::GetDeviceStats::Reply reply;
    for (int i = 0; i < request.device_names_size(); ++i) {
        const std::string& name = request.device_names(i);
        if (static_cast<size_t>(i) >= devices.size()) {
            return MessageUtils::SendError<qz::tsy::GetDeviceStats::Error>(replyPipe,
                                                                            "sparse device not found: '" + name + "'");
        }
        // A device's own error is no statistics either: its text stays with the device.
        if (!exchange.IsReplied(i)) {
            return MessageUtils::SendError<qz::tsy::GetDeviceStats::Error>(
                replyPipe, "failed to retrieve stats from sparse device '" + name + "'");
        }
        qz::tsy::DeviceStatEntry* entry = reply.add_entries();
        entry->set_device_name(name);
        entry->mutable_stats()->Swap(replies[i].mutable_stats());
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::OnEnableAutomaticStatsCollection(AMessage* message) {
    qz::tsy::EnableAutomaticStatsCollection request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const bool enable = request.enable();
    if (enable == state->IsStatsUpdatesEnabled()) {
        return SendReply(qz::tsy::EnableAutomaticStatsCollection::Reply());
    }
    if (!state->TryEnableStatsUpdates(enable)) {
        return MessageUtils::SendError<qz::tsy::EnableAutomaticStatsCollection::Error>(
            replyPipe, "Server couldn't toggle stats state.");
    }
    const std::vector<ProxySparseDevice*> devices = state->GetSparseDeviceRegistry().Values();
    DeviceExchange exchange(comms, kDeviceRequestTimeoutMs);
    qz::sd::EnableAutomaticStatsCollection command;
    command.set_enable(enable);
    std::vector<qz::sd::EnableAutomaticStatsCollection::Reply> replies(devices.size());
    std::vector<qz::sd::EnableAutomaticStatsCollection::Error> refusals(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        exchange.Add(devices[i], command, replies[i], &refusals[i]);
    }
    exchange.Run();
    // A device that refused did not switch: it is named with the silent ones.
    std::string failed;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!exchange.IsReplied(i)) {
            failed += (failed.empty() ? "" : ",") + devices[i]->GetDescriptor()->name;
        }
    }
    if (!failed.empty()) {
        return MessageUtils::SendError<qz::tsy::EnableAutomaticStatsCollection::Error>(
            replyPipe, "Failed to toggle auto stats for: '" + failed + "'");
    }
    return SendReply(qz::tsy::EnableAutomaticStatsCollection::Reply());
}

bool FrontendCommandHandler::OnGetDevicePruneSettings(AMessage* /*message*/) {
    qz::tsy::GetDevicePruneSettings::Reply reply;
    reply.set_prune_spinup(static_cast<uint32_t>(state->GetPruneSpinup()));
    reply.set_prune_threshold(static_cast<uint32_t>(state->GetPruneThreshold()));
    return SendReply(reply);
}

bool FrontendCommandHandler::OnSetDevicePruneSettings(AMessage* message) {
    qz::tsy::SetDevicePruneSettings request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    // Taken as signed 32-bit milliseconds: a value of 2^31 or more reads as negative and leaves
    // its setting as it is.
    state->SetPruneSpinup(static_cast<int32_t>(request.prune_spinup()));
    state->SetPruneThreshold(static_cast<int32_t>(request.prune_threshold()));
    return SendReply(qz::tsy::SetDevicePruneSettings::Reply());
}

bool FrontendCommandHandler::OnPruneDevice(AMessage* message) {
    qz::tsy::PruneDevice request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    ProxySparseDevice* device = FindDeviceByName(request.device_name());
    if (device == nullptr) {
        return MessageUtils::SendError<qz::tsy::PruneDevice::Error>(replyPipe,
                                                                     "No device with name " + request.device_name());
    }
    const int32_t id = device->GetDeviceId();
    QZLOG_VERBOSE("Pruning sparse device '%s' (#%d) on request", request.device_name().c_str(), id);
    state->UnregisterSparseDevice(id);
    return SendReply(qz::tsy::PruneDevice::Reply());
}
