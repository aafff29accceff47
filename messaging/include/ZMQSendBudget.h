// A bound, in bytes, on what a socket holds for its peers. ZeroMQ bounds its queues by a count of
// messages only, so a peer that stops reading would let a sender of large messages hold that count
// times their size. Each large message given to ZeroMQ carries its bytes out of the budget and
// hands them back when ZeroMQ releases it (sent to every peer, or dropped); a message that would
// exceed the budget is not sent.
//
// Taking is done by the sender's thread; the release may come from ZeroMQ's own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <zmq.hpp>

class ZMQSendBudget {
public:
    // Messages under this size are not counted: ZeroMQ's count of messages bounds them well enough.
    static constexpr size_t kCountedMinimumBytes = 1024;

    explicit ZMQSendBudget(size_t maxBytes);

    // Makes `payload` a message whose release returns its bytes to the budget, sharing its data.
    // False, with `payload` untouched, when its bytes do not fit in what is left. `alongside`
    // counts the bytes of other frames sent with it (an envelope), released with it.
    bool Take(zmq::message_t& payload, size_t alongside = 0);

    size_t GetBytesInFlight() const { return counter->inFlight.load(); }
    size_t GetMaxBytes() const { return maxBytes; }

private:
    struct Counter {
        std::atomic<size_t> inFlight{0};
    };
    struct Holder;
    static void Release(void* data, void* hint);

    const size_t maxBytes;
    // Shared with the messages still held by ZeroMQ, which may outlive the budget's owner.
    std::shared_ptr<Counter> counter;
};
