// The front-end requests on channel mappings and channel data: which devices produce each channel,
// mapping and unmapping them by name, and reading or republishing the latest data of channels.

#include <algorithm>
#include <map>

#include "Channel.h"
#include "FrontendCommandHandler.h"
#include "Log.h"
#include "ProxySparseDevice.h"
#include "TSYComms.h"
#include "TSYState.h"

namespace {

// Once a name the server put in place of a device, and never a device that can be mapped.
const char* const kUnmappedDevice = "Unmapped";

qz::tsy::DeviceAndChannel MakePair(const std::string& deviceName, const std::string& channelName) {
    qz::tsy::DeviceAndChannel pair;
    pair.set_device_name(deviceName);
    pair.set_channel_name(channelName);
    return pair;
}

}  // namespace

bool FrontendCommandHandler::OnGetChannelMappings(AMessage* /*message*/) {
    qz::tsy::GetChannelMappings::Reply reply;
    for (ChannelDescriptor* descriptor : state->GetChannelDescriptorRegistry().Values()) {
        const std::string& channelName = descriptor->ChannelName;
        const std::vector<int32_t> producers = state->GetChannelProducers(channelName);
        for (ProxySparseDevice* device : state->GetSparseDevicesForChannels(producers)) {
            *reply.add_mappings() = MakePair(device->GetDescriptor()->name, channelName);
        }
        for (Channel* observer : state->FindObserverChannels(channelName)) {
            if (ProxySparseDevice* device = state->GetSparseDeviceByChannel(observer->GetChannelId())) {
                *reply.add_observers() = MakePair(device->GetDescriptor()->name, channelName);
            }
        }
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::DoMapUnmapChannels(const std::vector<qz::tsy::DeviceAndChannel>& pairs,
                                                const ProducerListStep& step,
                                                std::vector<qz::tsy::DeviceAndChannel>& failed) {
    bool ok = true;
    // Ordered by channel name, so that the state is changed in a fixed order.
    std::map<std::string, std::vector<int32_t>> proposed;
    for (const qz::tsy::DeviceAndChannel& pair : pairs) {
        const std::string& deviceName = pair.device_name();
        const std::string& channelName = pair.channel_name();
        auto entry = proposed.find(channelName);
        if (entry == proposed.end()) {
            entry = proposed.emplace(channelName, state->GetChannelProducers(channelName)).first;
        }
        if (deviceName == kUnmappedDevice) {
            QZLOG_WARNING("Using %s as a device is no longer supported; use RemoveChannelMappings (-U) instead",
                          kUnmappedDevice);
            failed.push_back(MakePair(deviceName, channelName));
            ok = false;
            continue;
        }
        ProxySparseDevice* device = state->GetSparseDeviceByName(deviceName);
        if (device == nullptr) {
            QZLOG_WARNING("%s", ("Device " + deviceName + " is not registered").c_str());
            failed.push_back(MakePair(deviceName, channelName));
            ok = false;
            continue;
        }
        auto channel = device->GetProducerChannels().find(channelName);
        if (channel == device->GetProducerChannels().end()) {
            QZLOG_WARNING("%s", ("Device " + deviceName + " does not produce channel " + channelName).c_str());
            failed.push_back(MakePair(deviceName, channelName));
            ok = false;
            continue;
        }
        step(entry->second, channel->second->GetChannelId());
    }
    if (!ok) {
        return false;
    }
    for (const auto& entry : proposed) {
        if (state->SetChannelProducers(entry.first, entry.second)) {
            continue;
        }
        for (int32_t producer : entry.second) {
            if (ProxySparseDevice* owner = state->GetSparseDeviceByChannel(producer)) {
                failed.push_back(MakePair(owner->GetDescriptor()->name, entry.first));
            }
        }
        ok = false;
    }
    return ok;
}

template <typename Request>
bool FrontendCommandHandler::MapOrUnmap(AMessage* message, const ProducerListStep& step) {
    Request request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    // Failed pairs are recorded with both fields set, so that the error can be encoded even for a
    // request whose pair lacked one.
    std::vector<qz::tsy::DeviceAndChannel> pairs(request.mappings().begin(), request.mappings().end());
    std::vector<qz::tsy::DeviceAndChannel> failed;
    if (DoMapUnmapChannels(pairs, step, failed)) {
        return SendReply(typename Request::Reply());
    }
    typename Request::Error error;
    for (const qz::tsy::DeviceAndChannel& pair : failed) {
        *error.add_failed_mappings() = pair;
    }
    return SendReply(error);
}

bool FrontendCommandHandler::OnAddChannelMappings(AMessage* message) {
    return MapOrUnmap<qz::tsy::AddChannelMappings>(message, [](std::vector<int32_t>& producers, int32_t id) {
        if (std::find(producers.begin(), producers.end(), id) == producers.end()) {
            producers.push_back(id);
        }
    });
}

bool FrontendCommandHandler::OnRemoveChannelMappings(AMessage* message) {
    return MapOrUnmap<qz::tsy::RemoveChannelMappings>(message, [](std::vector<int32_t>& producers, int32_t id) {
        auto found = std::find(producers.begin(), producers.end(), id);
        if (found != producers.end()) {
            producers.erase(found);
        }
    });
}

bool FrontendCommandHandler::OnClearChannelMappings(AMessage* /*message*/) {
    state->ClearChannelMappings();
    return SendReply(qz::tsy::ClearChannelMappings::Reply());
}

bool FrontendCommandHandler::OnGetLatestChannelData(AMessage* message) {
    qz::tsy::GetLatestChannelData request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const auto latest = comms->GetLatestProducerChannelData();
    qz::tsy::GetLatestChannelData::Reply reply;
    for (const std::string& channelName : request.channel_names()) {
        auto found = latest.find(channelName);
        if (found == latest.end()) {
            continue;
        }
        qz::ch::NamedChannelData* named = reply.add_channel_data();
        named->set_channel_name(channelName);
        if (found->second) {
            std::unique_ptr<google::protobuf::MessageLite> data = found->second->ToMessage();
            if (data) {
                named->set_type_name(data->GetTypeName());
                data->SerializePartialToString(named->mutable_data());
            }
        }
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::OnResendLatestChannelData(AMessage* /*message*/) {
    comms->ResendLatestProducerChannelData();
    return SendReply(qz::tsy::ResendLatestChannelData::Reply());
}
