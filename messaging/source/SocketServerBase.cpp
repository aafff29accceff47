/*
 * Moves single frames over ZeroMQ sockets within a time limit, and supplies helpers that command
 * code shares: big-endian reads and writes of 16- and 32-bit fields, readable socket type names,
 * and the peer type of each socket type. Send and Recv first poll the socket for readiness and
 * then transfer without blocking. A wait can therefore end by time-out or by poll failure, and on
 * threads bound to wait cancellation it can also end by cancellation.
 */
#include "SocketServerBase.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Log.h"
#include "MessageTimeout.h"
#include "WaitCancellation.h"

namespace {

// Longer waits of a cancellable thread are cut to this (a day: no command waits that long).
const int64_t kLongestSlicedWaitMs = 24 * 3600 * 1000;

// Polls for `events`; true when the socket is ready. A time-out sets `*timedOut`.
bool PollSocket(zmq::socket_t& socket, short events, int64_t timeoutMs, bool* timedOut, bool& failed) {
    // failed separates a poll error from a time-out, since both make the function return false.
    failed = false;
    zmq_pollitem_t item{socket.handle(), 0, events, 0};
    int ready;
    // A bound thread polls in slices of at most kCheckPeriodMs against one fixed deadline, so the
    // total wait stays the asked time however many slices it takes; the asked time is clamped to
    // between zero and a day.
    if (WaitCancellation::IsBound()) {
        // In slices, so that the thread's cancellation ends the wait early (as a time-out).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<int64_t>(std::max<int64_t>(timeoutMs, 0), kLongestSlicedWaitMs));
        do {
            const int64_t left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            // Each slice waits the time left or the check period, whichever is smaller, and never
            // less than zero; with 250 ms left and a longer check period, one 250 ms poll is made.
            ready = zmq_poll(&item, 1, static_cast<long>(std::max<int64_t>(0, std::min(left, WaitCancellation::kCheckPeriodMs))));
            // An empty slice ends the loop once the deadline has passed or cancellation was
            // requested, and both report as a time-out below; an EINTR failure keeps looping,
            // while any other error leaves through the while test.
            if (ready == 0 && (left <= 0 || WaitCancellation::IsRequested())) {
                break;
            }
        } while ((ready < 0 && zmq_errno() == EINTR) || ready == 0);
    } else {
        do {
            // Without a bound cancellation one poll covers the whole wait, with ToPollTimeout
            // converting the value for zmq_poll; an interrupted call is repeated with the full
            // time again.
            ready = zmq_poll(&item, 1, ToPollTimeout(timeoutMs));
        } while (ready < 0 && zmq_errno() == EINTR);
    }
    // Negative means a poll fault, zero means a time-out or cancellation, and positive means the
    // single item is ready.
    if (ready < 0) {
        failed = true;
        return false;
    }
    if (ready == 0) {
        if (timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    }
    return true;
}

}  // namespace

// *timedOut is cleared first, so true reports only this call's time-out; an empty result from the
// non-blocking send returns false without setting it.
bool SocketServerBase::Send(zmq::socket_t& socket, zmq::message_t& frame, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    bool failed;
    if (!PollSocket(socket, ZMQ_POLLOUT, timeoutMs, timedOut, failed)) {
        if (failed) {
            QZLOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
        }
        return false;
    }
    return socket.send(frame, zmq::send_flags::dontwait).has_value();
}

// Mirror of Send for input: polls for ZMQ_POLLIN, then takes one frame into frame without
// blocking.
bool SocketServerBase::Recv(zmq::socket_t& socket, zmq::message_t& frame, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    bool failed;
    if (!PollSocket(socket, ZMQ_POLLIN, timeoutMs, timedOut, failed)) {
        if (failed) {
            QZLOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
        }
        return false;
    }
    return socket.recv(frame, zmq::recv_flags::dontwait).has_value();
}

// Big-endian: bytes 0x12 0x34 at offset give 0x1234; the caller must make offset+2 bytes readable.
uint16_t SocketServerBase::ReadU16(const void* bytes, size_t offset) {
    const unsigned char* at = static_cast<const unsigned char*>(bytes) + offset;
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

// Big-endian 32-bit read, so bytes 00 00 01 02 give 258; four bytes from offset must be readable.
uint32_t SocketServerBase::ReadU32(const void* bytes, size_t offset) {
    const unsigned char* at = static_cast<const unsigned char*>(bytes) + offset;
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

// High byte first, so 5000 (0x1388) becomes 0x13 then 0x88; the buffer must already hold offset+2
// bytes.
void SocketServerBase::WriteU16(void* bytes, size_t offset, uint16_t value) {
    unsigned char* at = static_cast<unsigned char*>(bytes) + offset;
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

// Same order for 32 bits: 0x01020304 becomes bytes 01 02 03 04.
void SocketServerBase::WriteU32(void* bytes, size_t offset, uint32_t value) {
    unsigned char* at = static_cast<unsigned char*>(bytes) + offset;
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// The table is indexed by the libzmq socket type values, which run from ZMQ_PAIR at 0 to
// ZMQ_STREAM at 11 in this order; any other value comes back as decimal text, so 42 gives "42".
std::string SocketServerBase::GetSocketTypeName(int type) {
    static const char* const kNames[] = {"ZMQ_PAIR", "ZMQ_PUB",    "ZMQ_SUB",  "ZMQ_REQ",
                                         "ZMQ_REP",  "ZMQ_DEALER", "ZMQ_ROUTER", "ZMQ_PULL",
                                         "ZMQ_PUSH", "ZMQ_XPUB",   "ZMQ_XSUB", "ZMQ_STREAM"};
    if (type >= 0 && type < static_cast<int>(sizeof kNames / sizeof kNames[0])) {
        return kNames[type];
    }
    return std::to_string(type);
}

// Returns the kind of socket that talks to the given one, e.g. ZMQ_PUB gives ZMQ_SUB; PAIR and
// STREAM pair with themselves, and an unknown type fails QZCHECK, after which -1 is returned.
int SocketServerBase::GetPeerSocketType(int type) {
    switch (type) {
        case ZMQ_PAIR: return ZMQ_PAIR;
        case ZMQ_PUB: return ZMQ_SUB;
        case ZMQ_SUB: return ZMQ_PUB;
        case ZMQ_REQ: return ZMQ_REP;
        case ZMQ_REP: return ZMQ_REQ;
        case ZMQ_DEALER: return ZMQ_ROUTER;
        case ZMQ_ROUTER: return ZMQ_DEALER;
        case ZMQ_PULL: return ZMQ_PUSH;
        case ZMQ_PUSH: return ZMQ_PULL;
        case ZMQ_XPUB: return ZMQ_XSUB;
        case ZMQ_XSUB: return ZMQ_XPUB;
        case ZMQ_STREAM: return ZMQ_STREAM;
        default: break;
    }
    QZCHECK(false) << "no peer for the socket type " << type;
    return -1;
}
