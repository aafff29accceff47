#include "ACommandHandler.h"

#include <climits>

#include "AMessageContext.h"
#include "Log.h"
#include "MessageUtils.h"
#include "ZMQMessageBody.h"
#include "tsy.pb.h"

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

bool ACommandHandler::SendGenericError(const std::string& text) {
    return MessageUtils::SendErrorAndLog<qz::tsy::Error>(replyPipe, text);
}

bool ACommandHandler::SendReply(const google::protobuf::MessageLite& reply) {
    return MessageUtils::Send(replyPipe, reply, kWaitForever, nullptr);
}
