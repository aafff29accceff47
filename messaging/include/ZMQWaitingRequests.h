// The requests a request/reply server received from a peer while it still owed that peer an
// earlier answer. As a REP socket leaves them in its queue, each waits until the answers before it
// are given, and is then ready to be handed on in its peer's order, so that what a peer's requests
// do happens in the order it sent them, whatever one of them waits for. Those that are ready are
// handed on one at a time, in the order their turn came; the pipe takes them and the requests on
// its socket in turn, one each, so that however many are ready, its socket is read at every other
// turn and other peers' requests do not wait for them all.
//
// What waits is bounded: in count through what a peer may be owed (ZMQOwedAnswers), and in bytes
// here, for each peer and for all of them together.
//
// Used by the server's thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "AMessage.h"
#include "ZMQOwedAnswers.h"

class ZMQWaitingRequests {
public:
    using Ticket = ZMQOwedAnswers::Ticket;

    // Bytes of requests that may wait for one peer: a request of the largest size a client sends
    // always fits.
    static constexpr size_t kMaxPeerBytes = 256 * 1024 * 1024;
    // Bytes of requests that may wait for all peers: no more than two peers' worth.
    static constexpr size_t kMaxAllBytes = 2 * kMaxPeerBytes;

    // Whether a request of `bytes` from `peer` may wait; false when it may not, with the bound it
    // does not fit in as `limit` and the bytes that wait under that bound as `waitingBytes`.
    bool Fits(const std::string& peer, size_t bytes, size_t& waitingBytes, size_t& limit) const;
    // Keeps the request owed under `ticket` until its turn; a null request stands for one of the
    // wrong shape, which is owed an answer all the same.
    void Add(Ticket ticket, const std::string& peer, std::unique_ptr<AMessage> request, size_t bytes);
    // The answers before `ticket` are given: the request waiting under it, if any, is ready.
    void TurnCame(Ticket ticket);
    bool HasReady() const { return !ready.empty(); }
    // Takes the request whose turn came first; false when none is ready.
    bool TakeReady(Ticket& ticket, std::unique_ptr<AMessage>& request);
    // Takes every request that waits, ready or not; their tickets in the order they came.
    std::vector<Ticket> TakeAll();
    size_t GetBytes() const { return allBytes; }

private:
    struct Waiting {
        std::string peer;
        std::unique_ptr<AMessage> request;
        size_t bytes = 0;
        bool ready = false;
    };
    // Forgets the entry and gives its bytes back.
    std::unique_ptr<AMessage> Remove(std::map<Ticket, Waiting>::iterator entry);

    // Ordered by ticket: the order requests came in.
    std::map<Ticket, Waiting> waiting;
    // The tickets of those whose turn came, in the order it came.
    std::deque<Ticket> ready;
    std::unordered_map<std::string, size_t> peerBytes;
    size_t allBytes = 0;
};
