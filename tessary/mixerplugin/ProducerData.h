// Channel data as the server keeps it: one entry per data event a producer sent, and the batch of
// one channel's entries. The data road builds batches, channel mixers rework them and the latest
// batch of every channel is what the server republishes and reports. Channel-mixer plug-ins are
// built against these same definitions.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "AChannelMessage.h"
#include "IData.h"

// A received data event together with the data decoded from it. Kept so that republishing can
// send the producer's bytes unchanged instead of encoding an equal message again.
struct ReceivedChannelEvent {
    std::unique_ptr<AChannelMessage> message;
    // Entries share the data through the event's own reference count: one allocation less per
    // event than a count of its own.
    std::unique_ptr<IData> decoded;
};

struct ProducerData {
    // The channel id the event carried: the id the server gave the producing device's channel.
    int32_t producerChannelId = 0;
    // The sparse device owning that channel; 0 when no registered device owns it.
    int32_t producerDeviceId = 0;
    std::shared_ptr<IData> data;
    // The event `data` came from, if it was received. Its bytes stand for `data` only while
    // `data` is still the decoded object: a mixer that replaces `data` makes it stale, and the
    // entry is then encoded afresh.
    std::shared_ptr<const ReceivedChannelEvent> received;

    ProducerData() = default;
    ProducerData(int32_t channelId, int32_t deviceId, std::shared_ptr<IData> channelData,
                 std::shared_ptr<const ReceivedChannelEvent> event = nullptr)
        : producerChannelId(channelId),
          producerDeviceId(deviceId),
          data(std::move(channelData)),
          received(std::move(event)) {}
};

// The producer channel id and producer device id of an entry the server makes from a client's
// absolute data: the mixer's own result, handed back to it in the channel's next batch.
constexpr int32_t kAbsoluteDataProducerId = 999999;

// The entries of one channel, in arrival order.
using ProducerDataBatch = std::vector<ProducerData>;
