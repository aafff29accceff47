/*
 * Defines the per-registry rules that SimpleRegistry calls back: how a descriptor registered under
 * an existing name merges into the one already kept, and the fatal check on channels and devices
 * registered with id 0.
 */
#include "TSYRegistries.h"

#include "Channel.h"
#include "Log.h"
#include "ProxySparseDevice.h"

bool ChannelDescriptorRegistry::MergeRegisteredItem(ChannelDescriptor* existing, ChannelDescriptor* incoming) {
    // Only the default producer is taken over; every other field of the first descriptor stays.
    existing->DefaultProducer = incoming->DefaultProducer;
    return true;
}

void ChannelRegistry::HandleRegisteredItem(Channel* channel) {
    if (channel->GetChannelId() == 0) {
        QZLOG_FATAL("client should not call Register() directly; use RegisterChannel()");
    }
}

bool DeviceApplicationDescriptorRegistry::MergeRegisteredItem(DeviceApplicationDescriptor* existing,
                                                              DeviceApplicationDescriptor* incoming) {
    *existing = *incoming;
    return true;
}

void SparseDeviceRegistry::HandleRegisteredItem(ProxySparseDevice* device) {
    if (device->GetDeviceId() == 0) {
        QZLOG_FATAL("client should not call Register() directly; use RegisterSparseDevice()");
    }
}

bool SparseDeviceDescriptorRegistry::MergeRegisteredItem(SparseDeviceDescriptor* existing,
                                                         SparseDeviceDescriptor* incoming) {
    *existing = *incoming;
    return true;
}
