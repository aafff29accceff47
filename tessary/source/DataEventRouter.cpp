/*
 * Receives channel data events from the per-device data listeners and republishes them to
 * observers. Listeners are registered per device and flattened into a reader list. Each
 * ListenForDataEvents pass gathers messages, either from a caller's ready list or by polling, and
 * sends them through ProcessChannelMessage. That step forwards hellos at once and appends decoded
 * data from mapped producers to per-channel batches. Each channel's batch then goes through
 * HandleProducerData, which may run a mixer, keeps the batch as the channel's latest and sends it
 * out. SetTransport must come first: with no context nothing is received, and with no sender every
 * send fails.
 */
#include "DataEventRouter.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "AMessagePipeProvider.h"
#include "ChannelFactory.h"
#include "ChannelMixer.h"
#include "Log.h"
#include "StringUtils.h"
#include "MessageTimeout.h"
#include "MessageUtils.h"
#include "ProxySparseDevice.h"
#include "TSYState.h"
#include "ZMQChannelMessage.h"
#include "ZMQMessageBody.h"
#include "ZMQMessagePipeEventSender.h"
#include "channels.pb.h"

namespace {

// Steady-clock nanoseconds shared by the unclaimed-listener timer and the oversized-event report
// throttle; unaffected by wall-clock changes.
int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Built once on first use; every received message's type name is compared against it to recognise
// heartbeats.
const std::string& HelloTypeName() {
    static const std::string name = qz::ch::HelloDataEvent().GetTypeName();
    return name;
}

}  // namespace

DataEventRouter::DataEventRouter(TSYState* state) : state(state) {}

DataEventRouter::~DataEventRouter() = default;

void DataEventRouter::SetTransport(AMessageContext* messageContext, ChannelFactory* channelFactory,
                                   AMessagePipeEventSender* sender) {
    context = messageContext;
    factory = channelFactory;
    dataEventSender = sender;
    // Null when the sender is not the ZMQ kind; then every send re-encodes the data instead of
    // forwarding the received frames.
    forwardingSender = dynamic_cast<ZMQMessagePipeEventSender*>(sender);
}

void DataEventRouter::AddDataEventListener(uint32_t deviceId, AMessagePipeEventListener* listener) {
    // A null or already-listed listener changes nothing, so a repeated add neither duplicates it
    // nor restarts the device's unclaimed timer.
    if (listener == nullptr || HasDataEventListener(deviceId, listener)) {
        return;
    }
    listenersByDevice[deviceId].push_back(listener);
    listenersInOrder.push_back(listener);
    // Done before the unclaimed check so the new listener is in the reader list by the next pass.
    RebuildReaders();
    if (state->GetSparseDeviceRegistry().Find(static_cast<int32_t>(deviceId)) == nullptr) {
        // emplace keeps an existing timestamp, so a device's second listener does not push back
        // the release time set by its first.
        unclaimedSince.emplace(deviceId, NowNanoseconds());
    }
}

void DataEventRouter::ReleaseUnclaimedListeners(int64_t spinupMs) {
    const int64_t now = NowNanoseconds();
    std::vector<uint32_t> expired;
    // Erasing through the returned iterator keeps the walk valid while claimed ids are dropped.
    for (auto entry = unclaimedSince.begin(); entry != unclaimedSince.end();) {
        if (state->GetSparseDeviceRegistry().Find(static_cast<int32_t>(entry->first)) != nullptr) {
            // Claimed: the device's listeners now go when it leaves.
            entry = unclaimedSince.erase(entry);
            continue;
        }
        // Age is truncated to whole milliseconds and must exceed spinupMs: with spinupMs 5000, an
        // age of 5,000,999,999 ns gives 5000 and is kept, while 5,001,000,000 ns gives 5001 and is
        // released.
        if ((now - entry->second) / 1000000 > spinupMs) {
            expired.push_back(entry->first);
        }
        ++entry;
    }
    // Removal waits until the walk ends because RemoveDataEventListeners erases from
    // unclaimedSince, which would invalidate the loop's iterator.
    for (uint32_t deviceId : expired) {
        QZLOG_VERBOSE("Releasing the data listener of device %u: no device registered under that id", deviceId);
        RemoveDataEventListeners(deviceId);
    }
}

