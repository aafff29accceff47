#include "ACommandHandler.h"

#include <cerrno>
#include <climits>
#include <new>

#include <zmq.hpp>

#include "AMessageContext.h"
#include "Log.h"
#include "MessageUtils.h"
#include "ZMQMessageBody.h"
#include "ZMQMessagePipeRequestReply.h"
#include "tsy.pb.h"

// A client that reads its replies always has room for the largest one.
static_assert(ACommandHandler::kMaxReplyBytes <= ZMQMessagePipeRequestReply::kMaxQueuedReplyBytes,
              "a reply of the largest size must fit in what a client may have waiting");

bool ACommandHandler::HandleCommand(AMessage* request) {
    const std::string& typeName = request->GetTypeName();
    auto found = actions.find(typeName);
    if (found == actions.end()) {
        return SendGenericError("Received command [ " + typeName + " ] with no associated action handler.");
    }
    return found->second(request);
}

bool ACommandHandler::Decode(const AMessage* message, google::protobuf::MessageLite& request, bool& answered,
                             const std::string& errorText) {
    answered = false;
    // Parsed leniently: a request missing a required field is still served with the fields it
    // has, while bytes that are no message at all change nothing.
    bool parsed = false;
    if (auto body = dynamic_cast<const ZMQMessageBody*>(message)) {
        const zmq::message_t& payload = body->GetPayload();
        parsed = message->GetTypeName() == request.GetTypeName() && payload.size() <= static_cast<size_t>(INT_MAX) &&
                 request.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()));
    } else if (replyPipe != nullptr && replyPipe->GetContext() != nullptr) {
        parsed = replyPipe->GetContext()->DecodeMessage(message, request);
    }
    if (parsed) {
        return true;
    }
    request.Clear();
    answered = SendGenericError(errorText.empty() ? "failed to decode " + request.GetTypeName() : errorText);
    return false;
}

std::string ACommandHandler::SetAnswerAside() {
    return replyPipe != nullptr ? replyPipe->SetAnswerAside() : std::string();
}

void ACommandHandler::AnswerSetAside(const std::string& token, const std::function<void()>& answer) {
    if (token.empty()) {
        answer();
        return;
    }
    if (replyPipe == nullptr || !replyPipe->ResumeAnswer(token)) {
        QZLOG_ERROR("No answer is set aside under this token");
        return;
    }
    // Ended also when `answer` throws, so that the next send goes where it belongs.
    struct EndTurn {
        AMessagePipeRequestReply* pipe;
        const std::string& token;
        ~EndTurn() { pipe->EndResumedAnswer(token); }
    } endTurn{replyPipe, token};
    // Like a request's own handling, an answer that runs out of memory is an error to its client
    // alone (given when the turn ends), never the end of the server.
    try {
        answer();
    } catch (const std::bad_alloc&) {
        QZLOG_ERROR("out of memory answering a request that was set aside");
    } catch (const zmq::error_t& failure) {
        if (failure.num() != ENOMEM) {
            throw;
        }
        QZLOG_ERROR("out of memory answering a request that was set aside");
    }
}

bool ACommandHandler::SendGenericError(const std::string& text) {
    return MessageUtils::SendErrorAndLog<qz::tsy::Error>(replyPipe, text);
}

bool ACommandHandler::ReplyFits(size_t bytes, bool& answered) {
    answered = false;
    if (bytes <= kMaxReplyBytes) {
        return true;
    }
    answered = SendGenericError("reply of " + std::to_string(bytes) + " bytes refused: the limit is " +
                                std::to_string(kMaxReplyBytes) + " bytes");
    return false;
}

bool ACommandHandler::SendReply(const google::protobuf::MessageLite& reply) {
    bool answered = false;
    if (!ReplyFits(reply.ByteSizeLong(), answered)) {
        return answered;
    }
    return MessageUtils::Send(replyPipe, reply, kWaitForever, nullptr);
}
