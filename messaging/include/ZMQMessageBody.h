// What the two ZeroMQ message classes share: the type name and the payload frame. The context
// encodes into and decodes from it without caring whether the message is an event.
#pragma once

#include <string>

#include <zmq.hpp>

class AMessage;

class ZMQMessageBody {
public:
    virtual ~ZMQMessageBody() = default;

    // The serialized protobuf message. Moved to ZeroMQ without a copy when the message is sent,
    // so it is empty afterwards.
    zmq::message_t& GetPayload() { return payload; }
    const zmq::message_t& GetPayload() const { return payload; }

    // The body of a ZeroMQ message, or null for a message of another transport. Cheaper than a
    // dynamic_cast for the classes the transport makes.
    static ZMQMessageBody* Of(AMessage* message);
    static const ZMQMessageBody* Of(const AMessage* message) { return Of(const_cast<AMessage*>(message)); }

protected:
    std::string typeName = "<unset>";
    zmq::message_t payload;
};
