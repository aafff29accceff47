/*
 * Wraps protobuf-lite messages in wire messages and moves them through writers, event senders and
 * readers, using each endpoint's context to encode and decode. Send and SendEvent ask the endpoint
 * for an empty wire message, stamp it with the type name (and, for events, the channel fields),
 * encode into it and send it within the time-out. Receive and the ReceiveOneOf forms take the next
 * wire message and try each target in the order given; a message that fits none is logged, with
 * its text if it decodes as the generic Error. SendReceive chains Send and ReceiveOneOf on one
 * request-reply pipe, so the pipe must act as both writer and reader.
 */
#include "MessageUtils.h"

#include "AMessageContext.h"
#include "Log.h"
#include "StringUtils.h"
#include "tsy.pb.h"

namespace MessageUtils {

// timedOut is cleared first, so every early failure leaves it false; only SendNext can set it
// true.
bool Send(AMessageWriter* writer, const MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (writer == nullptr) {
        QZLOG_ERROR("Message writer for send is nullptr");
        return false;
    }
    std::unique_ptr<AMessage> wireMessage = writer->CreateMessage();
    if (!wireMessage) {
        return false;
    }
    // The type name travels with the payload; receivers log it when the payload fits none of their
    // targets.
    wireMessage->SetTypeName(message.GetTypeName());
    AMessageContext* context = writer->GetContext();
    if (context == nullptr || !context->EncodeMessage(message, wireMessage.get())) {
        QZLOG_ERROR("Failed to encode message to %s", message.GetTypeName().c_str());
        return false;
    }
    // timedOut goes straight to SendNext, so a true value means the send itself ran out of time,
    // not the encoding.
    return writer->SendNext(wireMessage.get(), timeoutMs, timedOut);
}

bool SendEvent(AMessagePipeEventSender* sender, int32_t channelId, const std::string& channelName,
               const MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    // Same order as Send: clear timedOut, check the sender, build the message, stamp name and
    // channel, encode, send.
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (sender == nullptr) {
        QZLOG_ERROR("Message sender for send is nullptr");
        return false;
    }
    std::unique_ptr<AChannelMessage> event = sender->CreateChannelMessage();
    if (!event) {
        return false;
    }
    event->SetTypeName(message.GetTypeName());
    event->SetChannelName(channelName);
    event->SetChannelId(channelId);
    AMessageContext* context = sender->GetContext();
    if (context == nullptr || !context->EncodeMessage(message, event.get())) {
        QZLOG_ERROR("Failed to encode message to %s", message.GetTypeName().c_str());
        return false;
    }
    return sender->SendNext(event.get(), timeoutMs, timedOut);
}

// Always returns false, so callers can end with `return ReportUnexpectedErrorAndDelete(...)`. It
// takes ownership of the message, which is destroyed when the function returns. The Error text is
// logged only when the unexpected message really decodes as qz::tsy::Error.
bool ReportUnexpectedErrorAndDelete(AMessageReader* reader, std::unique_ptr<AMessage> message) {
    qz::tsy::Error error;
    AMessageContext* context = reader == nullptr ? nullptr : reader->GetContext();
    if (message && context != nullptr && context->DecodeMessage(message.get(), error)) {
        QZLOG_ERROR("(%s)", LogSafeText(error.message()).c_str());
    }
    return false;
}

// Unlike Send, timedOut is not cleared here: the nullptr return leaves it as the caller set it,
// and otherwise it holds whatever ReceiveNext writes.
bool Receive(AMessageReader* reader, MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    if (reader == nullptr) {
        QZLOG_ERROR("Message reader for receive command is nullptr");
        return false;
    }
    std::unique_ptr<AMessage> received = reader->ReceiveNext(timeoutMs, timedOut);
    if (!received) {
        return false;
    }
    AMessageContext* context = reader->GetContext();
    if (context != nullptr && context->DecodeMessage(received.get(), message)) {
        return true;
    }
    QZLOG_ERROR("Unexpected message received, wanted %s, got %s", message.GetTypeName().c_str(),
                LogSafeText(received->GetTypeName()).c_str());
    return ReportUnexpectedErrorAndDelete(reader, std::move(received));
}

bool ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second,
                  int64_t timeoutMs, bool* timedOut) {
    if (reader == nullptr) {
        QZLOG_ERROR("Message reader for receive command is nullptr");
        return false;
    }
    std::unique_ptr<AMessage> received = reader->ReceiveNext(timeoutMs, timedOut);
    if (!received) {
        return false;
    }
    AMessageContext* context = reader->GetContext();
    // The first target that decodes wins, so order matters: SendReceive puts the reply first and
    // the generic Error last.
    if (context != nullptr && (context->DecodeMessage(received.get(), first) ||
                               context->DecodeMessage(received.get(), second))) {
        return true;
    }
    QZLOG_ERROR("Unexpected message received, wanted %s or %s, got %s",
                first.GetTypeName().c_str(), second.GetTypeName().c_str(),
                LogSafeText(received->GetTypeName()).c_str());
    return ReportUnexpectedErrorAndDelete(reader, std::move(received));
}

