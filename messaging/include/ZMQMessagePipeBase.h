// The ZeroMQ half of every pipe: the socket, the lock that serialises calls on it, and the
// poll/receive/send steps the three pipe classes share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

class ZMQMessagePipeBase {
public:
    // The pipe owns the socket; linger 0, so closing never waits for unsent messages.
    explicit ZMQMessagePipeBase(zmq::socket_t socket);
    virtual ~ZMQMessagePipeBase();

    ZMQMessagePipeBase(const ZMQMessagePipeBase&) = delete;
    ZMQMessagePipeBase& operator=(const ZMQMessagePipeBase&) = delete;

    // The raw ZeroMQ socket, for callers that build their own zmq_poll set over several pipes
    // (then receive with time-out 0 from the ready ones). A request/reply client replaces its
    // socket after a lost reply, so take the handle afresh for each poll.
    void* GetSocketHandle() { return socket.handle(); }

    // The endpoint the socket was bound to. Closing unbinds it first: an in-process name is then
    // free again at once, where a plain close frees it only later, in ZeroMQ's own thread.
    void RememberBinding(const std::string& endpoint) { boundEndpoint = endpoint; }

protected:
    // Outcome of a multi-frame receive.
    enum class RecvResult {
        Ok,
        NothingWaiting,  // EAGAIN on the first frame: don't-wait, or the socket's own time-out
        Consumed,        // a malformed message was read and dropped
        Failed,          // any other ZeroMQ error
    };

    // Readies a send (ZMQ_POLLOUT): for time-out 0 sets the don't-wait flag, for no limit does
    // nothing, else polls for at most the time-out. False when the socket did not become ready
    // (the flag set on a time-out) or the poll failed.
    bool PollFor(short events, int& flags, int64_t timeoutMs, bool* timedOut);
    // Receives one message of exactly `count` frames: with time-out 0 only what is waiting (the
    // flag set when nothing is), without limit as long as the socket's own receive time-out
    // allows, else waiting at most the time-out for the first frame (the flag set when it ran
    // out). The wait is the socket's own, as cheap as a bare blocking receive.
    // With `leaveRest`, frames after the first `count` stay in the socket for the caller to read.
    RecvResult ReceiveMessage(int64_t timeoutMs, zmq::message_t* frames, size_t count, bool* timedOut,
                              bool leaveRest = false);
    // Receives exactly `count` frames of one message, the first one with `flags`; a `waitMs` other
    // than kSocketReceiveTimeout bounds the wait for the first frame instead of the socket's own
    // receive time-out.
    static constexpr int kSocketReceiveTimeout = -2;
    RecvResult RecvMessages(int flags, zmq::message_t* frames, size_t count, int waitMs = kSocketReceiveTimeout,
                            bool leaveRest = false);
    // Receives every frame of one message, waiting for the first as ReceiveMessage does. At most
    // `maxFrames` are kept: a message with more is read whole and dropped (Consumed).
    RecvResult ReceiveWholeMessage(int64_t timeoutMs, std::vector<zmq::message_t>& frames, size_t maxFrames,
                                   bool* timedOut);
    // Sends `count` frames as one message; the don't-wait flag applies to the first frame only.
    // Returns 0 or the ZeroMQ error number (EAGAIN unlogged).
    int SendMessages(int flags, zmq::message_t* frames, size_t count);

    // Closes the socket and takes `replacement` in its place (under the pipe's lock).
    void ReplaceSocket(zmq::socket_t replacement);

    std::mutex pipeLock;
    zmq::socket_t socket;
    std::string boundEndpoint;
    // The receive time-out set on the socket when it was made (-1: none).
    int socketReceiveTimeoutMs = -1;
    const std::thread::id creatorThread;
};
