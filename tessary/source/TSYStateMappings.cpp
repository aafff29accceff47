// The producer mappings of the channels: which producer channels feed which channel name, and
// the channel mixers that let several of them feed one channel.
#include <algorithm>

#include "Channel.h"
#include "ChannelMixer.h"
#include "ChannelMixerPlugin.h"
#include "Log.h"
#include "StringUtils.h"
#include "ProxySparseDevice.h"
#include "TSYState.h"

const std::vector<int32_t>& TSYState::GetChannelProducers(const std::string& channelName) const {
    static const std::vector<int32_t> none;
    auto found = channelProducers.find(channelName);
    return found == channelProducers.end() ? none : found->second;
}

// The descriptor decides the limit. A channel whose descriptor names a mixer takes any number of
// producers, but only while its mixer exists or can be made here. Any other channel, including one
// with no descriptor, takes at most one producer. For example, {4, 9} on a channel without a mixer
// is refused, while {} and {4} are stored.
bool TSYState::SetChannelProducers(const std::string& channelName, const std::vector<int32_t>& producers) {
    // This copy is needed because the assignment below overwrites the stored vector, and the old
    // device set is still needed for the listeners.
    std::vector<int32_t> previous = GetChannelProducers(channelName);
    const ChannelDescriptor* descriptor = channelDescriptors.Find(channelName);
    bool allowed = descriptor != nullptr && !descriptor->Mixer.empty() ? EnsureChannelMixer(channelName) != nullptr
                                                                        : producers.size() < 2;
    if (!allowed) {
        return false;
    }
    channelProducers[channelName] = producers;
    // Listeners compare devices, not channel ids. Ids that no registered device owns drop out.
    // Swapping producer 4 for 7, when device D owns both, leaves {D} on each side, so no callback
    // fires. The ids are stored even when no device owns them.
    DeviceSet before = GetSparseDevicesForChannels(previous);
    DeviceSet after = GetSparseDevicesForChannels(producers);
    if (before != after) {
        for (TSYStateCallbacks* listener : ListenersSnapshot()) {
            listener->OnChannelMappingChanged(channelName, before, after);
        }
    }
    return true;
}

// Uses the device that GetSparseDeviceByName returns and its producer channel keyed by this
// channel name. An id already mapped returns true without calling SetChannelProducers, so
// listeners hear nothing. A new id is appended, which keeps the earlier order.
bool TSYState::AddChannelProducerFor(const std::string& channelName, const std::string& deviceName) {
    ProxySparseDevice* device = GetSparseDeviceByName(deviceName);
    if (device == nullptr) {
        QZLOG_ERROR("Failed to find device %s", LogSafeText(deviceName).c_str());
        return false;
    }
    auto channel = device->GetProducerChannels().find(channelName);
    if (channel == device->GetProducerChannels().end()) {
        QZLOG_ERROR("Device %s not a valid producer for channel %s", LogSafeText(deviceName).c_str(), LogSafeText(channelName).c_str());
        return false;
    }
    int32_t id = channel->second->GetChannelId();
    std::vector<int32_t> producers = GetChannelProducers(channelName);
    if (std::find(producers.begin(), producers.end(), id) != producers.end()) {
        return true;
    }
    producers.push_back(id);
    return SetChannelProducers(channelName, producers);
}

// An id that is not mapped returns true and changes nothing. Otherwise only its first occurrence
// is erased, and the shorter list still goes through SetChannelProducers, which can refuse it.
bool TSYState::RemoveChannelProducerFor(const std::string& channelName, const std::string& deviceName) {
    ProxySparseDevice* device = GetSparseDeviceByName(deviceName);
    if (device == nullptr) {
        QZLOG_ERROR("Failed to find device %s", LogSafeText(deviceName).c_str());
        return false;
    }
    auto channel = device->GetProducerChannels().find(channelName);
    if (channel == device->GetProducerChannels().end()) {
        QZLOG_ERROR("Device %s was not a producer for channel %s", LogSafeText(deviceName).c_str(), LogSafeText(channelName).c_str());
        return false;
    }
    int32_t id = channel->second->GetChannelId();
    std::vector<int32_t> producers = GetChannelProducers(channelName);
    auto found = std::find(producers.begin(), producers.end(), id);
    if (found == producers.end()) {
        return true;
    }
    producers.erase(found);
    return SetChannelProducers(channelName, producers);
}

// Both an unknown device and a device with automatic mapping off give false, without the error log
// that AddChannelProducerFor writes.
bool TSYState::AddDefaultChannelProducer(const std::string& channelName, const std::string& deviceName) {
    ProxySparseDevice* device = GetSparseDeviceByName(deviceName);
    if (device == nullptr || !device->GetAutoMapping()) {
        return false;
    }
    return AddChannelProducerFor(channelName, deviceName);
}

