/*
 * Carries request/reply traffic over one ZeroMQ socket, either as a client or as a server. A
 * client sends three frames (sender identity, type name and payload) and waits for one reply. When
 * a reply is late, or the last request went unanswered, the client swaps in a fresh socket from
 * clientSocketFactory. A server reads each request's routing envelope up to its empty delimiter
 * and gives the request a ticket in owed. It then hands out one request per client as current,
 * while that client's later requests wait in waiting until PassTurn readies them. Answers go back
 * through SendAnswer with the stored envelope, checked against per-connection and overall reply
 * budgets; a request can be set aside with a token and answered later through ResumeAnswer.
 */
#include "ZMQMessagePipeRequestReply.h"

#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "Log.h"
#include "MessageTimeout.h"
#include "StringUtils.h"
#include "ZMQMessage.h"
#include "tsy.pb.h"

// clientSocketFactory is kept so that ResetClientSocket can build a replacement socket. Every call
// to ResetClientSocket here is on a client path.
ZMQMessagePipeRequestReply::ZMQMessagePipeRequestReply(AMessageContext* context,
                                                       const MessageAddress& address,
                                                       zmq::socket_t socket,
                                                       const std::string& localIdentity,
                                                       SocketFactory clientSocketFactory)
    : AMessagePipeRequestReply(context, address, localIdentity),
      ZMQMessagePipeBase(std::move(socket)),
      clientSocketFactory(std::move(clientSocketFactory)) {}

std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::CreateMessage() {
    return std::make_unique<ZMQMessage>();
}

// Clearing awaitingReply first means a later timeout in ReceiveNext does not reset the socket
// again until a new request has been sent.
void ZMQMessagePipeRequestReply::ResetClientSocket(const char* reason) {
    awaitingReply = false;
    QZLOG_VERBOSE("Resetting request/reply client %s on %s: %s", localIdentity.c_str(),
                  GetAddress().ToString().c_str(), reason);
    try {
        ReplaceSocket(clientSocketFactory());
    } catch (const zmq::error_t& error) {
        // The old socket stays; the next exchange reports what ZeroMQ says about it.
        QZLOG_ERROR("Failed to recreate request/reply client %s on %s: %s", localIdentity.c_str(),
                    GetAddress().ToString().c_str(), error.what());
    }
}

// On a client this expects exactly three frames: identity, type name and payload. A server goes to
// ReceiveRequest instead. timedOut is cleared up front so that every early return leaves it
// defined.
std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::ReceiveNext(int64_t timeoutMs,
                                                                  bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (IsAborted()) {
        return nullptr;
    }
    if (!IsClient()) {
        return ReceiveRequest(timeoutMs, timedOut);
    }
    zmq::message_t frames[3];
    RecvResult result = ReceiveMessage(timeoutMs, frames, 3, timedOut);
    if (result != RecvResult::Ok) {
        if (IsClient()) {
            if (result == RecvResult::Consumed) {
                awaitingReply = false;  // the reply came, malformed: the socket may send again
            } else if (result == RecvResult::NothingWaiting && timeoutMs != kNoWait && awaitingReply) {
                ResetClientSocket("no reply in time");
            }
        }
        return nullptr;
    }
    awaitingReply = false;

    auto message = std::make_unique<ZMQMessage>(
        std::string(static_cast<const char*>(frames[0].data()), frames[0].size()),
        std::string(static_cast<const char*>(frames[1].data()), frames[1].size()), std::move(frames[2]));
    QZLOG_TRACE("Read req/rep type + message frame: %s", LogSafeText(message->ToString()).c_str());
    return message;
}

// droppedRequests counts every drop, while the warning itself is rate-limited. heldBack is the
// number of warnings suppressed since the last one, and it is appended to the message.
void ZMQMessagePipeRequestReply::DropRequest(const char* why) {
    ++droppedRequests;
    uint64_t heldBack = 0;
    if (requestDropWarnings.Allow(&heldBack)) {
        QZLOG_WARNING("Dropped a request on %s: %s (%llu dropped so far)%s", GetAddress().ToString().c_str(), why,
                      static_cast<unsigned long long>(droppedRequests), LogRateLimit::HeldBackNote(heldBack).c_str());
    }
}

