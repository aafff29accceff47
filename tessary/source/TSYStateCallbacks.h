// What the server state tells its listeners about devices and channels. Listeners are called on
// the main thread, synchronously, in the order they were added.
#pragma once

#include <set>
#include <string>

class Channel;
class ProxySparseDevice;

class TSYStateCallbacks {
public:
    virtual ~TSYStateCallbacks() = default;

    // After the device's channels were registered.
    virtual void OnDeviceRegistered(ProxySparseDevice* device) = 0;
    virtual void OnDeviceInitialized(ProxySparseDevice* device) = 0;
    // After the device's channels were unregistered, before the device is deleted.
    virtual void OnDeviceUnregistered(ProxySparseDevice* device) = 0;
    virtual void OnChannelRegistered(ProxySparseDevice* device, Channel* channel) = 0;
    // After the channel left the channel registry.
    virtual void OnChannelUnregistered(ProxySparseDevice* device, Channel* channel) = 0;
    // The set of devices producing the channel changed.
    virtual void OnChannelMappingChanged(const std::string& channelName,
                                         const std::set<ProxySparseDevice*>& oldDevices,
                                         const std::set<ProxySparseDevice*>& newDevices) = 0;
};
