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
// handshake does not end frees the port once its handshake could have lasted no longer.
//
// Limit: whoever connects while no one is connected keeps the port until it leaves, and any other
// connection, whatever identity it gives (the device's own connection too), waits until then.
//
// Made with the reader, before it binds; then used by the read thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include <zmq.hpp>

#include "LogRateLimit.h"

class SharedMemorySyncAdmission {
public:
    using Clock = std::chrono::steady_clock;

    // The longest a connection's handshake may last, kept waiting included.
    static constexpr int kHandshakeMs = 5000;
    // Connections kept waiting that are remembered; beyond, the oldest is left to its handshake's end.
    static constexpr size_t kMaxWaiting = 8;

    // Sets `reader` (of `context`, not bound yet) to ask before it lets a connection in, binds the
    // handler it asks and watches its handshakes. `blockName` names the block in log lines. Throws
    // zmq::error_t.
    SharedMemorySyncAdmission(zmq::context_t& context, zmq::socket_t& reader, std::string blockName);
    SharedMemorySyncAdmission(const SharedMemorySyncAdmission&) = delete;
    SharedMemorySyncAdmission& operator=(const SharedMemorySyncAdmission&) = delete;

    // What to poll for reading besides the reader: a connection asks, a handshake succeeded.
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
    };

    void TakeEvents();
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
    LogRateLimit waitNotes{1, std::chrono::seconds(10)};
};