// Makes ticket the request now being answered. Forget drops the previous ticket's owed entry and
// lets that client's held answers and its next waiting request go ahead.
void ZMQMessagePipeRequestReply::TakeUp(ZMQOwedAnswers::Ticket ticket) {
    if (current != 0) {
        // The request before was neither answered nor set aside: its peer's later answers must
        // not wait for it.
        QZLOG_VERBOSE("A request on %s was left without an answer", GetAddress().ToString().c_str());
        Forget(current);
    }
    current = ticket;
}

// With a backlog, the first call flips socketsTurn to true and polls the socket without waiting,
// the second call takes a ready request, and so on. A socket read that took in a message but
// returned null (dropped, refused or held) still counts as the socket's turn, so the ready request
// waits for the next call.
std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::ReceiveRequest(int64_t timeoutMs, bool* timedOut) {
    if (!waiting.HasReady()) {
        return ReceiveFromSocket(timeoutMs, timedOut);
    }
    // A backlog of ready requests would otherwise keep the socket, and every other client, waiting
    // until it is gone: each answer readies its client's next request at once.
    socketsTurn = !socketsTurn;
    if (socketsTurn) {
        bool nothingThere = false;
        std::unique_ptr<AMessage> request = ReceiveFromSocket(kNoWait, &nothingThere);
        if (!nothingThere) {
            return request;
        }
    }
    return TakeReady();
}

// The ready request becomes current, so its answer goes out under its own ticket.
std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::TakeReady() {
    ZMQOwedAnswers::Ticket ticket = 0;
    std::unique_ptr<AMessage> ready;
    waiting.TakeReady(ticket, ready);
    TakeUp(ticket);
    // Null for a request of the wrong shape: its requester is owed an answer all the same.
    return ready;
}

// The first frame is the routing id the socket prepends. The remaining parts of the same multipart
// message are read under pipeLock with blocking receives, because ZeroMQ delivers all parts of a
// multipart message together.
std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::ReceiveFromSocket(int64_t timeoutMs, bool* timedOut) {
    zmq::message_t first;
    RecvResult result = ReceiveMessage(timeoutMs, &first, 1, timedOut, true);
    if (result != RecvResult::Ok) {
        return nullptr;
    }
    // The envelope is checked frame by frame as it comes, so that an envelope out of bounds is
    // never held whole; the request's own frames follow the delimiter.
    std::vector<std::string> envelope;
    std::vector<zmq::message_t> body;
    // Body frames past the third are still drained from the socket but only counted. This lets
    // TakeIn report the true frame count without keeping the extra frames.
    size_t extraFrames = 0;
    bool delimited = false;
    bool outOfBounds = first.size() > kMaxEnvelopeFrameBytes;
    if (!outOfBounds) {
        envelope.emplace_back(static_cast<const char*>(first.data()), first.size());
    }
    // The connection it came from, whose budget its reply takes: told by a frame that came over
    // it (the routing id is the socket's own).
    int source = -1;
    {
        std::lock_guard<std::mutex> lock(pipeLock);
        bool more = first.more();
        while (more) {
            zmq::message_t next;
            if (zmq_msg_recv(next.handle(), socket.handle(), 0) < 0) {
                QZLOG_ERROR("Failed to receive message: %s", zmq_strerror(zmq_errno()));
                return nullptr;
            }
            more = next.more();
            // ZMQ_SRCFD gives the connection's file descriptor, taken from the first frame after
            // the routing id. It is the key into replyBudgets.
            if (source == -1) {
                source = zmq_msg_get(next.handle(), ZMQ_SRCFD);
            }
            if (delimited) {
                if (body.size() < 3) {
                    body.push_back(std::move(next));
                } else {
                    ++extraFrames;
                }
                continue;
            }
            // The empty delimiter is not skipped: it is stored in the envelope, so replies re-send
            // it and it counts toward kMaxEnvelopeFrames.
            if (next.size() == 0) {
                delimited = true;
            } else if (next.size() > kMaxEnvelopeFrameBytes) {
                outOfBounds = true;
            }
            // Once the envelope is out of bounds nothing more is stored, but the loop keeps
            // reading so that no rest of the message is left on the socket.
            if (!outOfBounds && envelope.size() < kMaxEnvelopeFrames) {
                envelope.emplace_back(static_cast<const char*>(next.data()), next.size());
            } else {
                outOfBounds = true;
            }
        }
    }
    // A request like this gets no ticket, so it is never answered.
    if (!delimited) {
        QZLOG_ERROR("dropped a request without the empty delimiter frame");
        return nullptr;
    }
    if (outOfBounds) {
        DropRequest("its envelope is beyond 8 frames of 255 bytes");
        return nullptr;
    }
    // bytes starts as the envelope size. TakeIn adds the body to it, and Admit checks the total
    // against the waiting limit.
    size_t bytes = 0;
    for (const std::string& frame : envelope) {
        bytes += frame.size();
    }
    // From here on the requester is owed an answer, also for a request of the wrong shape.
    const ZMQOwedAnswers::Ticket ticket = owed.Add(std::move(envelope), source);
    // Zero means this peer already holds kMaxOwedPerPeer outstanding tickets.
    if (ticket == 0) {
        DropRequest("its client already waits for as many answers as one client may");
        return nullptr;
    }
    try {
        std::unique_ptr<AMessage> message = TakeIn(body, extraFrames, bytes);
        return Admit(ticket, std::move(message), bytes);
    } catch (const std::bad_alloc&) {
        // A request may come larger than the process can hold. What was received of it is let go
        // first; its client is told in its turn and served on.
        body.clear();
        QZLOG_ERROR("out of memory receiving a request");
        AnswerWithError(ticket, "out of memory receiving a request");
        return nullptr;
    }
}

