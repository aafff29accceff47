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
// so after that success the reader not being ready to send is its end.
//
// Before that success the end of the connection let in is told by the reader's monitor, which names
// a connection by its descriptor only as it is accepted and as it ends, and tells a handshake's
// success or failure without saying whose. A connection is accepted before it asks, so while the
// connection let in is open it is one of those accepted before it was let in that did not end
// since: once every one of them ended, its handshake is over, and the port is free at once. While
// another of them is open, an end among them cannot be told apart from its own, so the port waits
// for its handshake's success or for as long as its handshake could have lasted.
//
// How a refusal is told: the monitor gives a failed handshake, then the end of its connection, at
// once one after the other (the sync's context has one I/O thread). It gives the end alone of a
// connection that was connected, and of one whose handshake ZeroMQ refused without a word: a peer
// that speaks a protocol older than ZMTP 3 (a ZeroMQ older than 4.0, whose handshakes this ZeroMQ
// refuses wherever an authentication domain is set), bytes that are no greeting at all, a socket of
// a type the reader does not talk to. A connection that was connected is one of those the connection
// let in could be when its handshake succeeded; an end alone is told as a refusal unless it may be
// that of a connection connected whose end was not told yet.
//
// Order: ZeroMQ asks for each connection as its greeting is complete, on a pipe of its own to the
// handler, which names each such pipe by a number one past the one before. The handler's reads mix
// its pipes, so the connections waiting are let in by those numbers: in the order their greetings
// came, which is the order they connected unless two connected within a fraction of a millisecond.
//
// Limits: whoever connects while no one is connected keeps the port until it leaves, and any other
// connection, whatever identity it gives (the device's own connection too), waits until then; two
// that connect at nearly the same time may be let in either way round. While a handshake let in is
// under way beside another connection accepted before it, the connections that wait, wait until that
// handshake succeeds or could have lasted no longer (kHandshakeMs and a second): a device's socket
// closed with a shorter linger than its wait loses what it had not sent.
//
// Made with the reader, before it binds; then used by the read thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

#include <zmq.hpp>

#include "LogRateLimit.h"

class SharedMemorySyncAdmission {
public:
    using Clock = std::chrono::steady_clock;

    // The longest a connection's handshake may last, kept waiting included.
    static constexpr int kHandshakeMs = 5000;
    // Connections kept waiting that are remembered; beyond, the first is left to its handshake's end.
    static constexpr size_t kMaxWaiting = 8;
    // Open connections remembered; while more are open, an end not remembered is told apart from none.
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
    // Lets the connection that came first of those waiting in, when none is in.
    void AdmitNext();

private:
    struct Request {
        std::string peer;
        std::string id;
        // The number the handler gave the pipe it came on (`ordered`: it gave one).
        uint32_t order = 0;
        bool ordered = false;
    };

    void TakeEvents();
    void TakeAccepted(int fd);
    // The end of the connection on descriptor `fd`; `failed`: its handshake failed.
    void TakeEnd(int fd, bool failed);
    // A connection is let in: from here on, connections accepted are others.
    void Admitted();
    // The handshake of the connection let in succeeded.
    void Connected();
    // A connection was refused without a word, as a peer that speaks an older protocol is.
    void NoteRefused();
    void TakeRequests();
    // Keeps the connection that asked waiting, after those that asked before it.
    void Wait(Request request);
    // Lets the connection that asked in; false when it is gone.
    bool LetIn(const Request& request);

    zmq::socket_t& reader;
    const std::string blockName;
    zmq::socket_t handler;
    zmq::socket_t events;
    std::deque<Request> waiting;
    // The connections open, by descriptor, and how many more are open than are remembered.
    std::unordered_set<int> open;
    size_t unremembered = 0;
    // A connection was let in and not yet seen to end; its handshake succeeded; the reader showed
    // that success before the monitor told it.
    bool admitted = false;
    bool succeeded = false;
    bool successUntold = false;
    Clock::time_point admittedAt;
    // The connections the one let in may be, and whether it may be one not remembered.
    std::unordered_set<int> candidates;
    bool candidatesUnknown = false;
    // The monitor told a failed handshake: the end that comes next is of its connection.
    bool failing = false;
    // The connections that may be one that was connected, and how many of those connected ones'
    // ends are still to be told.
    std::unordered_set<int> mayBeConnected;
    size_t endsOwed = 0;
    LogRateLimit waitNotes{1, std::chrono::seconds(10)};
    LogRateLimit refusedNotes{1, std::chrono::seconds(10)};
};