// Each pair is tried on its own, and a pair's failure does not stop the rest. Unknown devices and
// devices with automatic mapping off are skipped without a log.
void TSYState::BindChannelMappings(const ChannelDevicePairs& pairs) {
    for (const auto& pair : pairs) {
        ProxySparseDevice* device = GetSparseDeviceByName(pair.second);
        if (device != nullptr && device->GetAutoMapping()) {
            AddChannelProducerFor(pair.first, pair.second);
        }
    }
}

void TSYState::BindDefaultChannelMappings() {
    if (defaultChannelMappings.empty()) {
        return;
    }
    BindChannelMappings(defaultChannelMappings);
    QZLOG_VERBOSE("Manifest Channels Mapped");
}

// Only names that have a channel descriptor are reset, and each reset goes through
// SetChannelProducers. So listeners hear about every channel that had devices. A channel whose
// descriptor names a mixer gets that mixer made here, and it keeps its producers when the mixer
// cannot be had.
void TSYState::ClearChannelMappings() {
    for (ChannelDescriptor* descriptor : channelDescriptors.Values()) {
        SetChannelProducers(descriptor->ChannelName, {});
    }
    QZLOG_VERBOSE("Channels Cleared");
}

// A mixer that is already registered is returned as it is. A new mixer that fails
// InitializeInstance is deleted by its unique_ptr and not registered, so the next call tries
// again. On success, ownership passes to channelMixers through release.
ChannelMixer* TSYState::EnsureChannelMixer(const std::string& channelName) {
    if (ChannelMixer* mixer = channelMixers.Find(channelName)) {
        return mixer;
    }
    const ChannelDescriptor* descriptor = channelDescriptors.Find(channelName);
    if (descriptor == nullptr || descriptor->Mixer.empty()) {
        return nullptr;
    }
    std::unique_ptr<ChannelMixer> mixer = CreateChannelMixer(channelName, descriptor->Mixer, descriptor->MixerSettings);
    if (!mixer) {
        return nullptr;
    }
    if (!mixer->InitializeInstance()) {
        QZLOG_WARNING("Initialization failed for channel %s mixer %s", LogSafeText(channelName).c_str(), descriptor->Mixer.c_str());
        return nullptr;
    }
    ChannelMixer* raw = mixer.get();
    channelMixers.Register(channelName, mixer.release());
    return raw;
}

// Gives null when no plug-in is registered under the descriptor's mixer name, for instance when
// its loading failed. The plug-in gets this state along with the channel name and settings.
std::unique_ptr<ChannelMixer> TSYState::CreateChannelMixer(const std::string& channelName, const std::string& mixerName,
                                                           const ConfigurationSettingsMap& settings) {
    ChannelMixerPlugin* plugin = channelMixerPlugins.Find(mixerName);
    if (plugin == nullptr) {
        QZLOG_WARNING("No such channel mixer '%s' exists", LogSafeText(mixerName).c_str());
        return nullptr;
    }
    return plugin->CreateChannelMixer(channelName, settings, this);
}

// Tells whether the descriptor names a mixer, not whether a mixer instance exists or could be
// made.
bool TSYState::HasChannelMixer(const std::string& channelName) const {
    const ChannelDescriptor* descriptor = channelDescriptors.Find(channelName);
    return descriptor != nullptr && !descriptor->Mixer.empty();
}

namespace {

// Scans every registered channel, in the order of the registry's Values. A channel without a
// descriptor never matches, because it has no name to compare.
std::vector<Channel*> FindChannels(const ChannelRegistry& registry, const std::string& channelName, ChannelRole role) {
    std::vector<Channel*> found;
    for (Channel* channel : registry.Values()) {
        if (channel->GetRole() == role && channel->GetDescriptor() != nullptr &&
            channel->GetDescriptor()->ChannelName == channelName) {
            found.push_back(channel);
        }
    }
    return found;
}

}  // namespace

std::vector<Channel*> TSYState::FindProducerChannels(const std::string& channelName) const {
    return FindChannels(channels, channelName, qz::ch::CHANNEL_ROLE_PRODUCER);
}

std::vector<Channel*> TSYState::FindObserverChannels(const std::string& channelName) const {
    return FindChannels(channels, channelName, qz::ch::CHANNEL_ROLE_OBSERVER);
}