std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::TakeIn(std::vector<zmq::message_t>& body, size_t extraFrames,
                                                             size_t& bytes) {
    // A wrong count yields null and leaves bytes at the envelope size. Example: four body frames
    // give body.size() of 3 and extraFrames of 1, so 4 is reported.
    if (body.size() + extraFrames != 3) {
        QZLOG_ERROR("expected a request of 3 frames, got %zu", body.size() + extraFrames);
        return nullptr;
    }
    bytes += body[0].size() + body[1].size() + body[2].size();
    auto message = std::make_unique<ZMQMessage>(
        std::string(static_cast<const char*>(body[0].data()), body[0].size()),
        std::string(static_cast<const char*>(body[1].data()), body[1].size()), std::move(body[2]));
    QZLOG_TRACE("Read req/rep type + message frame: %s", LogSafeText(message->ToString()).c_str());
    return message;
}

// A request at the head of its client's order becomes current at once. Otherwise it is held in
// waiting if waiting.Fits allows its bytes, and refused with an error answer if not. Fits fills in
// waitingBytes and limit for the refusal text.
std::unique_ptr<AMessage> ZMQMessagePipeRequestReply::Admit(ZMQOwedAnswers::Ticket ticket,
                                                            std::unique_ptr<AMessage> request, size_t bytes) {
    const std::string peer = owed.Find(ticket)->peer;
    if (owed.FirstOf(peer) == ticket) {
        TakeUp(ticket);
        return request;
    }
    // The peer is owed an earlier answer: this request waits its turn, as in REP's queue.
    const std::string type = request ? LogSafeText(request->GetTypeName()) : std::string("a request of the wrong shape");
    size_t waitingBytes = 0;
    size_t limit = 0;
    if (waiting.Fits(peer, bytes, waitingBytes, limit)) {
        QZLOG_VERBOSE("Holding %s on %s until its client's earlier request is answered", type.c_str(),
                      GetAddress().ToString().c_str());
        waiting.Add(ticket, peer, std::move(request), bytes);
        return nullptr;
    }
    const std::string why = std::to_string(waitingBytes) + " bytes of requests already wait for their turn; at most " +
                            std::to_string(limit) + " may wait";
    uint64_t heldBack = 0;
    if (requestDropWarnings.Allow(&heldBack)) {
        QZLOG_WARNING("Refused %s of %zu bytes on %s: %s%s", type.c_str(), bytes, GetAddress().ToString().c_str(),
                      why.c_str(), LogRateLimit::HeldBackNote(heldBack).c_str());
    }
    // Sent in its turn, after the answers its client is owed before it.
    AnswerWithError(ticket, "request of " + std::to_string(bytes) + " bytes refused: " + why);
    return nullptr;
}

