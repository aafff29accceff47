// The keyed registries of the server state. Which of them own their items, and when those are
// deleted, is the state's business (TSYState::Shutdown); the registries only decide what a
// repeated key does.
#pragma once

#include <cstdint>
#include <string>

#include "ChannelDescriptor.h"
#include "ChannelMixerDescriptor.h"
#include "DeviceApplicationDescriptor.h"
#include "SimpleRegistry.h"
#include "SparseDeviceDescriptor.h"

class Channel;
class ChannelMixer;
class ChannelMixerPlugin;
class DeviceApplication;
class ProxySparseDevice;
class QZSDKApplication;

// A channel named again keeps its first descriptor, which takes the later default producer.
class ChannelDescriptorRegistry : public SimpleRegistry<std::string, ChannelDescriptor> {
protected:
    bool MergeRegisteredItem(ChannelDescriptor* existing, ChannelDescriptor* incoming) override;
};

// A later mixer descriptor replaces the earlier one.
class ChannelMixerDescriptorRegistry : public SimpleRegistry<std::string, ChannelMixerDescriptor> {};

class ChannelMixerPluginRegistry : public SimpleRegistry<std::string, ChannelMixerPlugin> {};

// One mixer per mixed channel, by channel name.
class ChannelMixerRegistry : public SimpleRegistry<std::string, ChannelMixer> {};

// Channels by id. The channels belong to their sparse devices, never to this registry.
class ChannelRegistry : public SimpleRegistry<int32_t, Channel> {
protected:
    // Ids are given out by TSYState::RegisterChannel; an item without one is a programming error.
    void HandleRegisteredItem(Channel* channel) override;
};

// An application named again takes every field of the later descriptor.
class DeviceApplicationDescriptorRegistry : public SimpleRegistry<std::string, DeviceApplicationDescriptor> {
protected:
    bool MergeRegisteredItem(DeviceApplicationDescriptor* existing, DeviceApplicationDescriptor* incoming) override;
};

class DeviceApplicationRegistry : public SimpleRegistry<int32_t, DeviceApplication> {};

// SDK applications by process id.
class QZSDKApplicationRegistry : public SimpleRegistry<int32_t, QZSDKApplication> {};

class SparseDeviceRegistry : public SimpleRegistry<int32_t, ProxySparseDevice> {
protected:
    // Ids are given out by TSYState::RegisterSparseDevice.
    void HandleRegisteredItem(ProxySparseDevice* device) override;
};

// A device named again keeps its descriptor object, which takes the later values.
class SparseDeviceDescriptorRegistry : public SimpleRegistry<std::string, SparseDeviceDescriptor> {
protected:
    bool MergeRegisteredItem(SparseDeviceDescriptor* existing, SparseDeviceDescriptor* incoming) override;
};