bool ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second,
                  MessageLite& third, int64_t timeoutMs, bool* timedOut) {
    if (reader == nullptr) {
        QZLOG_ERROR("Message reader for receive command is nullptr");
        return false;
    }
    std::unique_ptr<AMessage> received = reader->ReceiveNext(timeoutMs, timedOut);
    if (!received) {
        return false;
    }
    AMessageContext* context = reader->GetContext();
    // Same rule with three targets; in SendReceive's typed form these are reply, typed error, then
    // generic Error.
    if (context != nullptr && (context->DecodeMessage(received.get(), first) ||
                               context->DecodeMessage(received.get(), second) ||
                               context->DecodeMessage(received.get(), third))) {
        return true;
    }
    QZLOG_ERROR("Unexpected message received, wanted %s or %s or %s got %s",
                first.GetTypeName().c_str(), second.GetTypeName().c_str(),
                third.GetTypeName().c_str(), LogSafeText(received->GetTypeName()).c_str());
    return ReportUnexpectedErrorAndDelete(reader, std::move(received));
}

// The exchange shared by both forms: send, then receive one of the candidates (the last of
// which is the generic error). Named like them, so that its log lines name SendReceive.
static bool SendReceive(AMessagePipeRequestReply* pipe, const MessageLite& request, MessageLite* reply,
              MessageLite* typedError, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (pipe == nullptr || pipe->GetContext() == nullptr) {
        QZLOG_ERROR("messaging context needs to be initialized prior to a Send/Receive");
        return false;
    }
    const std::string& requestType = request.GetTypeName();
    // A local flag lets the nested calls report a time-out even when the caller passed nullptr;
    // the caller's flag is set only on a real time-out.
    bool localTimedOut = false;
    if (!Send(pipe, request, timeoutMs, &localTimedOut)) {
        if (localTimedOut && timedOut != nullptr) {
            *timedOut = true;
            QZLOG_ERROR("timedOut to send command %s", requestType.c_str());
        }
        return false;
    }
    qz::tsy::Error protocolError;
    // protocolError is always the last candidate, so it only fills when neither reply nor
    // typedError accepts the message.
    bool received = typedError == nullptr
                        ? ReceiveOneOf(pipe, *reply, protocolError, timeoutMs, &localTimedOut)
                        : ReceiveOneOf(pipe, *reply, *typedError, protocolError, timeoutMs,
                                       &localTimedOut);
    if (!received) {
        if (localTimedOut && timedOut != nullptr) {
            *timedOut = true;
            QZLOG_ERROR("timedOut to receive expected reply for %s", requestType.c_str());
        }
        return false;
    }
    // Replies decoded into reply or typedError leave protocolError as constructed; this check is
    // what turns a decoded Error into failure.
    if (protocolError.IsInitialized()) {
        QZLOG_ERROR("got protocol error from %s: %s", requestType.c_str(),
                    LogSafeText(protocolError.message()).c_str());
        return false;
    }
    return true;
}

bool SendReceive(AMessagePipeRequestReply* pipe, const MessageLite& request, MessageLite& reply,
                 int64_t timeoutMs, bool* timedOut) {
    return SendReceive(pipe, request, &reply, nullptr, timeoutMs, timedOut);
}

// A reply that decodes into error still returns true; the caller must look at reply and error to
// tell which one arrived.
bool SendReceive(AMessagePipeRequestReply* pipe, const MessageLite& request, MessageLite& reply,
                 MessageLite& error, int64_t timeoutMs, bool* timedOut) {
    return SendReceive(pipe, request, &reply, &error, timeoutMs, timedOut);
}

}  // namespace MessageUtils
