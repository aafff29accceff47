// What the two ZeroMQ message classes share: the type name and the payload frame. The context
// encodes into and decodes from it without caring whether the message is an event.
#pragma once

#include <string>

#include <zmq.hpp>

class ZMQMessageBody {
public:
    virtual ~ZMQMessageBody() = default;

    // The serialized protobuf message. Moved to ZeroMQ without a copy when the message is sent,
    // so it is empty afterwards.
    zmq::message_t& GetPayload() { return payload; }
    const zmq::message_t& GetPayload() const { return payload; }

protected:
    std::string typeName = "<unset>";
    zmq::message_t payload;
};
