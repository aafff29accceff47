/*
 * Forwards receives, message creation and sends to the wrapped pipe, and records the type name of
 * each message that pipe reports as sent. With a null wrapped pipe, every call returns false or
 * null.
 */
#include "ReplyRecorder.h"

ReplyRecorder::ReplyRecorder(AMessagePipeRequestReply* pipe)
    : AMessagePipeRequestReply(pipe != nullptr ? pipe->GetContext() : nullptr,
                               pipe != nullptr ? pipe->GetAddress() : MessageAddress(),
                               pipe != nullptr ? pipe->localIdentity : std::string()),
      pipe(pipe) {}

std::unique_ptr<AMessage> ReplyRecorder::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
    return pipe != nullptr ? pipe->ReceiveNext(timeoutMs, timedOut) : nullptr;
}

std::unique_ptr<AMessage> ReplyRecorder::CreateMessage() {
    return pipe != nullptr ? pipe->CreateMessage() : nullptr;
}

bool ReplyRecorder::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
    if (pipe == nullptr || message == nullptr) {
        return false;
    }
    // The name is read before the send and stored only after it succeeds, so a failed send keeps
    // the previous name.
    std::string typeName = message->GetTypeName();
    if (!pipe->SendNext(message, timeoutMs, timedOut)) {
        return false;
    }
    sentTypeName = typeName;
    return true;
}
