// What the host side of the device socket-server protocol builds on: sending and receiving one
// frame with a time-out, the big-endian fields of the protocol's frames, and ZeroMQ socket type
// names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <zmq.hpp>

class SocketServerBase {
public:
    // `context` is where the client makes its socket; it is not owned.
    explicit SocketServerBase(zmq::context_t* context) : context(context) {}

    // Waits up to `timeoutMs` (0: do not wait; the largest value: no limit) until the socket can
    // take the frame, then sends it. False on a poll error, a time-out (which sets `*timedOut`)
    // or when ZeroMQ would block; other ZeroMQ faults throw zmq::error_t.
    static bool Send(zmq::socket_t& socket, zmq::message_t& frame, int64_t timeoutMs, bool* timedOut);
    // The same for receiving one frame into `frame`.
    static bool Recv(zmq::socket_t& socket, zmq::message_t& frame, int64_t timeoutMs, bool* timedOut);

    // Fields are unsigned and most significant byte first.
    static uint16_t ReadU16(const void* bytes, size_t offset);
    static uint32_t ReadU32(const void* bytes, size_t offset);
    static void WriteU16(void* bytes, size_t offset, uint16_t value);
    static void WriteU32(void* bytes, size_t offset, uint32_t value);

    // "ZMQ_PAIR" ... "ZMQ_STREAM"; the number in decimal for an unknown type.
    static std::string GetSocketTypeName(int type);
    // The socket type that talks to `type` (PUB with SUB, REQ with REP, ...). Any other value is a
    // programming error that stops the process.
    static int GetPeerSocketType(int type);

protected:
    zmq::context_t* context;
};
