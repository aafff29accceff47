// A request or reply carried over ZeroMQ.
#pragma once

#include "AMessage.h"
#include "ZMQMessageBody.h"

class ZMQMessage : public AMessage, public ZMQMessageBody {
public:
    ZMQMessage() = default;
    // A received request or reply: the texts are taken over, the payload frame is moved in
    // without a copy.
    ZMQMessage(std::string sender, std::string type, zmq::message_t&& frame) {
        senderIdentity = std::move(sender);
        typeName = std::move(type);
        payload.move(frame);
    }

    const std::string& GetTypeName() const override { return typeName; }
    void SetTypeName(const std::string& name) override { typeName = name; }
    std::string ToString() const override;
};
