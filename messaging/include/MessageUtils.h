// Sending and receiving protobuf messages through pipes: wrap a message in a transport message,
// have the pipe's context encode or decode it, and drive the pipe with a time-out. On top:
// a request/reply exchange that waits for the expected reply, and the error replies of the
// request handlers.
//
// Time-outs are milliseconds (0 = do not wait, kWaitForever = no limit). A time-out flag may be
// null; when given it is cleared first and set only when the call failed for lack of time.
// Every failure is logged at error level (or already by the pipe) and reported as false.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

#include "AMessagePipeEventSender.h"
#include "AMessagePipeRequestReply.h"
#include "AMessageReader.h"
#include "AMessageWriter.h"
#include "Log.h"
#include "MessageTimeout.h"
#include "StringUtils.h"

namespace MessageUtils {

using google::protobuf::MessageLite;

// Sends the message through the writer.
bool Send(AMessageWriter* writer, const MessageLite& message, int64_t timeoutMs,
          bool* timedOut = nullptr);

// Sends the message as an event of the given channel.
bool SendEvent(AMessagePipeEventSender* sender, int32_t channelId, const std::string& channelName,
               const MessageLite& message, int64_t timeoutMs, bool* timedOut = nullptr);

// Receives one message and decodes it into `message`. Another type is logged and dropped.
bool Receive(AMessageReader* reader, MessageLite& message, int64_t timeoutMs,
             bool* timedOut = nullptr);

// Receives one message and decodes it into the first candidate of its type; the caller tells
// which one came by which candidate is initialized.
bool ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second,
                  int64_t timeoutMs, bool* timedOut = nullptr);
bool ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second,
                  MessageLite& third, int64_t timeoutMs, bool* timedOut = nullptr);

// Logs the text of a qz.tsy.Error in parentheses when `message` is one; always false.
bool ReportUnexpectedErrorAndDelete(AMessageReader* reader, std::unique_ptr<AMessage> message);

// Sends the request and waits for its reply. A qz.tsy.Error answer is logged and fails. The
// time-out bounds the send and the wait separately.
bool SendReceive(AMessagePipeRequestReply* pipe, const MessageLite& request, MessageLite& reply,
                 int64_t timeoutMs, bool* timedOut = nullptr);
// As above, also accepting the request's own error message (or another second answer, such as
// NotPortable) in `error`: true when the reply or that message arrived.
bool SendReceive(AMessagePipeRequestReply* pipe, const MessageLite& request, MessageLite& reply,
                 MessageLite& error, int64_t timeoutMs, bool* timedOut = nullptr);

// Replies with an error message of type T (field 1 is its required text), without a time limit.
template <typename T>
bool SendError(AMessagePipeRequestReply* pipe, const std::string& text) {
    T error;
    error.set_message(text);
    return Send(pipe, error, kWaitForever, nullptr);
}

// How much of an error text SendErrorAndLog logs: room for several complaints.
constexpr size_t kLoggedErrorTextLimit = 4096;

// As SendError, logging the text at error level first. Error texts often repeat what a client
// sent, so the log gets them escaped and cut (the client gets them as they are).
template <typename T>
bool SendErrorAndLog(AMessagePipeRequestReply* pipe, const std::string& text) {
    QZLOG_ERROR("%s", LogSafeText(text, kLoggedErrorTextLimit).c_str());
    return SendError<T>(pipe, text);
}

}  // namespace MessageUtils
