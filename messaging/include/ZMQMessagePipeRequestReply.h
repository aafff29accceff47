// Request/reply pipe over a ZeroMQ REQ (client) or ROUTER (server) socket. A request or reply is
// three frames: sender identity, type name, payload.
//
// A server answers as a REP socket would: every request gets one answer, and a peer's answers
// leave in the order of its requests. It keeps each requester's envelope (routing id and the
// frames up to the empty delimiter) itself, one per answer owed, so that an answer can be set
// aside while other peers' requests are served, and sent when it is ready; sending a resumed
// answer never touches another. Like REP, it takes up a peer's next request only once the earlier
// one is answered: requests that come meanwhile wait in the pipe (see ZMQWaitingRequests) and are
// handed on in order, so that they take effect in the order the peer sent them. As REP serves its
// peers in turn, the requests whose turn came and those on the socket are handed on in turn, one
// each, so that a backlog of some peers' requests never keeps the others out. A request without
// the delimiter is dropped, as REP drops it, and so is one whose envelope is longer than routing
// ids and a few relays make it. A request the server has no memory to take in is answered with an
// error in its turn, and its peer's later requests are served as any.
//
// A server bounds, in bytes, the replies that wait for each client (each connection) and for all
// of them together: a client that sends requests without reading their replies would otherwise
// make the server hold every reply. A reply that does not fit is dropped, and the client gets a
// short error in its place.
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
#include <unordered_set>
#include <vector>

#include "AMessagePipeRequestReply.h"
#include "LogRateLimit.h"
#include "ZMQMessagePipeBase.h"
#include "ZMQOwedAnswers.h"
#include "ZMQSendBudget.h"
#include "ZMQWaitingRequests.h"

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
    void EndResumedAnswer(const std::string& token) override;
    bool IsOwingAnswer() const override { return current != 0; }
    size_t GetOwedEnvelopeBytes() const override;
    bool HasRequestReady() const override { return waiting.HasReady(); }
    void RefuseWaitingRequests(const std::string& text) override;

    // Bytes of replies a server holds for one client that does not read them: one of the largest
    // replies the server sends always fits.
    static constexpr size_t kMaxQueuedReplyBytes = 256 * 1024 * 1024;
    // Bytes of replies a server holds for all clients that do not read them: a process that opens
    // several connections gets no more than two clients' worth.
    static constexpr size_t kMaxAllQueuedReplyBytes = 2 * kMaxQueuedReplyBytes;
    // A request's envelope: ZeroMQ routing ids are at most 255 bytes, and each relay a request
    // passes (a ROUTER/DEALER proxy) adds one; room for the client's id, six relays and the
    // delimiter. A request with more, or a longer frame, is dropped unanswered.
    static constexpr size_t kMaxEnvelopeFrames = 8;
    static constexpr size_t kMaxEnvelopeFrameBytes = 255;
    // Replies a server dropped because their client's bytes were used up.
    uint64_t GetDroppedReplyCount() const { return droppedReplies; }

private:
    // The server's receive: requests whose turn came and requests on the socket in turn, one each;
    // when only one kind is there, that one.
    std::unique_ptr<AMessage> ReceiveRequest(int64_t timeoutMs, bool* timedOut);
    // Reads one request from the socket; the envelope is kept for the answer. A request of a peer
    // owed an earlier answer is kept to wait its turn.
    std::unique_ptr<AMessage> ReceiveFromSocket(int64_t timeoutMs, bool* timedOut);
    // Takes up the request whose turn came first (null for one of the wrong shape); one must be ready.
    std::unique_ptr<AMessage> TakeReady();
    // The request's own frames (sender identity, type name, payload) as a message; null, after a
    // log line, for a request of the wrong shape. Adds their bytes to `bytes`. May throw
    // std::bad_alloc.
    static std::unique_ptr<AMessage> TakeIn(std::vector<zmq::message_t>& body, size_t extraFrames, size_t& bytes);
    // Hands on the request owed under `ticket` (of `bytes`, its envelope included) when its peer
    // is owed no earlier answer; else keeps it to wait its turn, or refuses it in its turn when
    // it does not fit in what may wait.
    std::unique_ptr<AMessage> Admit(ZMQOwedAnswers::Ticket ticket, std::unique_ptr<AMessage> request, size_t bytes);
    // Makes `ticket` the request being handled; one left unanswered before gets no answer.
    void TakeUp(ZMQOwedAnswers::Ticket ticket);
    // Takes the reply's payload, with `alongside` bytes of the frames sent with it, out of the
    // budgets of the client that asked and of all clients; false, with the bound it did not fit
    // in as `limit`, when it does not fit.
    bool TakeReplyBudget(int source, zmq::message_t& payload, size_t alongside, size_t& limit);
    // The answer being given: the innermost one resumed, else the request being handled; 0 for none.
    ZMQOwedAnswers::Ticket Answering() const;
    // Sends `frames` (identity, type name, payload) to the requester of `ticket`, in its turn.
    int SendAnswer(ZMQOwedAnswers::Ticket ticket, int flags, std::vector<zmq::message_t>& frames);
    // Sends an answer's frames on this pipe's socket.
    ZMQOwedAnswers::Sender Sending(int flags);
    // The ticket is answered or given up: it is no longer current or resumed.
    void Settle(ZMQOwedAnswers::Ticket ticket);
    // The ticket will get no answer; its peer's next request may have its turn.
    void Forget(ZMQOwedAnswers::Ticket ticket);
    // An answer of `peer` was given or given up: its next request, if it waits, has its turn.
    void PassTurn(const std::string& peer);
    // The three frames (identity, type name, payload) of a qz.tsy.Error with `text`.
    std::vector<zmq::message_t> ErrorFrames(const std::string& text) const;
    // Answers `ticket` with an error of `text` in its turn; given up when it cannot be sent.
    void AnswerWithError(ZMQOwedAnswers::Ticket ticket, const std::string& text);
    void DropRequest(const char* why);

    // A client drops its socket (and with it any late reply) and connects a fresh one.
    void ResetClientSocket(const char* reason);

    SocketFactory clientSocketFactory;
    // A client that sent a request and has not received its reply yet.
    bool awaitingReply = false;

    // Server only. The budget of each connection that has replies waiting (or had, at the last
    // sweep), and of all of them.
    std::unordered_map<int, std::unique_ptr<ZMQSendBudget>> replyBudgets;
    ZMQSendBudget allReplies{kMaxAllQueuedReplyBytes};
    uint64_t droppedReplies = 0;
    uint64_t droppedRequests = 0;
    LogRateLimit dropWarnings{1, std::chrono::seconds(5)};
    LogRateLimit requestDropWarnings{1, std::chrono::seconds(5)};
    // Every answer owed; the request being handled (0 once it is answered or set aside); the
    // answers set aside; and those resumed, innermost last.
    ZMQOwedAnswers owed;
    ZMQOwedAnswers::Ticket current = 0;
    std::unordered_set<ZMQOwedAnswers::Ticket> aside;
    std::vector<ZMQOwedAnswers::Ticket> resumed;
    // Requests of peers that are owed an earlier answer.
    ZMQWaitingRequests waiting;
    // While requests whose turn came wait, whether the socket has the next turn.
    bool socketsTurn = false;
};
