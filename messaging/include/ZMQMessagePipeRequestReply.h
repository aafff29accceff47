// Request/reply pipe over a ZeroMQ REQ (client) or REP (server) socket. A request or reply is
// three frames: sender identity, type name, payload.
//
// A client keeps strict request/reply alternation on its socket. When a reply does not come in
// time, or a new request is sent while the last one is still unanswered, the client closes its
// socket and makes a fresh one, so one lost reply never wedges the pipe; a reply that arrives
// later is dropped with the old socket.
#pragma once

#include <functional>

#include "AMessagePipeRequestReply.h"
#include "ZMQMessagePipeBase.h"

class ZMQMessagePipeRequestReply : public AMessagePipeRequestReply, public ZMQMessagePipeBase {
public:
    // Makes a fresh, connected client socket; may throw zmq::error_t.
    using SocketFactory = std::function<zmq::socket_t()>;

    // A server pipe (no factory) or a client pipe (with the factory that made its socket).
    ZMQMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address,
                               zmq::socket_t socket, const std::string& localIdentity,
                               SocketFactory clientSocketFactory = nullptr);

    std::unique_ptr<AMessage> ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
    std::unique_ptr<AMessage> CreateMessage() override;
    // Sends a ZMQMessage as three frames; a channel message is refused.
    bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;

    bool IsClient() const { return static_cast<bool>(clientSocketFactory); }

private:
    // A client drops its socket (and with it any late reply) and connects a fresh one.
    void ResetClientSocket(const char* reason);

    SocketFactory clientSocketFactory;
    // A client that sent a request and has not received its reply yet.
    bool awaitingReply = false;
};
