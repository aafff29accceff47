/*
 * Keeps requests waiting for their turn, keyed by ticket, and counts their bytes per peer and in
 * total so that Fits can refuse a request that would pass kMaxPeerBytes or kMaxAllBytes. TurnCame
 * marks an entry ready and queues its ticket. TakeReady hands out ready requests in the order
 * their turns came, and TakeAll empties everything. Each removal goes through Remove, which lowers
 * both counts by the entry's bytes, so the counts keep matching the entries.
 */
#include "ZMQWaitingRequests.h"

#include <utility>

// The peer's own limit is checked before the total one. On refusal, waitingBytes and limit report
// the limit that was hit and how much already waits under it.
bool ZMQWaitingRequests::Fits(const std::string& peer, size_t bytes, size_t& waitingBytes, size_t& limit) const {
    auto own = peerBytes.find(peer);
    const size_t ownBytes = own != peerBytes.end() ? own->second : 0;
    if (ownBytes + bytes > kMaxPeerBytes) {
        waitingBytes = ownBytes;
        limit = kMaxPeerBytes;
        return false;
    }
    if (allBytes + bytes > kMaxAllBytes) {
        waitingBytes = allBytes;
        limit = kMaxAllBytes;
        return false;
    }
    return true;
}

void ZMQWaitingRequests::Add(Ticket ticket, const std::string& peer, std::unique_ptr<AMessage> request,
                             size_t bytes) {
    // Counted only once it is kept: memory may run out on the way, and a request that could not be
    // kept holds no bytes (a peer's count of 0 holds none either).
    size_t& own = peerBytes[peer];
    waiting[ticket] = Waiting{peer, std::move(request), bytes};
    own += bytes;
    allBytes += bytes;
}

void ZMQWaitingRequests::TurnCame(Ticket ticket) {
    auto entry = waiting.find(ticket);
    // An unknown ticket, or one already marked ready, is ignored, so no ticket enters the ready
    // queue twice.
    if (entry != waiting.end() && !entry->second.ready) {
        entry->second.ready = true;
        ready.push_back(ticket);
    }
}

bool ZMQWaitingRequests::TakeReady(Ticket& ticket, std::unique_ptr<AMessage>& request) {
    if (ready.empty()) {
        return false;
    }
    ticket = ready.front();
    ready.pop_front();
    request = Remove(waiting.find(ticket));
    return true;
}

std::vector<ZMQWaitingRequests::Ticket> ZMQWaitingRequests::TakeAll() {
    std::vector<Ticket> tickets;
    while (!waiting.empty()) {
        tickets.push_back(waiting.begin()->first);
        Remove(waiting.begin());
    }
    ready.clear();
    return tickets;
}

// Lowers the peer's count and the total by the entry's bytes, and drops a peer whose count reaches
// 0. The entry is erased only after its request has been moved out, so the caller gets the
// request.
std::unique_ptr<AMessage> ZMQWaitingRequests::Remove(std::map<Ticket, Waiting>::iterator entry) {
    auto own = peerBytes.find(entry->second.peer);
    own->second -= entry->second.bytes;
    if (own->second == 0) {
        peerBytes.erase(own);
    }
    allBytes -= entry->second.bytes;
    std::unique_ptr<AMessage> request = std::move(entry->second.request);
    waiting.erase(entry);
    return request;
}
