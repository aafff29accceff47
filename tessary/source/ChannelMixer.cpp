#include "ChannelMixer.h"

#include "TSYState.h"

ChannelMixer::ChannelMixer(TSYState* state, const std::string& channelName) : state(state), channelName(channelName) {
    state->AddCallbacks(this);
}

ChannelMixer::~ChannelMixer() {
    state->RemoveCallbacks(this);
}

bool ChannelMixer::InitializeInstance() {
    return false;
}

void ChannelMixer::MixProducerData(ProducerDataBatch& batch) {}

void ChannelMixer::OnDeviceUnregistered(ProxySparseDevice* device) {
    producers.erase(device);
}

void ChannelMixer::OnChannelMappingChanged(const std::string& name, const std::set<ProxySparseDevice*>& oldDevices,
                                           const std::set<ProxySparseDevice*>& newDevices) {
    if (name == channelName) {
        producers = newDevices;
    }
}
