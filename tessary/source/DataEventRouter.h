// The data road of the server: receives the channel data events that producing sparse devices
// publish on their data-event listeners, drops what comes from producers not mapped to the
// channel, decodes the rest once, batches it per channel, lets a channel's mixer rework its batch,
// keeps every channel's latest batch and republishes it on the data-event broadcast address, where
// observers subscribe by message type. Hello events on the listeners are device heartbeats; they
// are recorded and passed on to the observers.
//
// Owned by the comms hub and used on the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "AChannelMessage.h"
#include "AMessageContext.h"
#include "AMessagePipeEventListener.h"
#include "AMessagePipeEventSender.h"
#include "IData.h"
#include "ProducerData.h"

class ChannelFactory;
class TSYState;
class ZMQMessagePipeEventSender;

class DataEventRouter {
public:
    using Batches = std::unordered_map<std::string, ProducerDataBatch>;

    // Events above this size are dropped: four times the largest legitimate event, a 16 MiB frame
    // of shared-memory data.
    static constexpr size_t kMaxEventBytes = 64 * 1024 * 1024;

    // The state is not owned and must outlive the router.
    explicit DataEventRouter(TSYState* state);
    ~DataEventRouter();
    DataEventRouter(const DataEventRouter&) = delete;
    DataEventRouter& operator=(const DataEventRouter&) = delete;

    // The transport: the context that polls and decodes, the factory that turns events into
    // channel data and the sender of the data-event broadcast address. None is owned. Until this
    // is called nothing is received and every publication fails.
    void SetTransport(AMessageContext* context, ChannelFactory* factory, AMessagePipeEventSender* dataEventSender);

    // --- listeners ---

    // Adds a listener created for the device; one it already has is not listed again. A listener
    // for an id that no registered device has is unclaimed until such a device registers.
    void AddDataEventListener(uint32_t deviceId, AMessagePipeEventListener* listener);
    bool HasDataEventListener(uint32_t deviceId, AMessagePipeEventListener* listener) const;
    bool HasDataEventListeners(uint32_t deviceId) const { return listenersByDevice.count(deviceId) != 0; }
    size_t GetDataEventListenerCount() const { return listenersInOrder.size(); }
    // Devices with listeners that no registered device has claimed yet.
    size_t GetUnclaimedListenerDeviceCount() const { return unclaimedSince.size(); }
    // Releases the listeners of ids that no device registered under within `spinupMs` of their
    // creation: ids a client made up, or of a device that never came.
    void ReleaseUnclaimedListeners(int64_t spinupMs);
    // Disposes of every listener of the device through the context's pipe provider.
    void RemoveDataEventListeners(uint32_t deviceId);
    // Every listener, in creation order, for a caller that waits on them with other sockets.
    const std::vector<AMessageReader*>& GetDataEventListeners() const { return allListeners; }
    // The listeners such a caller's poll found ready: the next ListenForDataEvents drains these
    // instead of polling every listener.
    void SetReadyListeners(std::vector<AMessageReader*> ready);

    // --- the road ---

    // The most events one pass gathers before it publishes them: well below the 1000 events the
    // broadcast socket queues for each observer.
    static constexpr size_t kMaxEventsPerPass = 256;

    // Takes what waits on the ready listeners a caller's poll found (on every listener when no
    // poll was made and `timeoutMs` is kNoWait; else polls them all for up to `timeoutMs`) and
    // routes it; a pass takes at most kMaxEventsPerPass events off the ready listeners and leaves
    // the rest queued for the next. True when at least one message was received.
    bool ListenForDataEvents(int64_t timeoutMs);
    // One received event: a hello is a heartbeat and goes straight out again; data from a mapped
    // producer is decoded and appended to its channel's batch; anything else is dropped.
    void ProcessChannelMessage(std::unique_ptr<AChannelMessage> message, Batches& batches);
    // Empty when no channel type decodes the event.
    std::shared_ptr<IData> DecodeDataEvent(const AChannelMessage* message);
    // Mixes (or refuses a batch of several producers without a mixer), stores the batch as the
    // channel's latest data and publishes it. True when every entry went out.
    bool HandleProducerData(const std::string& channelName, ProducerDataBatch& batch);
    // Publishes every entry as an event of the channel, under the producer's channel id.
    bool InternalSendProducerChannelData(const std::string& channelName, const ProducerDataBatch& batch);

    // --- latest data ---

