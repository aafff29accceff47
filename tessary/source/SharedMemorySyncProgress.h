// Tells whether the device at the other end of a sync's writer is taking bytes.
//
// Room in the writer's queue is too coarse a sign for that: ZeroMQ frees room only after half the
// queue has gone out, so for a device that reads steadily but slowly, room for the next packet can
// take seconds to come (eight packets of 1 MiB at 4 MiB/s: two seconds). What the other end of the
// writer's TCP connection acknowledges moves as soon as it reads anything, so that is what is
// watched: the connection is learned from the writer's monitor events, and its count of
// acknowledged bytes is read from the system.
//
// Without a connection (not connected yet, or the system gives no count) nothing is seen, and the
// sync judges by room alone.
//
// Made before the writer connects (so that the connection is seen); used by one thread at a time.
#pragma once

#include <cstdint>

#include <zmq.hpp>

class SharedMemorySyncProgress {
public:
    // Watches `writer`, not connected yet, through a monitor socket made in `context`.
    SharedMemorySyncProgress(zmq::context_t& context, zmq::socket_t& writer);
    SharedMemorySyncProgress(const SharedMemorySyncProgress&) = delete;
    SharedMemorySyncProgress& operator=(const SharedMemorySyncProgress&) = delete;

    // Whether the other end acknowledged bytes since the last call.
    bool Advanced();
    // The bytes the system still holds for the other end (sent and not acknowledged, or not sent
    // yet); false when it tells none.
    bool Unsent(uint64_t& bytes);

private:
    // Takes the monitor's events: the connection the writer uses now, if any.
    void FollowConnection();
    // The bytes acknowledged on the connection; false when the system tells none.
    bool ReadAcknowledged(uint64_t& acknowledged) const;

    zmq::socket_t monitor;
    bool watching = false;
    int connection = -1;
    uint64_t acknowledged = 0;
};
