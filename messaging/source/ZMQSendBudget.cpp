#include "ZMQSendBudget.h"

#include <utility>

struct ZMQSendBudget::Holder {
    zmq::message_t original;
    size_t size;
    std::shared_ptr<Counter> counter;
};

ZMQSendBudget::ZMQSendBudget(size_t maxBytes) : maxBytes(maxBytes), counter(std::make_shared<Counter>()) {}

bool ZMQSendBudget::Take(zmq::message_t& payload, size_t alongside) {
    const size_t size = payload.size() + alongside;
    if (size < kCountedMinimumBytes) {
        return true;
    }
    size_t inFlight = counter->inFlight.load();
    do {
        if (inFlight + size > maxBytes) {
            return false;
        }
    } while (!counter->inFlight.compare_exchange_weak(inFlight, inFlight + size));
    // The holder stays where it is until released, and with it the data (inline in a small
    // message, on the heap in a large one).
    auto holder = std::make_unique<Holder>(Holder{std::move(payload), size, counter});
    void* data = holder->original.data();
    zmq::message_t counted(data, holder->original.size(), &ZMQSendBudget::Release, holder.get());
    holder.release();
    payload = std::move(counted);
    return true;
}

void ZMQSendBudget::Release(void* /*data*/, void* hint) {
    std::unique_ptr<Holder> holder(static_cast<Holder*>(hint));
    holder->counter->inFlight.fetch_sub(holder->size);
}