// If SendAnswer fails, the ticket is forgotten so that the client's later answers are not stuck
// behind an answer that never went out. Flags of 0 means no ZMQ_DONTWAIT.
void ZMQMessagePipeRequestReply::AnswerWithError(ZMQOwedAnswers::Ticket ticket, const std::string& text) {
    std::vector<zmq::message_t> frames = ErrorFrames(text);
    if (SendAnswer(ticket, 0, frames) != 0) {
        Forget(ticket);
    }
}

// Every waiting request gets the same error text, and each one still goes out in its client's
// order.
void ZMQMessagePipeRequestReply::RefuseWaitingRequests(const std::string& text) {
    for (ZMQOwedAnswers::Ticket ticket : waiting.TakeAll()) {
        AnswerWithError(ticket, text);
    }
}

// Returns 0 when no request is current or when the current ticket is no longer owed.
size_t ZMQMessagePipeRequestReply::GetOwedEnvelopeBytes() const {
    size_t bytes = 0;
    if (const ZMQOwedAnswers::Owed* request = owed.Find(current)) {
        for (const std::string& frame : request->envelope) {
            bytes += frame.size();
        }
    }
    return bytes;
}

// Clearing current lets the next TakeUp start without calling Forget, so the set-aside ticket
// stays owed and keeps its place in its client's order. The token is the ticket in decimal: ticket
// 42 gives "42". A client, or a pipe with no current request, gets an empty token.
std::string ZMQMessagePipeRequestReply::SetAnswerAside() {
    if (IsClient() || current == 0) {
        return std::string();
    }
    aside.insert(current);
    const std::string token = std::to_string(current);
    current = 0;
    return token;
}

