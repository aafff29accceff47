// Pieces for tests of the server state: sparse devices built as the sparse-device handler builds
// them, and a listener that records what the state announces.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Channel.h"
#include "ProxyChannel.h"
#include "ProxySparseDevice.h"
#include "TSYState.h"
#include "TSYStateCallbacks.h"

namespace tessarytest {

// Builds a channel description that always has type "Vec3", is not resizable and is user visible,
// so only the name, role and default producer differ between channels; the default producer is an
// empty string unless one is passed.
inline qz::descriptors::data::ChannelDescription Description(const std::string& name, qz::ch::ChannelRole role,
                                                             const std::string& defaultProducer = "") {
    qz::descriptors::data::ChannelDescription description;
    description.set_name(name);
    description.set_type("Vec3");
    description.set_default_producer(defaultProducer);
    description.set_resizable(false);
    description.set_user_visible(true);
    description.set_role(role);
    return description;
}

// A device with the given producer and observer channels; its descriptor is registered in the
// state, which owns it.
inline std::unique_ptr<ProxySparseDevice> MakeDevice(TSYState& state, const std::string& name,
                                                     const std::vector<std::string>& producers,
                                                     const std::vector<std::string>& observers = {},
                                                     uint32_t deviceApplicationId = 0, uint32_t sdkApplicationId = 0) {
    // The unique_ptr owns the new descriptor until the registry is seen to keep this exact
    // pointer.
    auto descriptor = std::make_unique<SparseDeviceDescriptor>();
    descriptor->name = name;
    descriptor->deviceApplicationId = deviceApplicationId;
    descriptor->sdkApplicationId = sdkApplicationId;
    SparseDeviceDescriptorRegistry& registry = state.GetSparseDeviceDescriptorRegistry();
    registry.Register(name, descriptor.get());
    // When the registry returns a different pointer, nothing releases the fresh descriptor, so the
    // unique_ptr frees it as the function returns, and the device below uses the registry's one.
    if (registry.Find(name) == descriptor.get()) {
        descriptor.release();  // the registry's now; a known name merged into the one it keeps
    }
    // The descriptor comes from Find rather than from descriptor.get(), because after a merge the
    // registry's descriptor is the only one still alive.
    auto device = std::make_unique<ProxySparseDevice>(registry.Find(name), nullptr, "");
    // Each name becomes a ProxyChannel keyed by that name; assigning through [] means a repeated
    // name replaces the earlier channel.
    for (const std::string& channel : producers) {
        device->GetProducerChannels()[channel] =
            std::make_unique<ProxyChannel>(Description(channel, qz::ch::CHANNEL_ROLE_PRODUCER));
    }
    for (const std::string& channel : observers) {
        device->GetObserverChannels()[channel] =
            std::make_unique<ProxyChannel>(Description(channel, qz::ch::CHANNEL_ROLE_OBSERVER));
    }
    return device;
}

// The device and its descriptor must both be non-null; neither is checked here.
inline std::string NameOf(ProxySparseDevice* device) {
    return device->GetDescriptor()->name;
}

// Sorts the names through a std::set, so the text does not depend on pointer order; two devices
// with the same name appear once. For devices named "b" and "a" the result is "a,b", and an empty
// set gives "".
inline std::string Names(const std::set<ProxySparseDevice*>& devices) {
    std::set<std::string> names;
    for (ProxySparseDevice* device : devices) {
        names.insert(NameOf(device));
    }
    std::string text;
    for (const std::string& name : names) {
        // A comma goes before every name except the first, so there is no leading or trailing
        // separator.
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

// Records every announcement as one line of text, in order.
class RecordingListener : public TSYStateCallbacks {
public:
    void OnDeviceRegistered(ProxySparseDevice* device) override { Add("device+ " + NameOf(device)); }
    void OnDeviceInitialized(ProxySparseDevice* device) override { Add("device* " + NameOf(device)); }
    void OnDeviceUnregistered(ProxySparseDevice* device) override { Add("device- " + NameOf(device)); }
    // Registration lines carry the channel id after '#'. Unregistration lines below leave it out.
    void OnChannelRegistered(ProxySparseDevice* device, Channel* channel) override {
        Add("channel+ " + NameOf(device) + "/" + channel->GetDescriptor()->ChannelName + "#" +
            std::to_string(channel->GetChannelId()));
    }
    void OnChannelUnregistered(ProxySparseDevice* device, Channel* channel) override {
        Add("channel- " + NameOf(device) + "/" + channel->GetDescriptor()->ChannelName);
    }
    void OnChannelMappingChanged(const std::string& channelName, const std::set<ProxySparseDevice*>& oldDevices,
                                 const std::set<ProxySparseDevice*>& newDevices) override {
        // For example, "mapping Pos: [a] -> [a,b]" when device b joins channel Pos.
        Add("mapping " + channelName + ": [" + Names(oldDevices) + "] -> [" + Names(newDevices) + "]");
    }

    // Swapping with an empty vector hands over the events recorded since the last Take and clears
    // the list, so each check sees only new announcements.
    std::vector<std::string> Take() {
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }

private:
    void Add(const std::string& event) { events.push_back(event); }
    std::vector<std::string> events;
};

}  // namespace tessarytest
