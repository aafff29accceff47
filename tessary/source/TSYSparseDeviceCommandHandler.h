// The requests through which a sparse device process joins the server, declares and withdraws
// its channels, reports readiness, sends statistics and device events, and leaves. Each
// registration becomes a ProxySparseDevice and each channel a ProxyChannel, handed to the state,
// which owns them and tells its listeners.
#pragma once

#include <cstdint>

#include "ACommandHandler.h"
#include "descriptors.pb.h"
#include "tsyrequests.pb.h"

class ProxySparseDevice;

class TSYSparseDeviceCommandHandler : public ACommandHandler {
public:
    TSYSparseDeviceCommandHandler(TSYComms* comms, TSYState* state);

    void RegisterCommands(CommandMap& commandMap) override;

    bool OnRegisterSparseDevice(AMessage* message);
    bool OnRegisterSparseDeviceChannels(AMessage* message);
    bool OnUnregisterSparseDeviceChannels(AMessage* message);
    bool OnReportSparseDeviceInitialized(AMessage* message);
    bool OnUnregisterSparseDevice(AMessage* message);
    bool OnSparseDeviceStatsUpdate(AMessage* message);
    bool OnSendSparseDeviceEvent(AMessage* message);

    // Enters the channel into the device's map of its role (a channel of a name the device has
    // registered already keeps the first one) and registers it; the channel's id. An observer
    // of a channel without producers asks for the channel's default producer.
    int32_t DoRegisterChannel(ProxySparseDevice* device, const qz::descriptors::data::ChannelDescription& description);

private:
    // The registered device of that id, or null.
    ProxySparseDevice* FindDevice(int32_t id) const;
    // Whether a registered device of that name belongs to an application that still runs (or to
    // none); otherwise the stale device is unregistered to make room.
    bool IsNameTaken(const std::string& name);
    // Registers the device of `request`, from `sender` (empty for this machine), with its pipe to
    // `reachableAddress` (none when empty), and answers the request.
    bool FinishRegisterSparseDevice(const qz::tsy::RegisterSparseDevice& request, const std::string& sender,
                                    const std::string& reachableAddress);
};
