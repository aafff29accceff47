// Event listener over a ZeroMQ SUB socket. An event is two frames: the header (type name, 0,
// channel name, 0, channel id as 4 bytes little-endian) and the payload.
#pragma once

#include "AMessagePipeEventListener.h"
#include "ZMQMessagePipeBase.h"

class ZMQMessagePipeEventListener : public AMessagePipeEventListener, public ZMQMessagePipeBase {
public:
    ZMQMessagePipeEventListener(AMessageContext* context, const MessageAddress& address,
                                zmq::socket_t socket);

    std::unique_ptr<AMessage> ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
    void Subscribe(const std::string& prefix) override;
};
