// Event sender over a ZeroMQ PUB socket. What it holds for subscribers that read slowly, or not
// at all, is bounded in bytes as well as in messages: an event that does not fit is dropped, as
// ZeroMQ drops one for a subscriber whose queue is full, and the drops are counted and reported
// now and then. A sender that connects to its one subscriber is an XPUB socket instead, so that
// it can tell when that subscriber's subscriptions have arrived (events sent before are dropped).
#pragma once

#include <chrono>
#include <cstdint>

#include "AMessagePipeEventSender.h"
#include "LogRateLimit.h"
#include "ZMQChannelMessage.h"
#include "ZMQMessagePipeBase.h"
#include "ZMQSendBudget.h"

class ZMQMessagePipeEventSender : public AMessagePipeEventSender, public ZMQMessagePipeBase {
public:
    ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                              zmq::socket_t socket);

    std::unique_ptr<AMessage> CreateMessage() override;
    std::unique_ptr<AChannelMessage> CreateChannelMessage() override;
    // Sends a ZMQChannelMessage as a two-frame event; any other message is refused.
    // An event dropped because too much waits for slow subscribers counts as sent.
    bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
    // Sends the event as SendNext does but leaves it as it was: its payload is shared, not
    // handed over, so it can be sent again. A received event keeps its header frame for this.
    bool Forward(ZMQChannelMessage& event, int64_t timeoutMs, bool* timedOut);

    // Bytes the socket may hold for its subscribers: room for several of the largest events
    // (16 MiB shared-memory frames) while subscribers keep up.
    static constexpr size_t kMaxQueuedBytes = 256 * 1024 * 1024;
    // For a sender that connected to its subscriber: waits, at most `timeoutMs`, until that
    // subscriber's subscriptions have reached it. True once they have, and at once for a sender
    // that binds (its subscribers come and go). After one wait that ran out, it only looks.
    bool WaitForSubscriber(int64_t timeoutMs);

    // Events dropped because their bytes did not fit.
    uint64_t GetDroppedCount() const { return dropped; }
    size_t GetQueuedBytes() const { return budget.GetBytesInFlight(); }

    // The header frame of an event, built in one buffer of exactly its size.
    static zmq::message_t MakeEventHeader(const std::string& typeName,
                                          const std::string& channelName, int32_t channelId);

private:
    // Sends the event's header and `payload` (the event's own, or a share of it).
    bool SendEvent(ZMQChannelMessage& event, zmq::message_t& payload, int64_t timeoutMs, bool* timedOut);
    void LogSend(const AChannelMessage& message, const zmq::message_t& header);
    void ReportDrop(size_t size);

    ZMQSendBudget budget{kMaxQueuedBytes};
    uint64_t dropped = 0;
    LogRateLimit dropReports{1, std::chrono::seconds(5)};
    bool subscribed = false;
    bool waitedInVain = false;
};