bool DataEventRouter::HasDataEventListener(uint32_t deviceId, AMessagePipeEventListener* listener) const {
    auto found = listenersByDevice.find(deviceId);
    return found != listenersByDevice.end() &&
           std::find(found->second.begin(), found->second.end(), listener) != found->second.end();
}

void DataEventRouter::RemoveDataEventListeners(uint32_t deviceId) {
    // Cleared even when the device has no listeners left, so the id stops counting as unclaimed.
    unclaimedSince.erase(deviceId);
    auto found = listenersByDevice.find(deviceId);
    if (found == listenersByDevice.end()) {
        return;
    }
    std::vector<AMessagePipeEventListener*> doomed = std::move(found->second);
    listenersByDevice.erase(found);
    // Without a context the listeners are still dropped from every list but are not disposed of.
    AMessagePipeProvider* provider = context != nullptr ? context->GetPipeProvider() : nullptr;
    for (AMessagePipeEventListener* listener : doomed) {
        listenersInOrder.erase(std::remove(listenersInOrder.begin(), listenersInOrder.end(), listener),
                               listenersInOrder.end());
        // The pending ready list is purged too, so the next pass cannot read from a listener that
        // is about to be disposed of.
        readyListeners.erase(std::remove(readyListeners.begin(), readyListeners.end(), listener),
                             readyListeners.end());
    }
    RebuildReaders();
    // Disposal comes last, after no list still holds the listeners.
    if (provider != nullptr) {
        for (AMessagePipeEventListener* listener : doomed) {
            provider->DisposePipe(listener);
        }
    }
}

void DataEventRouter::RebuildReaders() {
    // Readers follow creation order, which sets the order GatherPass visits them in.
    allListeners.assign(listenersInOrder.begin(), listenersInOrder.end());
}

void DataEventRouter::SetReadyListeners(std::vector<AMessageReader*> ready) {
    readyListeners = std::move(ready);
    // Used by the next ListenForDataEvents only; that call clears the flag whichever branch it
    // takes.
    readyKnown = true;
}

bool DataEventRouter::ListenForDataEvents(int64_t timeoutMs) {
    // The flag is also cleared here, so a ready list set while nothing could be read is not used
    // by a later pass.
    if (context == nullptr || allListeners.empty()) {
        readyKnown = false;
        return false;
    }
    received.clear();
    if (readyKnown || timeoutMs == kNoWait) {
        // Without a caller's poll every listener is tried; one with nothing waiting costs a
        // single non-blocking receive.
        const std::vector<AMessageReader*>& readers = readyKnown ? readyListeners : allListeners;
        readyKnown = false;
        GatherPass(readers);
    } else if (!context->PollReaders(allListeners, received, timeoutMs, nullptr)) {
        return false;
    }
    if (received.empty()) {
        return false;
    }

    for (auto& entry : received) {
        ++eventsHandled;
        // A message that is not a channel message is logged and freed when this pointer leaves
        // scope.
        std::unique_ptr<AMessage> message = std::move(entry.second);
        AChannelMessage* channelMessage = ZMQChannelMessage::From(message.get());
        if (channelMessage == nullptr) {
            channelMessage = dynamic_cast<AChannelMessage*>(message.get());
        }
        if (channelMessage == nullptr) {
            QZLOG_WARNING("Warning: non-AChannelMessage received: %s", LogSafeText(message->ToString()).c_str());
            continue;
        }
        // Ownership passes from the generic pointer to the channel-message pointer handed on, so
        // the object is freed exactly once.
        message.release();
        ProcessChannelMessage(std::unique_ptr<AChannelMessage>(channelMessage), passBatches);
    }
    received.clear();

    // The map keeps its channels from pass to pass; only those that received something are handled.
    for (auto& channel : passBatches) {
        // Entries for channels that got nothing this pass stay in the map but hold empty batches
        // and are skipped.
        if (!channel.second.empty()) {
            // The batch becomes the channel's latest data; its storage comes back with the
            // channel's previous latest batch, emptied here.
            HandleProducerData(channel.first, channel.second, true);
            // After the swap this holds the channel's previous latest batch; clearing it keeps its
            // capacity for the next pass.
            channel.second.clear();
        }
    }
    return true;
}

