// The ZeroMQ messaging context. Every socket of its pipes is made in the message manager's
// ZeroMQ context.
#pragma once

#include <zmq.hpp>

#include "AMessageContext.h"

class ZMQMessageContext : public AMessageContext {
public:
    ZMQMessageContext(const MessageAddress& address, zmq::context_t* zmqContext);
    ~ZMQMessageContext() override;

    bool DecodeMessage(const AMessage* message, google::protobuf::MessageLite& protoMessage) override;
    bool EncodeMessage(const google::protobuf::MessageLite& protoMessage, AMessage* message) override;
    bool PollReaders(const std::vector<AMessageReader*>& readers, ReceivedMessages& output,
                     int64_t timeoutMs, bool* timedOut) override;

    zmq::context_t* GetZmqContext() const { return zmqContext; }

private:
    zmq::context_t* zmqContext;
};
