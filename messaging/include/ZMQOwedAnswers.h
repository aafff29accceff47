// The answers a request/reply server owes: the envelope of every request it received and has not
// answered yet, and for each peer the order its requests came in.
//
// A peer (one routing envelope: a client's connection, and the relays it came through) gets its
// answers in the order it sent its requests, as a REP socket gives them: an answer that is ready
// before an earlier one of the same peer is held until that one is sent. Answers to different
// peers never wait for each other.
//
// Used by the server's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

class ZMQOwedAnswers {
public:
    using Ticket = uint64_t;
    // Sends one answer's frames as one message; returns 0 or the ZeroMQ error number.
    using Sender = std::function<int(std::vector<zmq::message_t>& frames)>;

    // Answers one peer may be owed at once. A REQ client is owed one at most; a client that sends
    // request after request without waiting for their answers gets no further ones taken.
    static constexpr size_t kMaxOwedPerPeer = 64;

    struct Owed {
        // The routing frames up to and including the empty delimiter.
        std::vector<std::string> envelope;
        // The connection the request came over (its descriptor, -1 when the transport has none).
        int source = -1;
        std::string peer;
    };

    // Records a request; 0 when its peer is owed kMaxOwedPerPeer answers already.
    Ticket Add(std::vector<std::string> envelope, int source);
    const Owed* Find(Ticket ticket) const;
    // The earliest request of `peer` whose answer is not sent yet; 0 when there is none.
    Ticket FirstOf(const std::string& peer) const;

    // Sends the answer of `ticket` (its frames, envelope first) when the peer's earlier answers are
    // sent, or else holds it until they are; then sends what was held behind it. Returns the error
    // of the ticket's own send (0 when sent or held); on an error the ticket stays owed.
    int Deliver(Ticket ticket, std::vector<zmq::message_t> frames, const Sender& send);
    // The ticket will not be answered: its peer's later answers no longer wait for it.
    void Forget(Ticket ticket, const Sender& send);

private:
    struct Peer {
        std::deque<Ticket> order;
        std::map<Ticket, std::vector<zmq::message_t>> held;
    };

    // Sends the held answers at the front of the peer's order; forgets a peer owed nothing.
    void SendHeld(const std::string& key, const Sender& send);

    std::unordered_map<Ticket, Owed> owed;
    std::unordered_map<std::string, Peer> peers;
    Ticket nextTicket = 1;
};
