// Turns the state's device and channel changes into server events published by the comms hub.
#pragma once

#include "TSYStateCallbacks.h"

class TSYComms;
class TSYState;

// Implements the state's callback interface. Every override publishes through comms, and only
// OnChannelMappingChanged also reads state.
struct TSYCommsStateCallbacks : public TSYStateCallbacks {
    TSYCommsStateCallbacks(TSYComms* comms, TSYState* state) : comms(comms), state(state) {}

    void OnDeviceRegistered(ProxySparseDevice* device) override;
    void OnDeviceInitialized(ProxySparseDevice* device) override;
    void OnDeviceUnregistered(ProxySparseDevice* device) override;
    void OnChannelRegistered(ProxySparseDevice* device, Channel* channel) override;
    void OnChannelUnregistered(ProxySparseDevice* device, Channel* channel) override;
    void OnChannelMappingChanged(const std::string& channelName, const std::set<ProxySparseDevice*>& oldDevices,
                                 const std::set<ProxySparseDevice*>& newDevices) override;

    // Dereferenced without a null check in every callback, so it must be set and must outlive this
    // object.
    TSYComms* comms;
    // Used only to ask whether a channel has a mixer, also without a null check.
    TSYState* state;
};
