// An event carried over ZeroMQ.
#pragma once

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

    const std::string& GetTypeName() const override { return typeName; }
    void SetTypeName(const std::string& name) override { typeName = name; }
    std::string ToString() const override;

    int32_t GetChannelId() const override { return channelId; }
    const std::string& GetChannelName() const override { return channelName; }
    void SetChannelId(int32_t id) override { channelId = id; }
    void SetChannelName(const std::string& name) override { channelName = name; }

private:
    int32_t channelId = 0;
    std::string channelName;
};
