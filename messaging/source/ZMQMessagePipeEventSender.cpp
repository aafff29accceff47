/*
 * Publishes channel events, each as a header frame with type name, channel name and channel id,
 * followed by the payload frame. SendNext and Forward both go through SendEvent. SendEvent waits
 * for the socket to become writable with PollFor and lets budget admit the payload or drop the
 * event with a rate-limited warning. It reuses a received header when the event carries one and
 * sends both frames with SendMessages. WaitForSubscriber matters only for XPUB sockets and waits
 * until a subscription message arrives.
 */
#include "ZMQMessagePipeEventSender.h"

#include <algorithm>
#include <cstring>

#include "AMessageContext.h"
#include "Log.h"
#include "StringUtils.h"
#include "ZMQChannelMessage.h"
#include "ZMQMessage.h"
#include "channels.pb.h"

ZMQMessagePipeEventSender::ZMQMessagePipeEventSender(AMessageContext* context,
                                                     const MessageAddress& address,
                                                     zmq::socket_t socket)
    : AMessagePipeEventSender(context, address), ZMQMessagePipeBase(std::move(socket)) {}

std::unique_ptr<AMessage> ZMQMessagePipeEventSender::CreateMessage() {
    return std::make_unique<ZMQMessage>();
}

std::unique_ptr<AChannelMessage> ZMQMessagePipeEventSender::CreateChannelMessage() {
    return std::make_unique<ZMQChannelMessage>();
}

// Layout is type bytes, 0, channel bytes, 0, then four id bytes least significant first, hence 6
// extra bytes. Example: type T, channel C and id 258 give T 0 C 0 02 01 00 00, 8 bytes.
zmq::message_t ZMQMessagePipeEventSender::MakeEventHeader(const std::string& typeName,
                                                          const std::string& channelName,
                                                          int32_t channelId) {
    const size_t typeSize = typeName.size();
    const size_t channelSize = channelName.size();
    zmq::message_t header(typeSize + channelSize + 6);
    auto bytes = static_cast<unsigned char*>(header.data());
    std::memcpy(bytes, typeName.data(), typeSize);
    bytes[typeSize] = 0;
    std::memcpy(bytes + typeSize + 1, channelName.data(), channelSize);
    bytes[typeSize + channelSize + 1] = 0;
    auto id = static_cast<uint32_t>(channelId);
    unsigned char* idBytes = bytes + typeSize + channelSize + 2;
    idBytes[0] = static_cast<unsigned char>(id);
    idBytes[1] = static_cast<unsigned char>(id >> 8);
    idBytes[2] = static_cast<unsigned char>(id >> 16);
    idBytes[3] = static_cast<unsigned char>(id >> 24);
    return header;
}

// The event's own payload frame is moved into the send, so afterwards it is empty unless the send
// failed before ZeroMQ took it.
bool ZMQMessagePipeEventSender::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
    if (IsAborted()) {
        return false;
    }
    ZMQChannelMessage* event = ZMQChannelMessage::From(message);
    if (event == nullptr) {
        QZLOG_ERROR("expected ZMQChannelMessage for message %s",
                    message == nullptr ? "<null>" : message->ToString().c_str());
        return false;
    }
    return SendEvent(*event, event->GetPayload(), timeoutMs, timedOut);
}

// The event keeps its payload, so one received event can be passed to several senders.
bool ZMQMessagePipeEventSender::Forward(ZMQChannelMessage& event, int64_t timeoutMs, bool* timedOut) {
    if (IsAborted()) {
        return false;
    }
    // Shares the payload's buffer with the event instead of copying it.
    zmq::message_t payload;
    payload.copy(event.GetPayload());
    return SendEvent(event, payload, timeoutMs, timedOut);
}