    // Publishes the channel's latest batch again; nothing when it has none.
    void ResendLatestProducerChannelData(const std::string& channelName);
    // Publishes the latest batch of every channel again.
    void ResendLatestProducerChannelData();
    // Per channel, the data of the last entry of its latest batch (empty for an empty batch).
    std::unordered_map<std::string, std::shared_ptr<IData>> GetLatestProducerChannelData() const;
    // Drops the device's entries from the channel's latest batch; the channel is forgotten when
    // nothing is left.
    void RemoveProducerData(const std::string& channelName, int32_t deviceId);
    void ClearLatestProducerData();

    // --- unmapped producers ---

    // Reports a producer channel that is not mapped to the channel it sent for, once per id and
    // only at verbose log levels. Ids of registered channels are kept until the channel goes; ids
    // no channel has, which any client can make up, only up to kMaxUnknownProducersWarned.
    void WarnUnmappedProducer(int32_t producerChannelId);
    static constexpr size_t kMaxUnknownProducersWarned = 1024;
    size_t GetWarnedProducerCount() const { return warnedProducers.size() + warnedUnknownProducers.size(); }
    // Lets the id be reported again.
    void ForgetWarnedProducer(int32_t producerChannelId);

    // Messages received on the listeners since construction.
    uint64_t GetEventsHandled() const { return eventsHandled; }

    // Data events the server itself dropped since construction, by cause.
    struct DroppedEvents {
        uint64_t notMapped = 0;          // from a producer not mapped to the channel
        uint64_t notDecodable = 0;       // of a type no channel type decodes
        uint64_t severalProducers = 0;   // in a batch of several producers on a channel without mixer
        uint64_t notPublished = 0;       // the broadcast socket did not take them
        uint64_t Total() const { return notMapped + notDecodable + severalProducers + notPublished; }
    };
    const DroppedEvents& GetDroppedEvents() const { return dropped; }
    // At most one warning every this many seconds about events that could not be published.
    static constexpr int64_t kDropWarningPeriodSeconds = 5;

private:
    // Sends one entry: the producer's own bytes when they still stand for the data, else a fresh
    // encoding of the data.
    bool SendEntry(const std::string& channelName, const ProducerData& entry);
    // DecodeDataEvent before its data is shared.
    std::unique_ptr<IData> DecodeData(const AChannelMessage* message);
    void RebuildReaders();
    // As the public HandleProducerData; with `takeBatch` the batch is moved into the latest data
    // and `batch` is left holding the channel's previous latest batch.
    bool HandleProducerData(const std::string& channelName, ProducerDataBatch& batch, bool takeBatch);
    // Counts events the broadcast socket did not take and warns about them, at most once per
    // warning period, with how many went since the last warning.
    void CountNotPublished(const std::string& channelName, uint64_t count);
    // Takes up to kMaxEventsPerPass events off the readers, an equal share from each.
    void GatherPass(const std::vector<AMessageReader*>& readers);

    TSYState* state;
    AMessageContext* context = nullptr;
    ChannelFactory* factory = nullptr;
    AMessagePipeEventSender* dataEventSender = nullptr;
    // The same sender when it can pass a received event on as it came; else null.
    ZMQMessagePipeEventSender* forwardingSender = nullptr;

    std::unordered_map<uint32_t, std::vector<AMessagePipeEventListener*>> listenersByDevice;
    std::vector<AMessagePipeEventListener*> listenersInOrder;
    std::vector<AMessageReader*> allListeners;

    // From the caller's last poll, until the next ListenForDataEvents.
    std::vector<AMessageReader*> readyListeners;
    bool readyKnown = false;

    // Filled by each pass; kept to reuse their storage.
    ReceivedMessages received;
    Batches passBatches;
    std::unordered_map<std::string, ProducerDataBatch> latestProducerData;
    std::unordered_set<int32_t> warnedProducers;
    std::unordered_set<int32_t> warnedUnknownProducers;
    // Unclaimed listeners: device id -> when its first listener was made (steady clock, ns).
    std::unordered_map<uint32_t, int64_t> unclaimedSince;
    uint64_t eventsHandled = 0;
    DroppedEvents dropped;
    // Not-published drops since the last warning, and when it was given (steady clock, ns).
    uint64_t notPublishedSinceWarning = 0;
    int64_t lastDropWarningNs = 0;
    bool dropWarned = false;
    uint64_t oversizedEvents = 0;
    int64_t lastOversizedReport = 0;
};