// An id of 0 belongs to a channel not yet given one, so it never has an owner. An entry whose
// device id is no longer registered also gives null, through sparseDevices.Find.
ProxySparseDevice* TSYState::GetSparseDeviceByChannel(int32_t channelId) const {
    if (channelId == 0) {
        return nullptr;
    }
    auto owner = channelOwners.find(channelId);
    return owner == channelOwners.end() ? nullptr : sparseDevices.Find(owner->second);
}

// Gives the front of the list kept for the name; an empty list counts the same as an unknown name.
ProxySparseDevice* TSYState::GetSparseDeviceByName(const std::string& name) const {
    auto found = devicesByName.find(name);
    return found == devicesByName.end() || found->second.empty() ? nullptr : found->second.front();
}

// Ids without a registered owner are dropped, and several ids of one device collapse into one
// entry.
TSYState::DeviceSet TSYState::GetSparseDevicesForChannels(const std::vector<int32_t>& channelIds) const {
    DeviceSet devices;
    for (int32_t id : channelIds) {
        if (ProxySparseDevice* device = GetSparseDeviceByChannel(id)) {
            devices.insert(device);
        }
    }
    return devices;
}

namespace {

// Whether the channel is one of the device's own, in either of its channel maps.
bool HoldsChannel(const ProxySparseDevice* device, const Channel* channel) {
    // A channel without a descriptor has no key, so both maps are searched by pointer. Otherwise
    // only the entry under its name is checked, and it must be this same object, so another
    // channel under the same name does not count.
    if (channel->GetDescriptor() == nullptr) {
        for (const ProxySparseDevice::ChannelMap* map : {&device->GetProducerChannels(), &device->GetObserverChannels()}) {
            for (const auto& entry : *map) {
                if (entry.second.get() == channel) {
                    return true;
                }
            }
        }
        return false;
    }
    const std::string& name = channel->GetDescriptor()->ChannelName;
    for (const ProxySparseDevice::ChannelMap* map : {&device->GetProducerChannels(), &device->GetObserverChannels()}) {
        auto found = map->find(name);
        if (found != map->end() && found->second.get() == channel) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The device becomes the owner only when the registry returns this same object for its id and the
// device holds the channel. Otherwise an existing entry is erased only when its recorded holder is
// gone or no longer holds the channel. So a call naming some other device never takes the entry
// from its real owner.
void TSYState::UpdateChannelOwner(ProxySparseDevice* device, Channel* channel) {
    int32_t id = channel->GetChannelId();
    if (id == 0) {
        return;
    }
    bool owned = device != nullptr && device->GetDeviceId() != 0 && sparseDevices.Find(device->GetDeviceId()) == device &&
                 HoldsChannel(device, channel);
    if (owned) {
        channelOwners[id] = device->GetDeviceId();
        return;
    }
    auto owner = channelOwners.find(id);
    if (owner == channelOwners.end()) {
        return;
    }
    ProxySparseDevice* holder = sparseDevices.Find(owner->second);
    if (holder == nullptr || !HoldsChannel(holder, channel)) {
        channelOwners.erase(owner);
    }
}

// Channels with id 0 are skipped. A later call for another device overwrites the entry for a
// shared id.
void TSYState::AddChannelOwners(ProxySparseDevice* device) {
    for (const ProxySparseDevice::ChannelMap* map : {&device->GetProducerChannels(), &device->GetObserverChannels()}) {
        for (const auto& entry : *map) {
            if (entry.second->GetChannelId() != 0) {
                channelOwners[entry.second->GetChannelId()] = device->GetDeviceId();
            }
        }
    }
}

// Only entries that still point at this device's id are erased, so an id that another device has
// claimed since stays with that device.
void TSYState::RemoveChannelOwners(ProxySparseDevice* device) {
    for (const ProxySparseDevice::ChannelMap* map : {&device->GetProducerChannels(), &device->GetObserverChannels()}) {
        for (const auto& entry : *map) {
            auto owner = channelOwners.find(entry.second->GetChannelId());
            if (owner != channelOwners.end() && owner->second == device->GetDeviceId()) {
                channelOwners.erase(owner);
            }
        }
    }
}

// Ids of 0 are recorded here too, which GetSparseDeviceByChannel never looks up. When two devices
// hold the same id, the device visited last wins.
void TSYState::SyncChannelOwnerMap() {
    channelOwners.clear();
    for (ProxySparseDevice* device : sparseDevices.Values()) {
        for (const auto& entry : device->GetProducerChannels()) {
            channelOwners[entry.second->GetChannelId()] = device->GetDeviceId();
        }
        for (const auto& entry : device->GetObserverChannels()) {
            channelOwners[entry.second->GetChannelId()] = device->GetDeviceId();
        }
    }
}
