// The mixing of one channel's producers through a plug-in's mixer instance. It follows the
// channel's producer set as a listener of the state for as long as it lives, tells the mixer's
// listeners of every change and offers the mixer the server interface.
//
// The instance is plug-in code: every call into it is guarded, so a mixer that throws is logged
// and the server keeps running.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "ChannelMixerPluginInterface.h"
#include "ProducerData.h"
#include "TSYStateCallbacks.h"

class TSYState;

class ChannelMixer : public TSYStateCallbacks, public IChannelMixerServerInterface {
public:
    // Adds itself to the state's listeners; the destructor removes it and destroys the instance.
    ChannelMixer(const IChannelMixerPluginInterface* table, TSYState* state, const std::string& channelName);
    ~ChannelMixer() override;
    ChannelMixer(const ChannelMixer&) = delete;
    ChannelMixer& operator=(const ChannelMixer&) = delete;

    // Asks the plug-in for the instance; false when it made none.
    bool CreateInstance(const std::string& mixerName, const ConfigurationSettingsMap& settings);
    bool HasInstance() const { return instance != nullptr; }
    // Whether the instance exists and started.
    bool InitializeInstance();

    // Lets the instance rework one batch of the channel's producer data in place. False (logged)
    // when the instance threw or left data of another channel type; the batch is then emptied.
    bool MixProducerData(ProducerDataBatch& batch);
    // The instance's absolute-data operations. False when the instance threw (logged) or, for
    // the data it yields, when that is of another channel type (dropped, logged).
    bool SetAbsoluteData(std::shared_ptr<IData>& result, const std::string& typeName, const std::string& data,
                         bool merge);
    // False also when the mixer has no absolute-data support.
    bool GetAbsoluteData(std::string& typeName, std::string& data);
    bool ResetAbsoluteData();

    const std::string& GetChannelName() const { return channelName; }

    // The server interface.
    void AddListener(IChannelMixerListener* listener) override;
    void RemoveListener(IChannelMixerListener* listener) override;
    std::vector<ChannelMixerProducer> GetProducers() override;

    void OnDeviceRegistered(ProxySparseDevice* device) override {}
    void OnDeviceInitialized(ProxySparseDevice* device) override {}
    void OnDeviceUnregistered(ProxySparseDevice* device) override;
    void OnChannelRegistered(ProxySparseDevice* device, Channel* channel) override {}
    void OnChannelUnregistered(ProxySparseDevice* device, Channel* channel) override {}
    void OnChannelMappingChanged(const std::string& channelName, const std::set<ProxySparseDevice*>& oldDevices,
                                 const std::set<ProxySparseDevice*>& newDevices) override;

private:
    // Runs one call into plug-in code; false (logged with `what`) when it threw.
    template <typename Call>
    bool Guard(const char* what, Call&& call);
    // True when every entry holds data of the channel's type.
    bool HoldsChannelType(const ProducerDataBatch& batch) const;

    const IChannelMixerPluginInterface* table;
    TSYState* state;
    std::string channelName;
    // The channel's type's display name, from its descriptor; empty when it has none.
    std::string channelType;
    IChannelMixer* instance = nullptr;
    std::vector<IChannelMixerListener*> listeners;
    std::set<ProxySparseDevice*> producers;
};
