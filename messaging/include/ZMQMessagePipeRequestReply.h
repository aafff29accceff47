// Request/reply pipe over a ZeroMQ REQ (client) or ROUTER (server) socket. A request or reply is
// three frames: sender identity, type name, payload.
//
// A server answers as a REP socket would: each answer goes to the requester of the request
// received last. It keeps that requester's envelope (routing id and the frames up to the empty
// delimiter) itself, so that an answer can be set aside while further requests are served, and
// sent when it is ready. A request without the delimiter is dropped, as REP drops it.
//
// A server bounds, in bytes, the replies that wait for each client (each connection): a client that
// sends requests without reading their replies would otherwise make the server hold every reply.
// A reply that does not fit is dropped, and the client gets a short error in its place.
//
// A client keeps strict request/reply alternation on its socket. When a reply does not come in
// time, or a new request is sent while the last one is still unanswered, the client closes its
// socket and makes a fresh one, so one lost reply never wedges the pipe; a reply that arrives
// later is dropped with the old socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "AMessagePipeRequestReply.h"
#include "LogRateLimit.h"
#include "ZMQMessagePipeBase.h"
#include "ZMQSendBudget.h"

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

    std::string SetAnswerAside() override;
    bool ResumeAnswer(const std::string& token) override;
    bool IsOwingAnswer() const override { return owingAnswer; }

    // Bytes of replies a server holds for one client that does not read them: one of the largest
    // replies the server sends always fits.
    static constexpr size_t kMaxQueuedReplyBytes = 256 * 1024 * 1024;
    // Replies a server dropped because their client's bytes were used up.
    uint64_t GetDroppedReplyCount() const { return droppedReplies; }

private:
    // The server's receive: the envelope is kept for the answer.
    std::unique_ptr<AMessage> ReceiveRequest(int64_t timeoutMs, bool* timedOut);
    // Takes the reply's payload out of the budget of the client that asked; false when it does not fit.
    bool TakeReplyBudget(zmq::message_t& payload);
    // Sends, in place of a reply that did not fit, a small error that says so.
    int SendDroppedReplyError(int flags, zmq::message_t& identity, size_t size);

    // A client drops its socket (and with it any late reply) and connects a fresh one.
    void ResetClientSocket(const char* reason);

    SocketFactory clientSocketFactory;
    // A client that sent a request and has not received its reply yet.
    bool awaitingReply = false;

    // Server only. The connection the last request came from (its descriptor, -1 when the
    // transport has none): the reply goes there.
    int requestSource = -1;
    // The budget of each connection that has replies waiting (or had, at the last sweep).
    std::unordered_map<int, std::unique_ptr<ZMQSendBudget>> replyBudgets;
    uint64_t droppedReplies = 0;
    LogRateLimit dropWarnings{1, std::chrono::seconds(5)};
    // A server's requester of the request received last, and whether it is still owed an answer.
    std::vector<std::string> envelope;
    bool owingAnswer = false;
};
