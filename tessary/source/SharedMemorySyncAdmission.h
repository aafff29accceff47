// Lets the connections to a sync's read port in one at a time, so that the read side knows which
// connection what it reads came on, and when everything that came on a connection was read.
//
// A ROUTER alone tells neither: it mixes the messages of its connections, tells of a dropped
// connection (through its monitor) before it gives what came on it, and a message's source
// descriptor is given by the system to the next connection at once. Nor does it hear a device that
// connects again under its identity while messages of its old connection still wait: this ZeroMQ
// refuses that connection as a namesake and never looks at it again. So the reader asks this
// handler (ZeroMQ's authentication hook) before it ends the handshake of any connection, and the
// handler lets one in only once the connection before it ended and the reader gave everything that
// came on it. A connection kept waiting sends nothing: its peer keeps what it would send, and
// connects again by itself when its handshake is given up after kHandshakeMs.
//
// How the end is seen: the reader, set to refuse what it could send to no one, is ready to send
// exactly while it knows a connection, and ZeroMQ forgets a connection only once the reader gave the
// last message that came on it. The connection let in is the only one whose handshake can succeed,
// so after that success the reader not being ready to send is its end. A connection let in whose
// handshake fails (its peer closes, or is no DEALER) frees the port as that failure is told; one
// whose handshake never ends, once its handshake could have lasted no longer.
//
// How a failure is told: the reader's monitor gives a failed handshake, then the end of its
// connection, at once one after the other (the sync's context has one I/O thread), and gives the
// end alone of a connection whose handshake ZeroMQ refused without a word: a peer that speaks a
// protocol older than ZMTP 3 (a ZeroMQ older than 4.0, whose handshakes this ZeroMQ refuses wherever
// an authentication domain is set), bytes that are no greeting at all, a socket of a type the reader
// does not talk to. The monitor names a connection by its descriptor only as it is accepted and as
// it ends: a connection accepted after the one let in was let in is another, so its end alone is
// such a refusal. So is any end alone while no connection is let in; one of the connection let in,
// or of one accepted before it, is told apart by the count: at most one connection is connected.
//
// A connection may end just after it asked, before it is let in, and an answer to it still go
// through: ZeroMQ forgets it a little later than it tells its end. So a connection let in after an
// end that may have been its own frees the port unless its handshake goes on at once.
//
// Limits: whoever connects while no one is connected keeps the port until it leaves, and any other
// connection, whatever identity it gives (the device's own connection too), waits until then.
// While a handshake let in is under way, the end of any connection accepted before it and not
// connected is taken as its end; should that handshake succeed after all, its connection is the one
// connected from then on.
//
// Made with the reader, before it binds; then used by the read thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include <zmq.hpp>

#include "LogRateLimit.h"

class SharedMemorySyncAdmission {
public:
    using Clock = std::chrono::steady_clock;

    // The longest a connection's handshake may last, kept waiting included.
    static constexpr int kHandshakeMs = 5000;
    // Connections kept waiting that are remembered; beyond, the oldest is left to its handshake's end.
    static constexpr size_t kMaxWaiting = 8;
    // Open connections whose accepting is remembered; one beyond is taken for accepted long before.
    static constexpr size_t kMaxRemembered = 1024;

    // Sets `reader` (of `context`, not bound yet) to ask before it lets a connection in, binds the
    // handler it asks and watches its handshakes. `blockName` names the block in log lines. Throws
    // zmq::error_t.
    SharedMemorySyncAdmission(zmq::context_t& context, zmq::socket_t& reader, std::string blockName);
    SharedMemorySyncAdmission(const SharedMemorySyncAdmission&) = delete;
    SharedMemorySyncAdmission& operator=(const SharedMemorySyncAdmission&) = delete;

    // What to poll for reading besides the reader: a connection asks, a handshake ended.
    zmq::pollitem_t HandlerItem() { return {static_cast<void*>(handler), 0, ZMQ_POLLIN, 0}; }
    zmq::pollitem_t EventsItem() { return {static_cast<void*>(events), 0, ZMQ_POLLIN, 0}; }

    // Takes what came. True, once, when the connection let in has ended and the reader gave
    // everything that came on it.
    bool ConnectionEnded();
    // Lets the connection that waited longest in, when none is in.
    void AdmitNext();

private:
    struct Request {
        std::string peer;
        std::string id;
        // Ends taken before the look that found it: its connection ended only if more were taken.
        uint64_t endsBefore;
    };

    void TakeEvents();
    // The end of the connection on descriptor `fd`; `failed`: its handshake failed.
    void TakeEnd(int fd, bool failed);
    // A connection is let in (`connected`: its handshake succeeded); from here on, connections
    // accepted are others.
    void Admitted(bool connected);
    // A connection was refused without a word, as a peer that speaks an older protocol is.
    void NoteRefused();
    void TakeRequests();
    // Lets the connection that asked in; false when it is gone.
    bool LetIn(const Request& request);

    zmq::socket_t& reader;
    const std::string blockName;
    zmq::socket_t handler;
    zmq::socket_t events;
    std::deque<Request> waiting;
    // A connection was let in and not yet seen to end; its handshake succeeded.
    bool admitted = false;
    bool succeeded = false;
    Clock::time_point admittedAt;
    // The monitor told a failed handshake: the end that comes next is of its connection.
    bool failing = false;
    // Events taken; at the one before which the connection let in was accepted, by descriptor of
    // the connections open, and for the connection that was let in before.
    uint64_t eventCount = 0;
    std::unordered_map<int, uint64_t> acceptedAt;
    uint64_t admittedMark = 0;
    uint64_t endedMark = 0;
    // Ends taken of connections not connected, at the start of this look; whether the connection
    // let in may have ended before.
    uint64_t endsTaken = 0;
    uint64_t endsAtLook = 0;
    bool mayHaveEnded = false;
    // Ends told alone, of connections accepted before the one connected (one of them may be its
    // own), and whether the end of the connection that was seen to end is still to be told, since when.
    int endsWhileConnected = 0;
    bool endOwed = false;
    Clock::time_point endedAt;
    LogRateLimit waitNotes{1, std::chrono::seconds(10)};
    LogRateLimit refusedNotes{1, std::chrono::seconds(10)};
};
