/*
 * Keeps, for each client envelope, the order of requests still owed an answer, so answers leave in
 * the order their requests came even when they are ready out of order. Add issues a ticket and
 * records the envelope, source and peer key. Deliver sends an answer at once if its ticket heads
 * its peer's order, and holds it otherwise. Forget drops a ticket without an answer. Both then
 * call SendHeld, which keeps sending held answers while the next ticket in order has one, and
 * erases the peer once nothing is owed.
 */
#include "ZMQOwedAnswers.h"

#include <algorithm>
#include <utility>

#include "Log.h"

namespace {

// One key per envelope: each frame with its length first, so that no two envelopes share a key.
std::string PeerKey(const std::vector<std::string>& envelope) {
    // Example: frames "ab" and "" give "2:ab0:". Without the lengths, the envelopes "a","bc" and
    // "ab","c" would both become "abc".
    std::string key;
    for (const std::string& frame : envelope) {
        key += std::to_string(frame.size());
        key += ':';
        key += frame;
    }
    return key;
}

}  // namespace

ZMQOwedAnswers::Ticket ZMQOwedAnswers::Add(std::vector<std::string> envelope, int source) {
    std::string key = PeerKey(envelope);
    Peer& peer = peers[key];
    // peers[key] creates the peer on first use. Once the peer has kMaxOwedPerPeer outstanding
    // tickets, 0 is returned as the refusal value that callers check.
    if (peer.order.size() >= kMaxOwedPerPeer) {
        return 0;
    }
    const Ticket ticket = nextTicket++;
    peer.order.push_back(ticket);
    owed.emplace(ticket, Owed{std::move(envelope), source, std::move(key)});
    return ticket;
}

const ZMQOwedAnswers::Owed* ZMQOwedAnswers::Find(Ticket ticket) const {
    auto found = owed.find(ticket);
    return found != owed.end() ? &found->second : nullptr;
}

ZMQOwedAnswers::Ticket ZMQOwedAnswers::FirstOf(const std::string& peer) const {
    auto found = peers.find(peer);
    return found != peers.end() && !found->second.order.empty() ? found->second.order.front() : 0;
}

int ZMQOwedAnswers::Deliver(Ticket ticket, std::vector<zmq::message_t> frames, const Sender& send) {
    auto found = owed.find(ticket);
    if (found == owed.end()) {
        return EINVAL;
    }
    const std::string key = found->second.peer;
    Peer& peer = peers[key];
    // An answer that is not yet at the front is stored in held and its owed entry is erased, so
    // Find no longer sees the ticket. The ticket still keeps its place in order.
    if (peer.order.empty() || peer.order.front() != ticket) {
        peer.held[ticket] = std::move(frames);
        owed.erase(found);
        return 0;
    }
    const int error = send(frames);
    // After a failed send the ticket stays owed and stays at the front; the caller decides whether
    // to Forget it.
    if (error != 0) {
        return error;
    }
    owed.erase(found);
    peer.order.pop_front();
    SendHeld(key, send);
    return 0;
}

void ZMQOwedAnswers::Forget(Ticket ticket, const Sender& send) {
    auto found = owed.find(ticket);
    if (found == owed.end()) {
        return;
    }
    const std::string key = found->second.peer;
    owed.erase(found);
    Peer& peer = peers[key];
    peer.order.erase(std::remove(peer.order.begin(), peer.order.end(), ticket), peer.order.end());
    SendHeld(key, send);
}

void ZMQOwedAnswers::SendHeld(const std::string& key, const Sender& send) {
    auto found = peers.find(key);
    if (found == peers.end()) {
        return;
    }
    Peer& peer = found->second;
    // A failed send still pops the ticket, so one lost answer cannot block the answers behind it.
    while (!peer.order.empty()) {
        auto held = peer.held.find(peer.order.front());
        if (held == peer.held.end()) {
            break;
        }
        const int error = send(held->second);
        if (error != 0) {
            // The peer is gone or its queue is full, as for any answer: this one is lost to it.
            QZLOG_WARNING("Failed to send an answer held for its turn: %s", zmq_strerror(error));
        }
        peer.held.erase(held);
        peer.order.pop_front();
    }
    if (peer.order.empty()) {
        peers.erase(found);
    }
}
