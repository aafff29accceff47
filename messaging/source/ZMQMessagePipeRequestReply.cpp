#include "ZMQMessagePipeRequestReply.h"

#include <iterator>
#include <string>

#include "Log.h"
#include "MessageTimeout.h"
#include "StringUtils.h"
#include "ZMQMessage.h"
#include "tsy.pb.h"

ZMQMessagePipeRequestReply::ZMQMessagePipeRequestReply(AMessageContext* context,
                                                       const MessageAddress& address,
                                                       zmq::socket_t socket,
                                                       const std::string& localIdentity,
                                                       SocketFactory clientSocketFactory)
    : AMessagePipeRequestReply(context, address, localIdentity),
      ZMQMessagePipeBase(std::move(socket)),
      clientSocketFactory(std::move(clientSocketFactory)) {}

std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::CreateMessage() {
    return std::make_unique<ZMQMessage>();
}

void ZMQMessagePipeRequestReply::ResetClientSocket(const char* reason) {
    awaitingReply = false;
    QZLOG_VERBOSE("Resetting request/reply client %s on %s: %s", localIdentity.c_str(),
                  GetAddress().ToString().c_str(), reason);
    try {
        ReplaceSocket(clientSocketFactory());
    } catch (const zmq::error_t& error) {
        // The old socket stays; the next exchange reports what ZeroMQ says about it.
        QZLOG_ERROR("Failed to recreate request/reply client %s on %s: %s", localIdentity.c_str(),
                    GetAddress().ToString().c_str(), error.what());
    }
}

std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::ReceiveNext(int64_t timeoutMs,
                                                                  bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (IsAborted()) {
        return nullptr;
    }
    zmq::message_t frames[3];
    RecvResult result = ReceiveMessage(timeoutMs, frames, 3, timedOut);
    if (result != RecvResult::Ok) {
        if (IsClient()) {
            if (result == RecvResult::Consumed) {
                awaitingReply = false;  // the reply came, malformed: the socket may send again
            } else if (result == RecvResult::NothingWaiting && timeoutMs != kNoWait && awaitingReply) {
                ResetClientSocket("no reply in time");
            }
        }
        return nullptr;
    }
    awaitingReply = false;
    if (!IsClient()) {
        requestSource = zmq_msg_get(frames[0].handle(), ZMQ_SRCFD);
    }

    auto message = std::make_unique<ZMQMessage>(
        std::string(static_cast<const char*>(frames[0].data()), frames[0].size()),
        std::string(static_cast<const char*>(frames[1].data()), frames[1].size()), std::move(frames[2]));
    QZLOG_TRACE("Read req/rep type + message frame: %s", LogSafeText(message->ToString()).c_str());
    return message;
}

bool ZMQMessagePipeRequestReply::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (IsAborted()) {
        return false;
    }
    auto plain = dynamic_cast<ZMQMessage*>(message);
    if (plain == nullptr) {
        QZLOG_ERROR("expected ZMQMessage for message %s",
                    message == nullptr ? "<null>" : message->ToString().c_str());
        return false;
    }
    if (IsClient() && awaitingReply) {
        // The last request was never answered; a fresh socket drops its late reply.
        ResetClientSocket("the last request is still unanswered");
    }
    int flags = 0;
    bool pollTimedOut = false;
    if (!PollFor(ZMQ_POLLOUT, flags, timeoutMs, &pollTimedOut)) {
        QZLOG_WARNING("ZMQ_POLLOUT timed out for %s", GetAddress().ToString().c_str());
        if (pollTimedOut && timedOut != nullptr) {
            *timedOut = true;
        }
        if (pollTimedOut && IsClient()) {
            ResetClientSocket("the request could not be sent in time");
        }
        return false;
    }
    const std::string& typeName = plain->GetTypeName();
    zmq::message_t frames[3] = {zmq::message_t(senderIdentity.data(), senderIdentity.size()),
                                zmq::message_t(typeName.data(), typeName.size()), zmq::message_t()};
    frames[2].move(plain->GetPayload());
    if (!IsClient() && !TakeReplyBudget(frames[2])) {
        const size_t size = frames[2].size();
        // The reply is gone either way: its bytes are what must not be held.
        frames[2].rebuild();
        return SendDroppedReplyError(flags, frames[0], size) == 0;
    }
    int error = SendMessages(flags, frames, 3);
    if (error != 0) {
        if (frames[2].size() > 0) {
            plain->GetPayload().move(frames[2]);
        }
        if ((flags & ZMQ_DONTWAIT) != 0 && timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    }
    if (IsClient()) {
        awaitingReply = true;
    }
    return true;
}

bool ZMQMessagePipeRequestReply::TakeReplyBudget(zmq::message_t& payload) {
    if (payload.size() < ZMQSendBudget::kCountedMinimumBytes) {
        return true;
    }
    auto found = replyBudgets.find(requestSource);
    if (found == replyBudgets.end()) {
        // Connections come and go: those with nothing waiting any more are forgotten.
        for (auto entry = replyBudgets.begin(); entry != replyBudgets.end();) {
            entry = entry->second->GetBytesInFlight() == 0 ? replyBudgets.erase(entry) : std::next(entry);
        }
        found = replyBudgets.emplace(requestSource, std::make_unique<ZMQSendBudget>(kMaxQueuedReplyBytes)).first;
    }
    if (found->second->Take(payload)) {
        return true;
    }
    ++droppedReplies;
    if (dropWarnings.Allow()) {
        QZLOG_WARNING("Dropped a reply of %zu bytes on %s: %zu bytes of replies already wait for a client that "
                      "does not read them (%llu dropped so far)",
                      payload.size(), GetAddress().ToString().c_str(), found->second->GetBytesInFlight(),
                      static_cast<unsigned long long>(droppedReplies));
    }
    return false;
}

int ZMQMessagePipeRequestReply::SendDroppedReplyError(int flags, zmq::message_t& identity, size_t size) {
    qz::tsy::Error error;
    error.set_message("reply of " + std::to_string(size) + " bytes dropped: " + std::to_string(kMaxQueuedReplyBytes) +
                      " bytes of replies already wait unread");
    const std::string typeName = error.GetTypeName();
    const std::string payload = error.SerializeAsString();
    zmq::message_t frames[3] = {std::move(identity), zmq::message_t(typeName.data(), typeName.size()),
                                zmq::message_t(payload.data(), payload.size())};
    return SendMessages(flags, frames, 3);
}
