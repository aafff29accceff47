// The messaging context of one address: encodes protobuf messages into transport messages and
// back, waits on several readers at once, and owns the pipe provider through which every pipe
// of the address is made. Contexts belong to the message manager.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "AMessage.h"
#include "MessageAddress.h"

class AMessagePipeProvider;
class AMessageReader;

// What one PollReaders call received: each message with the reader it came from.
using ReceivedMessages = std::vector<std::pair<AMessageReader*, std::unique_ptr<AMessage>>>;

class AMessageContext {
public:
    explicit AMessageContext(const MessageAddress& address);
    virtual ~AMessageContext();

    AMessageContext(const AMessageContext&) = delete;
    AMessageContext& operator=(const AMessageContext&) = delete;

    // True when the type names match and the payload parsed (required fields included).
    // Quietly false for a null message or another type: callers try candidates in turn.
    virtual bool DecodeMessage(const AMessage* message,
                               google::protobuf::MessageLite& protoMessage) = 0;
    // Serializes into the message's payload; refuses a message with an unset required field.
    // Does not touch the type name.
    virtual bool EncodeMessage(const google::protobuf::MessageLite& protoMessage,
                               AMessage* message) = 0;
    // Waits up to the time-out until one of the readers has something, then drains every
    // ready reader into `output` (emptied first). True when the poll ran, also when nothing came.
    virtual bool PollReaders(const std::vector<AMessageReader*>& readers, ReceivedMessages& output,
                             int64_t timeoutMs, bool* timedOut) = 0;

    const MessageAddress& GetAddress() const { return address; }
    AMessagePipeProvider* GetPipeProvider() const { return pipeProvider.get(); }

protected:
    MessageAddress address;
    std::unique_ptr<AMessagePipeProvider> pipeProvider;
};
