// An event carried over ZeroMQ.
#pragma once

#include <typeinfo>

#include "AChannelMessage.h"
#include "ZMQMessageBody.h"

class ZMQChannelMessage : public AChannelMessage, public ZMQMessageBody {
public:
    ZMQChannelMessage() = default;
    // A received event: the texts are taken over, the payload frame is moved in without a copy.
    ZMQChannelMessage(std::string type, std::string channel, int32_t id, zmq::message_t&& frame)
        : channelId(id), channelName(std::move(channel)) {
        typeName = std::move(type);
        payload.move(frame);
    }
    // A received event that also keeps its header frame, which stands for the type name, channel
    // name and channel id until one of them is changed: passing the event on then costs no new
    // header.
    ZMQChannelMessage(std::string type, std::string channel, int32_t id, zmq::message_t&& headerFrame,
                      zmq::message_t&& frame)
        : ZMQChannelMessage(std::move(type), std::move(channel), id, std::move(frame)) {
        header.move(headerFrame);
    }

    const std::string& GetTypeName() const override { return typeName; }
    void SetTypeName(const std::string& name) override {
        typeName = name;
        header.rebuild();
    }
    std::string ToString() const override;

    int32_t GetChannelId() const override { return channelId; }
    const std::string& GetChannelName() const override { return channelName; }
    void SetChannelId(int32_t id) override {
        channelId = id;
        header.rebuild();
    }
    void SetChannelName(const std::string& name) override {
        channelName = name;
        header.rebuild();
    }

    // The header frame the event arrived with, while it still matches the event; else empty.
    zmq::message_t& GetReceivedHeader() { return header; }

    // The message as a ZMQChannelMessage, or null when it is none. Cheaper than a dynamic_cast
    // for the exact class, which is what the transport makes.
    static ZMQChannelMessage* From(AMessage* message) {
        if (message != nullptr && typeid(*message) == typeid(ZMQChannelMessage)) {
            return static_cast<ZMQChannelMessage*>(message);
        }
        return dynamic_cast<ZMQChannelMessage*>(message);
    }

private:
    int32_t channelId = 0;
    std::string channelName;
    zmq::message_t header;
};
