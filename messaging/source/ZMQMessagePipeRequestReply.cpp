#include "ZMQMessagePipeRequestReply.h"

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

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
    if (!IsClient()) {
        return ReceiveRequest(timeoutMs, timedOut);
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

namespace {

// Frames a server keeps of one request: its envelope (a routing id, at most a few relays' ids and
// the delimiter) and the three frames of the request itself.
const size_t kMaxRequestFrames = 32;

}  // namespace

std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::ReceiveRequest(int64_t timeoutMs, bool* timedOut) {
    std::vector<zmq::message_t> frames;
    RecvResult result = ReceiveWholeMessage(timeoutMs, frames, kMaxRequestFrames, timedOut);
    if (result != RecvResult::Ok) {
        return nullptr;
    }
    size_t delimiter = 1;
    while (delimiter < frames.size() && frames[delimiter].size() != 0) {
        ++delimiter;
    }
    if (delimiter >= frames.size()) {
        QZLOG_ERROR("dropped a request without the empty delimiter frame");
        return nullptr;
    }
    // From here on the requester is owed an answer, also for a request of the wrong shape.
    envelope.clear();
    for (size_t i = 0; i <= delimiter; ++i) {
        envelope.emplace_back(static_cast<const char*>(frames[i].data()), frames[i].size());
    }
    owingAnswer = true;
    // The connection it came from, whose budget its reply takes: told by a frame that came over
    // it (the routing id is the socket's own).
    requestSource = zmq_msg_get(frames[1].handle(), ZMQ_SRCFD);
    if (frames.size() - delimiter - 1 != 3) {
        QZLOG_ERROR("expected a request of 3 frames, got %zu", frames.size() - delimiter - 1);
        return nullptr;
    }
    zmq::message_t& payload = frames[delimiter + 3];
    auto message = std::make_unique<ZMQMessage>(
        std::string(static_cast<const char*>(frames[delimiter + 1].data()), frames[delimiter + 1].size()),
        std::string(static_cast<const char*>(frames[delimiter + 2].data()), frames[delimiter + 2].size()),
        std::move(payload));
    QZLOG_TRACE("Read req/rep type + message frame: %s", LogSafeText(message->ToString()).c_str());
    return message;
}

std::string ZMQMessagePipeRequestReply::SetAnswerAside() {
    if (IsClient() || !owingAnswer) {
        return std::string();
    }
    // Each frame as its length (4 bytes, most significant first) and its bytes; first the
    // connection, in decimal.
    std::string token;
    std::vector<std::string> frames{std::to_string(requestSource)};
    frames.insert(frames.end(), envelope.begin(), envelope.end());
    for (const std::string& frame : frames) {
        const uint32_t size = static_cast<uint32_t>(frame.size());
        for (int shift = 24; shift >= 0; shift -= 8) {
            token += static_cast<char>((size >> shift) & 0xff);
        }
        token += frame;
    }
    envelope.clear();
    owingAnswer = false;
    return token;
}

bool ZMQMessagePipeRequestReply::ResumeAnswer(const std::string& token) {
    if (IsClient() || token.empty()) {
        return false;
    }
    std::vector<std::string> frames;
    size_t at = 0;
    while (at < token.size()) {
        if (token.size() - at < 4) {
            return false;
        }
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i) {
            size = (size << 8) | static_cast<unsigned char>(token[at + i]);
        }
        at += 4;
        if (token.size() - at < size) {
            return false;
        }
        frames.push_back(token.substr(at, size));
        at += size;
    }
    if (frames.size() < 2) {
        return false;
    }
    requestSource = std::atoi(frames.front().c_str());
    envelope.assign(frames.begin() + 1, frames.end());
    owingAnswer = true;
    return true;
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
    if (!IsClient() && !owingAnswer) {
        QZLOG_ERROR("No request is owed an answer on %s", GetAddress().ToString().c_str());
        return false;
    }
    const std::string& typeName = plain->GetTypeName();
    std::vector<zmq::message_t> frames;
    if (!IsClient()) {
        for (const std::string& frame : envelope) {
            frames.emplace_back(frame.data(), frame.size());
        }
    }
    frames.emplace_back(senderIdentity.data(), senderIdentity.size());
    frames.emplace_back(typeName.data(), typeName.size());
    frames.emplace_back();
    frames.back().move(plain->GetPayload());
    if (!IsClient() && !TakeReplyBudget(frames.back())) {
        const size_t size = frames.back().size();
        // The reply is gone either way: its bytes are what must not be held.
        frames.back().rebuild();
        const bool sent = SendDroppedReplyError(flags, frames[frames.size() - 3], size) == 0;
        if (sent) {
            envelope.clear();
            owingAnswer = false;
        }
        return sent;
    }
    int error = SendMessages(flags, frames.data(), frames.size());
    if (error != 0) {
        if (frames.back().size() > 0) {
            plain->GetPayload().move(frames.back());
        }
        if ((flags & ZMQ_DONTWAIT) != 0 && timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    }
    if (IsClient()) {
        awaitingReply = true;
    } else {
        envelope.clear();
        owingAnswer = false;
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
    std::vector<zmq::message_t> frames;
    for (const std::string& frame : envelope) {
        frames.emplace_back(frame.data(), frame.size());
    }
    frames.push_back(std::move(identity));
    frames.emplace_back(typeName.data(), typeName.size());
    frames.emplace_back(payload.data(), payload.size());
    return SendMessages(flags, frames.data(), frames.size());
}