void DataEventRouter::GatherPass(const std::vector<AMessageReader*>& readers) {
    // A pass publishes what it gathered in one burst. The broadcast socket queues a limited number
    // of events per observer and drops the rest unseen, so a pass takes no more than a share of
    // that queue; what stays behind waits in the listeners' own queues (where a producer that must
    // not lose data is held back) and is taken by the next pass, which follows at once. Each ready
    // listener gets an equal share, so one busy producer does not starve the others.
    if (readers.empty()) {
        return;
    }
    // Worked shares: 3 readers get 256/3 = 85 each, at most 255 events; with 300 readers the
    // division gives 0, raised to 1, so up to 300 events.
    const size_t share = std::max<size_t>(1, kMaxEventsPerPass / readers.size());
    for (AMessageReader* reader : readers) {
        for (size_t taken = 0; taken < share; ++taken) {
            // A non-blocking receive; a null result means this reader is empty, and the loop moves
            // to the next reader.
            std::unique_ptr<AMessage> message = reader->ReceiveNext(kNoWait, nullptr);
            if (!message) {
                break;
            }
            received.emplace_back(reader, std::move(message));
        }
    }
}

void DataEventRouter::ProcessChannelMessage(std::unique_ptr<AChannelMessage> message, Batches& batches) {
    const ZMQMessageBody* body = ZMQMessageBody::Of(message.get());
    // Only messages with a ZMQ body are size-checked; any other kind goes through whatever its
    // size.
    if (body != nullptr && body->GetPayload().size() > kMaxEventBytes) {
        const int64_t kReportPeriodNs = 5000000000LL;
        ++oversizedEvents;
        const int64_t now = NowNanoseconds();
        // The first oversized event is always reported, later ones at most every five seconds,
        // while the counter keeps every drop.
        if (oversizedEvents == 1 || now - lastOversizedReport >= kReportPeriodNs) {
            QZLOG_WARNING("Dropped an event of %zu bytes on channel id %d: above the limit of %zu bytes (%llu so far)",
                          body->GetPayload().size(), static_cast<int>(message->GetChannelId()), kMaxEventBytes,
                          static_cast<unsigned long long>(oversizedEvents));
            lastOversizedReport = now;
        }
        return;
    }
    if (message->GetTypeName() == HelloTypeName()) {
        QZLOG_TRACE("Got HelloDataEvent");
        qz::ch::HelloDataEvent hello;
        if (context == nullptr || !context->DecodeMessage(message.get(), hello)) {
            return;
        }
        // Only a hello on channel id 0 that carries a device id refreshes that device's heartbeat;
        // every decoded hello is forwarded.
        if (message->GetChannelId() == 0 && hello.has_device_id()) {
            state->UpdateSparseDeviceHeartbeat(hello.device_id());
        }
        ZMQChannelMessage* received = ZMQChannelMessage::From(message.get());
        // When the received message is a ZMQ one and the forwarding sender exists, its frames go
        // out as they came; otherwise the decoded hello is encoded again.
        bool forwarded = forwardingSender != nullptr && received != nullptr
                             ? forwardingSender->Forward(*received, kWaitForever, nullptr)
                             : MessageUtils::SendEvent(dataEventSender, message->GetChannelId(),
                                                       message->GetChannelName(), hello, kWaitForever);
        if (!forwarded) {
            QZLOG_ERROR("Failed to forward heartbeat event");
        }
        return;
    }

    const int32_t producerChannelId = message->GetChannelId();
    const std::string& channelName = message->GetChannelName();
    const std::vector<int32_t>& producers = state->GetChannelProducers(channelName);
    // A producer is accepted only when its channel id is listed among the producers of the channel
    // name it sent under.
    if (std::find(producers.begin(), producers.end(), producerChannelId) == producers.end()) {
        ++dropped.notMapped;
        WarnUnmappedProducer(producerChannelId);
        return;
    }

    std::unique_ptr<IData> data = DecodeData(message.get());
    if (!data) {
        ++dropped.notDecodable;
        return;
    }
    ProxySparseDevice* owner = state->GetSparseDeviceByChannel(producerChannelId);
    // Producers whose channel belongs to no registered device are stored under device id 0.
    const int32_t producerDeviceId = owner != nullptr ? owner->GetDeviceId() : 0;

    // operator[] creates the channel's batch on first use; the entry then stays in passBatches
    // across passes.
    ProducerDataBatch& batch = batches[channelName];
    // The event owns both the message and its data; the entry's data shares the event's count.
    auto event = std::make_shared<ReceivedChannelEvent>();
    IData* decoded = data.get();
    event->decoded = std::move(data);
    event->message = std::move(message);
    // Aliasing constructor: the pointer addresses the decoded data but shares the event's count,
    // so the message and its data live while any copy of the entry does.
    std::shared_ptr<IData> shared(event, decoded);
    batch.emplace_back(producerChannelId, producerDeviceId, std::move(shared), std::move(event));
}