// Returns true also when budget drops the event; false means the socket was not writable in time
// or the send failed, and a failed non-blocking send sets *timedOut.
bool ZMQMessagePipeEventSender::SendEvent(ZMQChannelMessage& event, zmq::message_t& payload, int64_t timeoutMs,
                                          bool* timedOut) {
    int flags = 0;
    if (!PollFor(ZMQ_POLLOUT, flags, timeoutMs, timedOut)) {
        QZLOG_WARNING("ZMQ_POLLOUT timed out for %s", GetAddress().ToString().c_str());
        return false;
    }
    // A refused payload is counted and emptied, and the call still reports success.
    if (!budget.Take(payload)) {
        ReportDrop(payload.size());
        payload.rebuild();
        return true;
    }
    zmq::message_t frames[2];
    // A received event that is passed on unchanged already has its header.
    zmq::message_t& received = event.GetReceivedHeader();
    if (received.size() != 0) {
        frames[0].copy(received);
    } else {
        frames[0] = MakeEventHeader(event.GetTypeName(), event.GetChannelName(), event.GetChannelId());
    }
    // LogSend may decode the payload, so it runs only at the verbosity checked here.
    if (GetLogger().GetVerbosity() >= 4) {
        LogSend(event, frames[0]);
    }
    // Moving leaves payload empty; ZeroMQ empties frames[1] only when it accepts the frame, which
    // the check below relies on.
    frames[1].move(payload);
    int error = SendMessages(flags, frames, 2);
    if (error != 0) {
        // The payload goes back unless ZeroMQ already took it.
        if (frames[1].size() > 0) {
            payload.move(frames[1]);
        }
        if ((flags & ZMQ_DONTWAIT) != 0 && timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    }
    return true;
}

// Once a subscription has been seen, the answer stays true without touching the socket. Sockets
// that are not XPUB, or whose type can't be read, count as subscribed. After one wait that ended
// without a subscriber, later calls get a deadline of 0 and only drain what is already queued.
bool ZMQMessagePipeEventSender::WaitForSubscriber(int64_t timeoutMs) {
    std::lock_guard<std::mutex> lock(pipeLock);
    if (subscribed) {
        return true;
    }
    int type = 0;
    size_t typeSize = sizeof type;
    if (zmq_getsockopt(socket.handle(), ZMQ_TYPE, &type, &typeSize) != 0 || type != ZMQ_XPUB) {
        subscribed = true;
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitedInVain ? 0 : timeoutMs);
    zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on each pass and never goes below 0, so a retry after
        // EINTR or a batch of unsubscriptions doesn't extend the wait.
        int ready = zmq_poll(&item, 1, std::max<long>(0, static_cast<long>(left.count())));
        if (ready < 0 && zmq_errno() != EINTR) {
            break;
        }
        // Subscription messages begin with 1, unsubscriptions with 0.
        zmq::message_t message;
        // Drains every queued message without blocking; one whose first byte is 1 sets subscribed,
        // and later unsubscriptions don't clear it.
        while (ready > 0 && zmq_msg_recv(message.handle(), socket.handle(), ZMQ_DONTWAIT) >= 0) {
            subscribed = subscribed || (message.size() > 0 && static_cast<const uint8_t*>(message.data())[0] == 1);
        }
    } while (!subscribed && std::chrono::steady_clock::now() < deadline);
    waitedInVain = !subscribed;
    return subscribed;
}

// Every drop is counted, but only drops that dropReports allows are logged, together with the
// bytes budget already holds in flight.
void ZMQMessagePipeEventSender::ReportDrop(size_t size) {
    ++dropped;
    if (dropReports.Allow()) {
        QZLOG_WARNING("Dropped an event of %zu bytes on %s: %zu bytes already wait for slow subscribers "
                      "(%llu dropped so far)",
                      size, GetAddress().ToString().c_str(), budget.GetBytesInFlight(),
                      static_cast<unsigned long long>(dropped));
    }
}

void ZMQMessagePipeEventSender::LogSend(const AChannelMessage& message,
                                        const zmq::message_t& header) {
    const std::string& typeName = message.GetTypeName();
    // Heartbeats and hellos go out several times a second; they would drown the verbose log.
    if (typeName.find("Hello") != std::string::npos ||
        typeName.find("Heartbeat") != std::string::npos) {
        return;
    }
    // Data-update events are decoded through the context so the log shows the buffer name and the
    // updated range.
    if (typeName.find("SharedBufferChannelDataUpdatedEvent") != std::string::npos) {
        qz::ch::SharedBufferChannelDataUpdatedEvent update;
        GetContext()->DecodeMessage(&message, update);
        QZLOG_VERBOSE("Sending %s to %s: %s [%llu...+%llu))", typeName.c_str(),
                      GetAddress().ToString().c_str(), update.name().c_str(),
                      static_cast<unsigned long long>(update.updated_offset()),
                      static_cast<unsigned long long>(update.updated_size()));
    } else {
        QZLOG_VERBOSE("Sending %s to %s", typeName.c_str(), GetAddress().ToString().c_str());
    }
    QZLOG_TRACE("%s", HexDump(header.data(), header.size()).c_str());
}