namespace {

// Accepts only 1 to 20 decimal digits, 20 being the width of the largest 64-bit value. Anything
// else maps to 0, which never enters aside because SetAnswerAside refuses ticket 0.
ZMQOwedAnswers::Ticket TicketOf(const std::string& token) {
    if (token.empty() || token.size() > 20 || token.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stoull(token);
}

}  // namespace

// A ticket is resumed only once: it is erased from aside, so a second call with the same token
// returns false. While a ticket is resumed, Answering picks the most recently resumed ticket over
// current.
bool ZMQMessagePipeRequestReply::ResumeAnswer(const std::string& token) {
    const ZMQOwedAnswers::Ticket ticket = TicketOf(token);
    if (IsClient() || aside.erase(ticket) == 0) {
        return false;
    }
    resumed.push_back(ticket);
    return true;
}

// Closes a ResumeAnswer. If SendNext has not already settled the ticket, it is answered with an
// error so that its place in the client's order is released.
void ZMQMessagePipeRequestReply::EndResumedAnswer(const std::string& token) {
    const ZMQOwedAnswers::Ticket ticket = TicketOf(token);
    if (std::find(resumed.begin(), resumed.end(), ticket) == resumed.end()) {
        return;  // answered
    }
    QZLOG_ERROR("A request set aside on %s got no answer; answering it with an error", GetAddress().ToString().c_str());
    AnswerWithError(ticket, "the server made no answer to this request");
    Settle(ticket);
}

// Builds the three frames a client expects, with a serialized qz::tsy::Error in place of the
// payload.
std::vector<zmq::message_t> ZMQMessagePipeRequestReply::ErrorFrames(const std::string& text) const {
    qz::tsy::Error error;
    error.set_message(text);
    const std::string typeName = error.GetTypeName();
    const std::string payload = error.SerializeAsString();
    std::vector<zmq::message_t> frames;
    frames.emplace_back(senderIdentity.data(), senderIdentity.size());
    frames.emplace_back(typeName.data(), typeName.size());
    frames.emplace_back(payload.data(), payload.size());
    return frames;
}

// Any answers of the same client that were held behind this ticket are sent at once with flags 0.
// PassTurn then readies that client's next waiting request.
void ZMQMessagePipeRequestReply::Forget(ZMQOwedAnswers::Ticket ticket) {
    const ZMQOwedAnswers::Owed* request = owed.Find(ticket);
    if (request == nullptr) {
        return;
    }
    const std::string peer = request->peer;
    owed.Forget(ticket, Sending(0));
    PassTurn(peer);
}

// Tells waiting which ticket now heads peer's order (0 when there is none), so that a request held
// for that turn can become ready.
void ZMQMessagePipeRequestReply::PassTurn(const std::string& peer) {
    waiting.TurnCame(owed.FirstOf(peer));
}

// The lambda captures this, so a Sender must not be used after the pipe is gone.
ZMQOwedAnswers::Sender ZMQMessagePipeRequestReply::Sending(int flags) {
    return [this, flags](std::vector<zmq::message_t>& frames) { return SendMessages(flags, frames.data(), frames.size()); };
}

// The latest resumed ticket wins over current. The result is 0 when neither exists.
ZMQOwedAnswers::Ticket ZMQMessagePipeRequestReply::Answering() const {
    return !resumed.empty() ? resumed.back() : current;
}

void ZMQMessagePipeRequestReply::Settle(ZMQOwedAnswers::Ticket ticket) {
    resumed.erase(std::remove(resumed.begin(), resumed.end(), ticket), resumed.end());
    if (current == ticket) {
        current = 0;
    }
}

// frames must hold exactly identity, type name and payload. They are moved into the send, so the
// caller's frames are left moved-from. Returns EINVAL for an unknown ticket; otherwise it returns
// what owed.Deliver returns, which is 0 also when the answer is only held for its turn.
int ZMQMessagePipeRequestReply::SendAnswer(ZMQOwedAnswers::Ticket ticket, int flags,
                                           std::vector<zmq::message_t>& frames) {
    const ZMQOwedAnswers::Owed* request = owed.Find(ticket);
    if (request == nullptr) {
        return EINVAL;
    }
    std::vector<zmq::message_t> whole;
    size_t envelopeBytes = 0;
    for (const std::string& frame : request->envelope) {
        whole.emplace_back(frame.data(), frame.size());
        envelopeBytes += frame.size();
    }
    // alongside is every byte except the payload. Example: a 30-byte envelope, a 10-byte identity
    // and a 20-byte type name give 60.
    const size_t alongside = envelopeBytes + frames[0].size() + frames[1].size();
    const size_t size = frames[2].size();
    size_t limit = 0;
    if (!TakeReplyBudget(request->source, frames[2], alongside, limit)) {
        // The reply is gone either way: its bytes are what must not be held.
        qz::tsy::Error error;
        error.set_message("reply of " + std::to_string(size) + " bytes dropped: " + std::to_string(limit) +
                          " bytes of replies already wait unread");
        const std::string typeName = error.GetTypeName();
        const std::string payload = error.SerializeAsString();
        frames[1].rebuild(typeName.data(), typeName.size());
        frames[2].rebuild(payload.data(), payload.size());
    }
    for (zmq::message_t& frame : frames) {
        whole.push_back(std::move(frame));
    }
    const std::string peer = request->peer;
    const int error = owed.Deliver(ticket, std::move(whole), Sending(flags));
    // PassTurn runs also when Deliver only held the answer.
    if (error == 0) {
        PassTurn(peer);
    }
    return error;
}

// A client sends a new request and sets awaitingReply. A server sends the answer for Answering()'s
// ticket and settles it. PollFor may put ZMQ_DONTWAIT into flags; a send error while it is set is
// reported as a timeout.
bool ZMQMessagePipeRequestReply::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (IsAborted()) {
        return false;
    }
    auto plain = dynamic_cast<ZMQMessage*>(message);
    if (plain == nullptr) {
        QZLOG_ERROR("expected ZMQMessage for message %s",
                    message == nullptr ? "<null>" : message->ToString().c_str());
        return false;
    }
    if (IsClient() && awaitingReply) {
        // The last request was never answered; a fresh socket drops its late reply.
        ResetClientSocket("the last request is still unanswered");
    }
    int flags = 0;
    bool pollTimedOut = false;
    if (!PollFor(ZMQ_POLLOUT, flags, timeoutMs, &pollTimedOut)) {
        QZLOG_WARNING("ZMQ_POLLOUT timed out for %s", GetAddress().ToString().c_str());
        if (pollTimedOut && timedOut != nullptr) {
            *timedOut = true;
        }
        if (pollTimedOut && IsClient()) {
            ResetClientSocket("the request could not be sent in time");
        }
        return false;
    }
    const std::string& typeName = plain->GetTypeName();
    std::vector<zmq::message_t> frames;
    frames.emplace_back(senderIdentity.data(), senderIdentity.size());
    frames.emplace_back(typeName.data(), typeName.size());
    frames.emplace_back();
    // The payload moves into the frame without a copy. Paths that fail before sending move it
    // back, so the caller's message keeps its payload.
    frames.back().move(plain->GetPayload());
    if (!IsClient()) {
        const ZMQOwedAnswers::Ticket ticket = Answering();
        if (ticket == 0) {
            QZLOG_ERROR("No request is owed an answer on %s", GetAddress().ToString().c_str());
            plain->GetPayload().move(frames.back());
            return false;
        }
        const int error = SendAnswer(ticket, flags, frames);
        if (error != 0) {
            if ((flags & ZMQ_DONTWAIT) != 0 && timedOut != nullptr) {
                *timedOut = true;
            }
            return false;
        }
        Settle(ticket);
        return true;
    }
    int error = SendMessages(flags, frames.data(), frames.size());
    if (error != 0) {
        // A nonempty frame means the send did not take the payload, so it is handed back to the
        // message.
        if (frames.back().size() > 0) {
            plain->GetPayload().move(frames.back());
        }
        if ((flags & ZMQ_DONTWAIT) != 0 && timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    }
    awaitingReply = true;
    return true;
}

// Replies smaller than kCountedMinimumBytes bypass the budgets. Larger ones are charged first to
// the connection's own ZMQSendBudget, keyed by source, and then to allReplies. A false return
// means the reply was refused, and limit names the maximum of the budget that was full.
bool ZMQMessagePipeRequestReply::TakeReplyBudget(int source, zmq::message_t& payload, size_t alongside,
                                                 size_t& limit) {
    const size_t size = payload.size() + alongside;
    if (payload.size() + alongside < ZMQSendBudget::kCountedMinimumBytes) {
        return true;
    }
    auto found = replyBudgets.find(source);
    // Pruning runs only when an unknown source appears.
    if (found == replyBudgets.end()) {
        // Connections come and go: those with nothing waiting any more are forgotten.
        for (auto entry = replyBudgets.begin(); entry != replyBudgets.end();) {
            entry = entry->second->GetBytesInFlight() == 0 ? replyBudgets.erase(entry) : std::next(entry);
        }
        found = replyBudgets.emplace(source, std::make_unique<ZMQSendBudget>(kMaxQueuedReplyBytes)).first;
    }
    ZMQSendBudget& own = *found->second;
    limit = own.GetMaxBytes();
    if (own.Take(payload, alongside)) {
        if (allReplies.Take(payload, alongside)) {
            return true;
        }
        limit = allReplies.GetMaxBytes();
        // The client's own budget gets its bytes back as the message goes.
        payload.rebuild();
    }
    // droppedReplies counts every dropped reply; dropWarnings limits only the logging.
    ++droppedReplies;
    if (dropWarnings.Allow()) {
        QZLOG_WARNING("Dropped a reply of %zu bytes on %s: %zu bytes of replies already wait for a client that "
                      "does not read them, %zu for all (%llu dropped so far)",
                      size, GetAddress().ToString().c_str(), own.GetBytesInFlight(),
                      allReplies.GetBytesInFlight(), static_cast<unsigned long long>(droppedReplies));
    }
    return false;
}
