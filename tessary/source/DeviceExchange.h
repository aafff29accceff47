// Requests the server forwards to sparse devices, asked of many devices at once: every request is
// sent before any answer is awaited, and the answers are gathered as they come, so that devices
// that never answer cost one time-out in all instead of one each.
//
// The main loop is held while an exchange waits, so the wait does the loop's most urgent work
// itself: it keeps publishing the server's heartbeat and hello (other servers and clients must
// not take a busy server for a dead one) until the server is shutting down, and a stop request
// ends the wait at once.
//
// A request may be chained to the answer of an earlier one (a command sent to the devices whose
// status said so); it shares the exchange's one deadline. Requests to one device pipe go one
// after the other, as its request/reply socket wants.
//
// Used on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include <google/protobuf/message_lite.h>

class AMessagePipeRequestReply;
class ProxySparseDevice;
class TSYComms;

class DeviceExchange {
public:
    using MessageLite = google::protobuf::MessageLite;

    enum class Outcome {
        kPending,      // not ended yet
        kReplied,      // the reply came and decoded
        kDeviceError,  // the device answered with the request's own error message
        kFailed,       // no usable pipe, no answer in time, a generic error, a stop, or an answer of another type
    };

    // `comms` keeps the server's heartbeat and hello going while the exchange waits (null: nothing
    // does, for callers outside a running server).
    DeviceExchange(TSYComms* comms, int64_t timeoutMs);
    DeviceExchange(const DeviceExchange&) = delete;
    DeviceExchange& operator=(const DeviceExchange&) = delete;

    // Queues a request for the device. The reply lands in `reply`; with `error` the device may
    // also answer with that message instead. The messages are the caller's and must outlive Run.
    // `then` runs once the request ended, whatever the outcome; it may Add further requests. The
    // index of the request.
    size_t Add(ProxySparseDevice* device, const MessageLite& request, MessageLite& reply, MessageLite* error = nullptr,
               std::function<void()> then = nullptr);

    // Sends what is queued and gathers the answers until every request ended, `settled` (asked
    // after each answer) says the caller knows enough, the time-out since Run began has passed,
    // or a stop was requested. Whatever has not ended by then has failed.
    void Run(const std::function<bool()>& settled = nullptr);

    Outcome GetOutcome(size_t index) const { return requests[index].outcome; }
    bool IsReplied(size_t index) const { return GetOutcome(index) == Outcome::kReplied; }
    bool IsDeviceError(size_t index) const { return GetOutcome(index) == Outcome::kDeviceError; }
    bool IsEnded(size_t index) const { return GetOutcome(index) != Outcome::kPending; }
    // Whether a stop request ended the wait.
    bool WasInterrupted() const { return interrupted; }
    // Whether the time-out ended the wait while requests were still unanswered.
    bool RanOutOfTime() const { return ranOutOfTime; }

    // One request to one device, answered or not within the time-out, with the same care for the
    // heartbeat and a stop.
    static Outcome ExchangeOne(TSYComms* comms, ProxySparseDevice* device, const MessageLite& request,
                               MessageLite& reply, MessageLite* error, int64_t timeoutMs);

private:
    struct Request {
        ProxySparseDevice* device;
        const MessageLite* request;
        MessageLite* reply;
        MessageLite* error;
        std::function<void()> then;
        AMessagePipeRequestReply* pipe = nullptr;
        bool sent = false;
        Outcome outcome = Outcome::kPending;
    };

    // Sends every queued request whose pipe is free; true when one is still waiting to be sent.
    bool SendQueued();
    // Reads the answer waiting on the pipe of the request with this index.
    void Receive(size_t index);
    void End(size_t index, Outcome outcome);
    bool IsPipeBusy(const AMessagePipeRequestReply* pipe) const;
    bool AllEnded() const;
    // Publishes the heartbeat and the hello when they are due.
    void KeepServerAlive();

    TSYComms* comms;
    int64_t timeoutMs;
    // A deque keeps references to its requests valid while `then` adds more.
    std::deque<Request> requests;
    bool interrupted = false;
    bool ranOutOfTime = false;
};
