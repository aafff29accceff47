#include "ZMQMessagePipeRequestReply.h"

#include "Log.h"
#include "StringUtils.h"
#include "MessageTimeout.h"
#include "ZMQMessage.h"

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
