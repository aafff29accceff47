// Event sender over a ZeroMQ PUB socket.
#pragma once

#include "AMessagePipeEventSender.h"
#include "ZMQMessagePipeBase.h"

class ZMQMessagePipeEventSender : public AMessagePipeEventSender, public ZMQMessagePipeBase {
public:
    ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                              zmq::socket_t socket);

    std::unique_ptr<AMessage> CreateMessage() override;
    std::unique_ptr<AChannelMessage> CreateChannelMessage() override;
    // Sends a ZMQChannelMessage as a two-frame event; any other message is refused.
    bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;

    // The header frame of an event, built in one buffer of exactly its size.
    static zmq::message_t MakeEventHeader(const std::string& typeName,
                                          const std::string& channelName, int32_t channelId);

private:
    void LogSend(const AChannelMessage& message, const zmq::message_t& header);
};
