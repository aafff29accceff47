/*
 * Implements one channel's mixer wrapper. It registers with the state at construction, asks the
 * plug-in table for an instance, and routes producer data and absolute-data calls to that instance
 * through Guard. Data the instance returns is checked against the channel type taken from the
 * channel's descriptor, and a throw or a failed check empties that data. State notifications keep
 * the producer set current and are forwarded to the listeners. The destructor unregisters from the
 * state before destroying the instance.
 */
#include "ChannelMixer.h"

#include <algorithm>
#include <exception>

#include "Log.h"
#include "TSYState.h"

ChannelMixer::ChannelMixer(const IChannelMixerPluginInterface* table, TSYState* state, const std::string& channelName)
    : table(table), state(state), channelName(channelName) {
    // Without a descriptor channelType stays empty, and HoldsChannelType then accepts data of any
    // type.
    if (ChannelDescriptor* descriptor = state->GetChannelDescriptorRegistry().Find(channelName)) {
        channelType = descriptor->ChannelType;
    }
    state->AddCallbacks(this);
}

ChannelMixer::~ChannelMixer() {
    // Unregistering first stops state notifications from reaching the mixer while it is torn down.
    state->RemoveCallbacks(this);
    if (table != nullptr && instance != nullptr) {
        IChannelMixer* destroyed = instance;
        // instance is cleared before destroy runs, so any call reaching the mixer during
        // destruction finds no instance.
        instance = nullptr;
        Guard("destroy", [&] { table->destroy(destroyed); });
    }
    listeners.clear();
    producers.clear();
}

template <typename Call>
bool ChannelMixer::Guard(const char* what, Call&& call) {
    try {
        call();
        return true;
    } catch (const std::exception& error) {
        QZLOG_ERROR("Channel mixer of channel %s failed in %s: %s", channelName.c_str(), what, error.what());
    } catch (...) {
        QZLOG_ERROR("Channel mixer of channel %s failed in %s", channelName.c_str(), what);
    }
    return false;
}

bool ChannelMixer::CreateInstance(const std::string& mixerName, const ConfigurationSettingsMap& settings) {
    // A second call keeps the existing instance and reports true; without a table it reports
    // false.
    if (table == nullptr || instance != nullptr) {
        return instance != nullptr;
    }
    IChannelMixerServerInterface* server = this;
    Guard("create", [&] { instance = table->create(mixerName, channelName, settings, server); });
    return instance != nullptr;
}

bool ChannelMixer::InitializeInstance() {
    bool started = false;
    // False when there is no instance, when Initialize threw, or when it returned false.
    // Short-circuiting skips the call when there is no instance.
    return instance != nullptr && Guard("Initialize", [&] { started = instance->Initialize(); }) && started;
}

bool ChannelMixer::HoldsChannelType(const ProducerDataBatch& batch) const {
    for (const ProducerData& entry : batch) {
        // A null entry fails even when the channel has no type; an empty batch passes.
        if (!entry.data || (!channelType.empty() && entry.data->GetTypeName() != channelType)) {
            QZLOG_ERROR("Channel mixer of channel %s yielded %s data for a channel of type %s; dropping its batch",
                        channelName.c_str(), entry.data ? entry.data->GetTypeName().c_str() : "no",
                        channelType.c_str());
            return false;
        }
    }
    return true;
}

bool ChannelMixer::MixProducerData(ProducerDataBatch& batch) {
    // With no instance the batch passes through unchanged and counts as success.
    if (instance == nullptr) {
        return true;
    }
    if (!Guard("MixProducerData", [&] { instance->MixProducerData(batch); }) || !HoldsChannelType(batch)) {
        batch.clear();
        return false;
    }
    return true;
}

bool ChannelMixer::SetAbsoluteData(std::shared_ptr<IData>& result, const std::string& typeName,
                                   const std::string& data, bool merge) {
    // Cleared up front so the caller never keeps a stale result on any failing path.
    result.reset();
    if (instance == nullptr) {
        return false;
    }
    if (!Guard("SetAbsoluteData", [&] { instance->SetAbsoluteData(result, typeName, data, merge); })) {
        result.reset();
        return false;
    }
    // The single result is wrapped in a one-entry batch to reuse the type check. A null result
    // skips the check and still returns true.
    if (result && !HoldsChannelType(ProducerDataBatch{ProducerData(0, 0, result)})) {
        result.reset();
        return false;
    }
    return true;
}

bool ChannelMixer::GetAbsoluteData(std::string& typeName, std::string& data) {
    bool supported = false;
    return instance != nullptr && Guard("GetAbsoluteData", [&] { supported = instance->GetAbsoluteData(typeName, data); }) &&
           supported;
}

bool ChannelMixer::ResetAbsoluteData() {
    bool reset = false;
    return instance != nullptr && Guard("ResetAbsoluteData", [&] { reset = instance->ResetAbsoluteData(); }) && reset;
}

void ChannelMixer::AddListener(IChannelMixerListener* listener) {
    if (listener != nullptr && std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
        listeners.push_back(listener);
    }
}

void ChannelMixer::RemoveListener(IChannelMixerListener* listener) {
    auto found = std::find(listeners.begin(), listeners.end(), listener);
    if (found != listeners.end()) {
        listeners.erase(found);
    }
}

std::vector<ChannelMixerProducer> ChannelMixer::GetProducers() {
    return std::vector<ChannelMixerProducer>(producers.begin(), producers.end());
}

void ChannelMixer::OnDeviceUnregistered(ProxySparseDevice* device) {
    // The device is dropped from producers whether or not it was one, and every listener is told
    // of it.
    producers.erase(device);
    // A listener may remove itself while it is told; the walk goes over a copy.
    const std::vector<IChannelMixerListener*> told = listeners;
    for (IChannelMixerListener* listener : told) {
        Guard("ProducerRemoved", [&] { listener->ProducerRemoved(device); });
    }
}

void ChannelMixer::OnChannelMappingChanged(const std::string& name, const std::set<ProxySparseDevice*>& oldDevices,
                                           const std::set<ProxySparseDevice*>& newDevices) {
    if (name != channelName) {
        return;
    }
    std::vector<ProxySparseDevice*> removed;
    std::vector<ProxySparseDevice*> added;
    // Both inputs are std::sets and so are sorted, as set_difference needs. Example: old {A, B}
    // and new {B, C} give removed {A} and added {C}.
    std::set_difference(oldDevices.begin(), oldDevices.end(), newDevices.begin(), newDevices.end(),
                        std::back_inserter(removed));
    std::set_difference(newDevices.begin(), newDevices.end(), oldDevices.begin(), oldDevices.end(),
                        std::back_inserter(added));
    // Updated before the listeners are told, so GetProducers called from a listener already
    // returns the new set.
    producers = newDevices;
    const std::vector<IChannelMixerListener*> told = listeners;
    for (IChannelMixerListener* listener : told) {
        // Each listener gets all its removals before its additions.
        for (ProxySparseDevice* device : removed) {
            Guard("ProducerRemoved", [&] { listener->ProducerRemoved(device); });
        }
        for (ProxySparseDevice* device : added) {
            Guard("ProducerAdded", [&] { listener->ProducerAdded(device); });
        }
    }
    // When the channel has lost every producer, the instance's absolute data is reset and then the
    // instance is told the producers are gone. Each call is guarded separately, so a throw in the
    // first still lets the second run.
    if (producers.empty() && instance != nullptr) {
        Guard("ResetAbsoluteData", [&] { instance->ResetAbsoluteData(); });
        Guard("ProducersGone", [&] { instance->ProducersGone(); });
    }
}