std::shared_ptr<IData> DataEventRouter::DecodeDataEvent(const AChannelMessage* message) {
    return std::shared_ptr<IData>(DecodeData(message));
}

std::unique_ptr<IData> DataEventRouter::DecodeData(const AChannelMessage* message) {
    // A missing factory is handled the same way as an unknown type: warned about and reported as
    // empty.
    std::unique_ptr<IData> data = factory != nullptr ? factory->CreateChannelData(message) : nullptr;
    if (!data) {
        QZLOG_WARNING("Unknown event received: %s", LogSafeText(message->GetTypeName()).c_str());
        return nullptr;
    }
    QZLOG_VERBOSE("%s[%d]: %s", LogSafeText(message->GetChannelName()).c_str(), message->GetChannelId(),
                  LogSafeText(data->ToString()).c_str());
    return data;
}

bool DataEventRouter::HandleProducerData(const std::string& channelName, ProducerDataBatch& batch) {
    // The caller keeps its batch; the stored latest batch is a copy of it.
    return HandleProducerData(channelName, batch, false);
}

bool DataEventRouter::HandleProducerData(const std::string& channelName, ProducerDataBatch& batch, bool takeBatch) {
    ChannelMixer* mixer = state->GetChannelMixerRegistry().Find(channelName);
    if (mixer != nullptr) {
        // A mixer that failed on the batch has been logged; the batch goes nowhere.
        if (!mixer->MixProducerData(batch)) {
            return false;
        }
    } else {
        // Adjacent ids are compared, so any change marks several producers: ids 5, 5, 7 differ at
        // the third entry, and all three entries are counted as dropped. Empty and one-entry
        // batches pass.
        for (size_t i = 1; i < batch.size(); ++i) {
            if (batch[i].producerChannelId != batch[i - 1].producerChannelId) {
                QZLOG_WARNING("Received %s from multiple producers, but no channel mixer is established -- tossing data",
                              LogSafeText(channelName).c_str());
                dropped.severalProducers += batch.size();
                return false;
            }
        }
    }
    // Reached only by a batch that was accepted; an empty accepted batch becomes the latest and
    // sends nothing, which returns true.
    ProducerDataBatch& latest = latestProducerData[channelName];
    if (!takeBatch) {
        latest = batch;
        return InternalSendProducerChannelData(channelName, batch);
    }
    // Copying a batch costs a reference count per entry; a pass's own batch is not needed after
    // this, so it is swapped in and the caller gets the previous latest batch back.
    latest.swap(batch);
    return InternalSendProducerChannelData(channelName, latest);
}

bool DataEventRouter::InternalSendProducerChannelData(const std::string& channelName,
                                                      const ProducerDataBatch& batch) {
    // Each failure is logged and counted, and sending goes on with the remaining entries.
    uint64_t failed = 0;
    for (const ProducerData& entry : batch) {
        if (!SendEntry(channelName, entry)) {
            QZLOG_ERROR("Failed to send data event for %s", LogSafeText(channelName).c_str());
            ++failed;
        }
    }
    if (failed != 0) {
        CountNotPublished(channelName, failed);
    }
    return failed == 0;
}

void DataEventRouter::CountNotPublished(const std::string& channelName, uint64_t count) {
    dropped.notPublished += count;
    notPublishedSinceWarning += count;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t period = kDropWarningPeriodSeconds * 1000000000LL;
    // dropWarned starts false, so the first failure always warns; after that a warning goes out at
    // most once per period, with the count gathered since the last one.
    if (dropWarned && now - lastDropWarningNs < period) {
        return;
    }
    QZLOG_WARNING("Dropped %llu data events that could not be published (the latest for %s); %llu dropped in all",
                  static_cast<unsigned long long>(notPublishedSinceWarning), LogSafeText(channelName).c_str(),
                  static_cast<unsigned long long>(dropped.notPublished));
    notPublishedSinceWarning = 0;
    lastDropWarningNs = now;
    dropWarned = true;
}

