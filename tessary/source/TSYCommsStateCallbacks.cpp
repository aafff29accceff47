/*
 * Each callback builds one protobuf event for a device or channel change and sends it through
 * comms. Some callbacks also update comms-side data so it matches the change. Device names in a
 * mapping-change event are ordered so that devices whose own producer channel names no default
 * producer come first. When an observer channel appears, or when a mapped channel has a mixer, the
 * channel's latest producer data is sent again after the event.
 */
#include "TSYCommsStateCallbacks.h"

#include <algorithm>
#include <vector>

#include "Channel.h"
#include "ProxySparseDevice.h"
#include "SparseDeviceType.h"
#include "TSYComms.h"
#include "TSYState.h"
#include "tsyevents.pb.h"

namespace {

// Whether the device's own producer channel of that name names a default producer.
bool NamesDefaultProducer(ProxySparseDevice* device, const std::string& channelName) {
    // Only the device's own producer channels are consulted. A channel with no descriptor, or one
    // whose DefaultProducer is empty, counts as naming none.
    const auto& producers = device->GetProducerChannels();
    auto found = producers.find(channelName);
    return found != producers.end() && found->second->GetDescriptor() != nullptr &&
           !found->second->GetDescriptor()->DefaultProducer.empty();
}

// The names of the devices, those whose channel names no default producer first.
template <typename Field>
void AddDeviceNames(const std::set<ProxySparseDevice*>& devices, const std::string& channelName, Field* names) {
    // The set is ordered by pointer value, so the copy starts in that order, and stable_sort keeps
    // that order within each of the two groups.
    std::vector<ProxySparseDevice*> sorted(devices.begin(), devices.end());
    // a goes before b only when a names no default producer and b does. Example: P names one and Q
    // names none, so the names come out Q then P whatever their pointer order.
    std::stable_sort(sorted.begin(), sorted.end(), [&](ProxySparseDevice* a, ProxySparseDevice* b) {
        return !NamesDefaultProducer(a, channelName) && NamesDefaultProducer(b, channelName);
    });
    for (ProxySparseDevice* device : sorted) {
        *names->Add() = device->GetDescriptor()->name;
    }
}

}  // namespace

void TSYCommsStateCallbacks::OnDeviceRegistered(ProxySparseDevice* device) {
    qz::tsy::DeviceRegisteredEvent event;
    event.set_name(device->GetDescriptor()->name);
    event.set_type(GetSparseDeviceTypeName(device->GetDescriptor()->type));
    event.set_id(static_cast<uint32_t>(device->GetDeviceId()));
    comms->SendServerEvent(event);
}

void TSYCommsStateCallbacks::OnDeviceInitialized(ProxySparseDevice* device) {
    qz::tsy::DeviceInitializedEvent event;
    event.set_name(device->GetDescriptor()->name);
    event.set_type(GetSparseDeviceTypeName(device->GetDescriptor()->type));
    event.set_id(static_cast<uint32_t>(device->GetDeviceId()));
    comms->SendServerEvent(event);
}

void TSYCommsStateCallbacks::OnDeviceUnregistered(ProxySparseDevice* device) {
    // Data-event listeners registered under this device's id are removed before the unregistered
    // event goes out.
    comms->RemoveDataEventListeners(static_cast<uint32_t>(device->GetDeviceId()));
    qz::tsy::DeviceUnregisteredEvent event;
    event.set_name(device->GetDescriptor()->name);
    event.set_id(static_cast<uint32_t>(device->GetDeviceId()));
    comms->SendServerEvent(event);
}

void TSYCommsStateCallbacks::OnChannelRegistered(ProxySparseDevice* device, Channel* channel) {
    // A channel without a descriptor is reported with an empty name, and that same empty name is
    // used for the resend below.
    const std::string channelName = channel->GetDescriptor() != nullptr ? channel->GetDescriptor()->ChannelName : "";
    qz::tsy::ChannelRegisteredEvent event;
    event.set_device_name(device->GetDescriptor()->name);
    event.set_channel_name(channelName);
    event.set_role(channel->GetRole());
    comms->SendServerEvent(event);
    if (channel->GetRole() == qz::ch::CHANNEL_ROLE_OBSERVER) {
        // A new observer gets the channel's latest data at once.
        comms->ResendLatestProducerChannelData(channelName);
    }
}

void TSYCommsStateCallbacks::OnChannelUnregistered(ProxySparseDevice* device, Channel* channel) {
    const std::string channelName = channel->GetDescriptor() != nullptr ? channel->GetDescriptor()->ChannelName : "";
    qz::tsy::ChannelUnregisteredEvent event;
    event.set_device_name(device->GetDescriptor()->name);
    event.set_channel_name(channelName);
    event.set_role(channel->GetRole());
    comms->SendServerEvent(event);
    if (channel->GetRole() == qz::ch::CHANNEL_ROLE_PRODUCER) {
        // Only producer channels have stored data to drop; it is keyed by the channel name and
        // this device's id.
        comms->RemoveProducerData(channelName, device->GetDeviceId());
        // The id may come back with another channel; what was reported of this one goes with it.
        comms->GetDataEventRouter()->ForgetWarnedProducer(channel->GetChannelId());
    }
}

void TSYCommsStateCallbacks::OnChannelMappingChanged(const std::string& channelName,
                                                     const std::set<ProxySparseDevice*>& oldDevices,
                                                     const std::set<ProxySparseDevice*>& newDevices) {
    qz::tsy::ChannelMappingChangedEvent event;
    event.set_channel_name(channelName);
    AddDeviceNames(oldDevices, channelName, event.mutable_old_devices());
    AddDeviceNames(newDevices, channelName, event.mutable_new_devices());
    comms->SendServerEvent(event);
    // When no device maps the channel any more, an absolute-data event that carries only the
    // channel name follows the mapping event.
    if (newDevices.empty()) {
        qz::tsy::ChannelAbsoluteDataChangedEvent absolute;
        absolute.mutable_data()->set_channel_name(channelName);
        comms->SendServerEvent(absolute);
    }
    // A channel with a mixer gets its latest producer data resent after every mapping change, even
    // when no device is left.
    if (state->HasChannelMixer(channelName)) {
        comms->ResendLatestProducerChannelData(channelName);
    }
}
