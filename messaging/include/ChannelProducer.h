// The producing end of a channel: keeps the latest data and publishes it as an event on its
// event sender. Data may be set once the descriptor and the sender are in place.
#pragma once

#include <cstdint>
#include <memory>

#include <google/protobuf/message_lite.h>

#include "AMessageContext.h"
#include "AMessagePipeEventSender.h"
#include "Channel.h"
#include "IData.h"

class ChannelProducer : public Channel {
public:
    explicit ChannelProducer(AMessageContext* context);
    ~ChannelProducer() override = default;

    virtual bool IsReady() const { return true; }
    // Stores the data as the latest and publishes it, active or not. A failed publication is
    // logged and the data stays stored; false only when the producer has no event sender.
    virtual bool SetData(std::shared_ptr<IData> data);
    // The bytes of one event of the channel's type; false when they do not parse.
    virtual bool SetDataFromBytes(const void* bytes, int32_t size) = 0;
    // False (nothing changes) for a message of another type.
    virtual bool SetDataFromMessage(const google::protobuf::MessageLite& message) = 0;
    virtual void Activate() { active = true; }
    virtual void Deactivate() { active = false; }

    bool IsActive() const { return active; }
    // Not owned.
    void SetEventSender(AMessagePipeEventSender* sender) { eventSender = sender; }
    AMessagePipeEventSender* GetEventSender() const { return eventSender; }
    AMessageContext* GetContext() const { return context; }
    std::shared_ptr<IData> GetLatestData() const { return latestData; }

    // Publishes the latest data; false (logged) without a sender, without data or when the send
    // fails.
    bool SendDataChangedMessage();
    // Publishes a hello on the channel.
    bool SendHelloData();

private:
    bool active = false;
    AMessagePipeEventSender* eventSender = nullptr;
    AMessageContext* context;
    std::shared_ptr<IData> latestData;
};