bool DataEventRouter::SendEntry(const std::string& channelName, const ProducerData& entry) {
    // The producer's own frames go out again while they still stand for the entry: its data is
    // the one decoded from them (a mixer may have put another in its place) and it is republished
    // under the channel id and name it arrived with.
    if (forwardingSender != nullptr && entry.received && entry.received->message &&
        entry.received->decoded.get() == entry.data.get() &&
        entry.received->message->GetChannelId() == entry.producerChannelId &&
        entry.received->message->GetChannelName() == channelName) {
        // A message that is not a ZMQ one falls through to re-encoding.
        if (ZMQChannelMessage* received = ZMQChannelMessage::From(entry.received->message.get())) {
            return forwardingSender->Forward(*received, kWaitForever, nullptr);
        }
    }
    if (!entry.data) {
        return false;
    }
    std::unique_ptr<google::protobuf::MessageLite> message = entry.data->ToMessage();
    if (!message) {
        return false;
    }
    return MessageUtils::SendEvent(dataEventSender, entry.producerChannelId, channelName, *message, kWaitForever);
}

void DataEventRouter::ResendLatestProducerChannelData(const std::string& channelName) {
    auto found = latestProducerData.find(channelName);
    if (found == latestProducerData.end()) {
        return;
    }
    QZLOG_VERBOSE("Resending data for producer channel: %s", LogSafeText(channelName).c_str());
    InternalSendProducerChannelData(found->first, found->second);
}

void DataEventRouter::ResendLatestProducerChannelData() {
    for (const auto& channel : latestProducerData) {
        QZLOG_VERBOSE("Resending data for producer channel: %s", LogSafeText(channel.first).c_str());
        InternalSendProducerChannelData(channel.first, channel.second);
    }
}

std::unordered_map<std::string, std::shared_ptr<IData>> DataEventRouter::GetLatestProducerChannelData() const {
    std::unordered_map<std::string, std::shared_ptr<IData>> latest;
    for (const auto& channel : latestProducerData) {
        // A channel whose stored batch is empty is listed with a null pointer rather than left
        // out.
        latest[channel.first] = channel.second.empty() ? nullptr : channel.second.back().data;
    }
    return latest;
}

void DataEventRouter::RemoveProducerData(const std::string& channelName, int32_t deviceId) {
    auto found = latestProducerData.find(channelName);
    if (found == latestProducerData.end()) {
        return;
    }
    ProducerDataBatch& batch = found->second;
    // Entries of producers stored under device id 0 are removed when deviceId is 0.
    batch.erase(std::remove_if(batch.begin(), batch.end(),
                               [deviceId](const ProducerData& entry) { return entry.producerDeviceId == deviceId; }),
                batch.end());
    if (batch.empty()) {
        latestProducerData.erase(found);
    }
}

void DataEventRouter::ClearLatestProducerData() {
    latestProducerData.clear();
}

void DataEventRouter::WarnUnmappedProducer(int32_t producerChannelId) {
    Channel* channel = state->GetChannelRegistry().Find(producerChannelId);
    if (channel != nullptr) {
        // insert reports false for an id already warned about, which silences repeats.
        if (!warnedProducers.insert(producerChannelId).second) {
            return;
        }
    } else if (warnedUnknownProducers.size() >= kMaxUnknownProducersWarned ||
               !warnedUnknownProducers.insert(producerChannelId).second) {
        return;
    }
    // The id is recorded before the verbosity check, so raising verbosity later will not report it
    // until ForgetWarnedProducer clears it.
    if (GetLogger().GetVerbosity() < 4) {
        return;
    }
    std::string text = std::to_string(producerChannelId) + ":" +
                       (channel != nullptr && channel->GetDescriptor() != nullptr
                            ? channel->GetDescriptor()->ChannelName
                            : std::string("<Unknown>"));
    QZLOG_WARNING("Received data packet from device %s, which is not mapped as a producer", LogSafeText(text).c_str());
}

void DataEventRouter::ForgetWarnedProducer(int32_t producerChannelId) {
    // Both sets are cleared, since the id may have been recorded as known or as unknown.
    warnedProducers.erase(producerChannelId);
    warnedUnknownProducers.erase(producerChannelId);
}
