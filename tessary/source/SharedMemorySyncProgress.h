// Tells whether the device at the other end of a sync's writer is taking bytes, and whether what
// the writer was given has left the server.
//
// Room in the writer's queue is too coarse a sign for that: ZeroMQ frees room only after half the
// queue has gone out, so for a device that reads steadily but slowly, room for the next packet can
// take seconds to come (eight packets of 1 MiB at 4 MiB/s: two seconds). What the other end of the
// writer's TCP connection acknowledges moves as soon as it reads anything, so that is what is
// watched: the connection is learned from the writer's monitor events, and its count of
// acknowledged bytes is read from the system.
//
// What left the server is judged by a known count: every byte ZeroMQ writes on the connection is
// the handshake or a message the writer was given, so once the other end acknowledged the
// handshake and the bytes of every message, none of them waits in ZeroMQ's queue, in its engine's
// buffer or in the system's. The system's queue reading empty is not enough: ZeroMQ's I/O thread
// moves its own queue out only when it runs. The count holds while the writer had one connection
// that carried messages; after such a connection dropped (what it carried is unknown), the judge
// falls back to ZeroMQ's queue (room for one message, see Left) and the system's both reading empty
// twice in a row with nothing written between, which a starved I/O thread could still fool.
//
// Without a connection (not connected yet, or the system gives no count) nothing is seen, and the
// sync judges by room alone.
//
// Made before the writer connects (so that the connection is seen); used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <zmq.hpp>

class SharedMemorySyncProgress {
public:
    using Clock = std::chrono::steady_clock;

    // Watches `writer`, not connected yet, whose routing id has `identityLength` bytes, through a
    // monitor socket made in `context`.
    SharedMemorySyncProgress(zmq::context_t& context, zmq::socket_t& writer, size_t identityLength);
    SharedMemorySyncProgress(const SharedMemorySyncProgress&) = delete;
    SharedMemorySyncProgress& operator=(const SharedMemorySyncProgress&) = delete;

    // The bytes a message of one frame after an empty delimiter makes on the wire.
    static uint64_t WireBytes(uint64_t frameSize);

    // Whether the other end acknowledged bytes since the last call.
    bool Advanced();
    // The bytes the system still holds for the other end (sent and not acknowledged, or not sent
    // yet); false when it tells none.
    bool Unsent(uint64_t& bytes);

    enum class Left { kYes, kNo, kUnknown };
    // Whether every message the writer was given, `wireBytes` in all (see WireBytes), left the
    // server; kUnknown without a connection to judge by. Only once nothing more is sent: where it
    // falls back on ZeroMQ's queue, it narrows that queue to one message, so that room means empty.
    Left HasLeft(uint64_t wireBytes);
    // Waits, a look every few milliseconds, until HasLeft says yes (or cannot tell). False when the
    // other end acknowledged nothing for `quietMs` (0: `interrupted` alone judges its silence, as
    // when several writers' waits share one), `deadline` passed, `interrupted` said so or the
    // calling thread's wait was cancelled. `advanced` is called whenever the other end took bytes.
    bool WaitUntilLeft(uint64_t wireBytes, int64_t quietMs, Clock::time_point deadline,
                       const std::function<void()>& advanced = nullptr,
                       const std::function<bool()>& interrupted = nullptr);

private:
    // The bytes of the handshake this writer makes (its greeting and its READY command, which
    // carries the routing id), as this ZeroMQ makes them with a peer of the same protocol version.
    uint64_t HandshakeBytes() const;
    // Takes the monitor's events: the connection the writer uses now, if any.
    void FollowConnection();
    // The bytes acknowledged on the connection; false when the system tells none.
    bool ReadAcknowledged(uint64_t& acknowledged) const;
    // The fallback judge (see above).
    Left HasLeftByLooks();

    zmq::socket_t monitor;
    zmq::socket_t& writer;
    const size_t identityLength;
    bool watching = false;
    int connection = -1;
    uint64_t acknowledged = 0;
    // The connection finished its handshake: ZeroMQ may hand it messages.
    bool handshaken = false;
    // No connection that may have carried messages was dropped: the count holds.
    bool countHolds = true;
    // The fallback's looks in a row that found everything empty, and what was written then.
    int emptyLooks = 0;
    uint64_t writtenAtLook = 0;
    bool narrowed = false;
};
