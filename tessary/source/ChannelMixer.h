// The mixing of one channel's producers through a plug-in's mixer instance. It follows the
// channel's producer set as a listener of the state for as long as it lives.
#pragma once

#include <set>
#include <string>

#include "ProducerData.h"
#include "TSYStateCallbacks.h"

class TSYState;

class ChannelMixer : public TSYStateCallbacks {
public:
    // Adds itself to the state's listeners; the destructor removes it.
    ChannelMixer(TSYState* state, const std::string& channelName);
    ~ChannelMixer() override;
    ChannelMixer(const ChannelMixer&) = delete;
    ChannelMixer& operator=(const ChannelMixer&) = delete;

    // Whether the plug-in's mixer instance exists and started.
    bool InitializeInstance();
    // Lets the mixer instance rework one batch of the channel's producer data in place.
    void MixProducerData(ProducerDataBatch& batch);
    const std::string& GetChannelName() const { return channelName; }
    const std::set<ProxySparseDevice*>& GetProducers() const { return producers; }

    void OnDeviceRegistered(ProxySparseDevice* device) override {}
    void OnDeviceInitialized(ProxySparseDevice* device) override {}
    void OnDeviceUnregistered(ProxySparseDevice* device) override;
    void OnChannelRegistered(ProxySparseDevice* device, Channel* channel) override {}
    void OnChannelUnregistered(ProxySparseDevice* device, Channel* channel) override {}
    void OnChannelMappingChanged(const std::string& channelName, const std::set<ProxySparseDevice*>& oldDevices,
                                 const std::set<ProxySparseDevice*>& newDevices) override;

private:
    TSYState* state;
    std::string channelName;
    std::set<ProxySparseDevice*> producers;
};
