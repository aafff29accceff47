#include "TSYCommsStateCallbacks.h"

#include "TSYComms.h"

// Placeholder: the events of these changes are published once the comms hub's event support is in.
void TSYCommsStateCallbacks::OnDeviceRegistered(ProxySparseDevice* device) {}

void TSYCommsStateCallbacks::OnDeviceInitialized(ProxySparseDevice* device) {}

void TSYCommsStateCallbacks::OnDeviceUnregistered(ProxySparseDevice* device) {}

void TSYCommsStateCallbacks::OnChannelRegistered(ProxySparseDevice* device, Channel* channel) {}

void TSYCommsStateCallbacks::OnChannelUnregistered(ProxySparseDevice* device, Channel* channel) {}

void TSYCommsStateCallbacks::OnChannelMappingChanged(const std::string& channelName,
                                                     const std::set<ProxySparseDevice*>& oldDevices,
                                                     const std::set<ProxySparseDevice*>& newDevices) {}
