// The front-end requests on channel mappings and channel data: which devices produce each channel,
// mapping and unmapping them by name, and reading or republishing the latest data of channels.

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "Channel.h"
#include "FrontendCommandHandler.h"
#include "Log.h"
#include "ProxySparseDevice.h"
#include "StringUtils.h"
#include "TSYComms.h"
#include "TSYState.h"

namespace {

// Once a name the server put in place of a device, and never a device that can be mapped.
const char* const kUnmappedDevice = "Unmapped";
// How many invalid pairs of one mapping request are logged one by one.
constexpr size_t kLoggedInvalidPairs = 10;

// Pairs are built in place with both fields set, so that an answer can be encoded even for a
// failed pair of a request that lacked one; a request may hold a million of them.
void AddPair(FrontendCommandHandler::MappingPairs& pairs, const std::string& deviceName,
             const std::string& channelName) {
    qz::tsy::DeviceAndChannel* pair = pairs.Add();
    pair->set_device_name(deviceName);
    pair->set_channel_name(channelName);
}

}  // namespace

bool FrontendCommandHandler::OnGetChannelMappings(AMessage* /*message*/) {
    // The observer channels of every name, in the registry's order, gathered in one walk: looking
    // them up channel by channel walked the whole registry once per channel name.
    std::unordered_map<std::string, std::vector<Channel*>> observersByName;
    for (Channel* channel : state->GetChannelRegistry().Values()) {
        if (channel->GetRole() == qz::ch::CHANNEL_ROLE_OBSERVER && channel->GetDescriptor() != nullptr) {
            observersByName[channel->GetDescriptor()->ChannelName].push_back(channel);
        }
    }
    qz::tsy::GetChannelMappings::Reply reply;
    for (ChannelDescriptor* descriptor : state->GetChannelDescriptorRegistry().Values()) {
        const std::string& channelName = descriptor->ChannelName;
        const std::vector<int32_t> producers = state->GetChannelProducers(channelName);
        for (ProxySparseDevice* device : state->GetSparseDevicesForChannels(producers)) {
            AddPair(*reply.mutable_mappings(), device->GetDescriptor()->name, channelName);
        }
        auto observers = observersByName.find(channelName);
        if (observers == observersByName.end()) {
            continue;
        }
        for (Channel* observer : observers->second) {
            if (ProxySparseDevice* device = state->GetSparseDeviceByChannel(observer->GetChannelId())) {
                AddPair(*reply.mutable_observers(), device->GetDescriptor()->name, channelName);
            }
        }
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::DoMapUnmapChannels(const MappingPairs& pairs, const ProducerListStep& step,
                                                MappingPairs& failed) {
    bool ok = true;
    // Ordered by channel name, so that the state is changed in a fixed order. A pair that names the
    // same producer of the same channel again changes nothing more (both steps give the same list
    // when applied twice, as producer lists never hold an id twice), so it is applied once: a
    // request that repeats one pair a million times costs a million lookups, not a million walks
    // of the channel's list.
    struct Proposal {
        std::vector<int32_t> producers;
        std::unordered_set<int32_t> applied;
    };
    std::map<std::string, Proposal> proposed;
    // Each invalid pair is logged, up to a bound: a request of a million bad pairs would otherwise
    // hold the server for seconds writing log lines. The rest are counted in one line.
    size_t invalid = 0;
    auto warn = [&invalid](const std::string& text) {
        if (++invalid <= kLoggedInvalidPairs) {
            QZLOG_WARNING("%s", text.c_str());
        }
    };
    for (const qz::tsy::DeviceAndChannel& pair : pairs) {
        const std::string& deviceName = pair.device_name();
        const std::string& channelName = pair.channel_name();
        auto entry = proposed.find(channelName);
        if (entry == proposed.end()) {
            entry = proposed.emplace(channelName, Proposal{state->GetChannelProducers(channelName), {}}).first;
        }
        if (deviceName == kUnmappedDevice) {
            warn(std::string("Using ") + kUnmappedDevice +
                 " as a device is no longer supported; use RemoveChannelMappings (-U) instead");
            AddPair(failed, deviceName, channelName);
            ok = false;
            continue;
        }
        ProxySparseDevice* device = state->GetSparseDeviceByName(deviceName);
        if (device == nullptr) {
            warn("Device " + LogSafeText(deviceName) + " is not registered");
            AddPair(failed, deviceName, channelName);
            ok = false;
            continue;
        }
        auto channel = device->GetProducerChannels().find(channelName);
        if (channel == device->GetProducerChannels().end()) {
            warn("Device " + LogSafeText(deviceName) + " does not produce channel " + LogSafeText(channelName));
            AddPair(failed, deviceName, channelName);
            ok = false;
            continue;
        }
        int32_t producer = channel->second->GetChannelId();
        if (entry->second.applied.insert(producer).second) {
            step(entry->second.producers, producer);
        }
    }
    if (invalid > kLoggedInvalidPairs) {
        QZLOG_WARNING("%zu more invalid mapping pairs in the request were not logged", invalid - kLoggedInvalidPairs);
    }
    if (!ok) {
        return false;
    }
    for (const auto& entry : proposed) {
        if (state->SetChannelProducers(entry.first, entry.second.producers)) {
            continue;
        }
        for (int32_t producer : entry.second.producers) {
            if (ProxySparseDevice* owner = state->GetSparseDeviceByChannel(producer)) {
                AddPair(failed, owner->GetDescriptor()->name, entry.first);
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
    typename Request::Error error;
    if (DoMapUnmapChannels(request.mappings(), step, *error.mutable_failed_mappings())) {
        return SendReply(typename Request::Reply());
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
    // A channel is converted once however often it is named, and the reply's size is summed
    // before any of it is built: a request naming a large channel thousands of times is refused
    // without the server holding those copies.
    std::unordered_map<std::string, qz::ch::NamedChannelData> entries;
    size_t replyBytes = 0;
    for (const std::string& channelName : request.channel_names()) {
        auto found = latest.find(channelName);
        if (found == latest.end()) {
            continue;
        }
        auto entry = entries.try_emplace(channelName);
        qz::ch::NamedChannelData& named = entry.first->second;
        if (entry.second) {
            named.set_channel_name(channelName);
            if (found->second) {
                std::unique_ptr<google::protobuf::MessageLite> data = found->second->ToMessage();
                if (data) {
                    named.set_type_name(data->GetTypeName());
                    data->SerializePartialToString(named.mutable_data());
                }
            }
        }
        // The entry's field tag and length prefix, then the entry.
        const size_t size = named.ByteSizeLong();
        replyBytes += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
    }
    if (!ReplyFits(replyBytes, answered)) {
        return answered;
    }
    qz::tsy::GetLatestChannelData::Reply reply;
    for (const std::string& channelName : request.channel_names()) {
        auto entry = entries.find(channelName);
        if (entry != entries.end()) {
            *reply.add_channel_data() = entry->second;
        }
    }
    return SendReply(reply);
}

bool FrontendCommandHandler::OnResendLatestChannelData(AMessage* /*message*/) {
    comms->ResendLatestProducerChannelData();
    return SendReply(qz::tsy::ResendLatestChannelData::Reply());
}
