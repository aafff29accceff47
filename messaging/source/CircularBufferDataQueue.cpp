/*
 * Thread-safe wrapper around a circular buffer of data pointers: each public method takes the one
 * mutex and forwards to the buffer, which starts at kDefaultCapacity.
 */
#include "CircularBufferDataQueue.h"

#include "Log.h"

CircularBufferDataQueue::CircularBufferDataQueue() : buffer(kDefaultCapacity) {}

void CircularBufferDataQueue::PushNewData(std::shared_ptr<IData> data) {
    std::lock_guard<std::mutex> lock(mutex);
    PushNewDataImplementation(std::move(data));
}

// Expects the mutex to be held already; a full buffer is only logged here, and Push is left to
// deal with it.
void CircularBufferDataQueue::PushNewDataImplementation(std::shared_ptr<IData> data) {
    if (buffer.GetCount() == buffer.GetCapacity()) {
        QZLOG_VERBOSE("Observer buffer full - older data will be discarded.");
    }
    buffer.Push(data);
}

// Drains the buffer oldest first onto the end of list, keeping what list already held, and returns
// whether anything was there.
bool CircularBufferDataQueue::GetAllData(std::list<std::shared_ptr<IData>>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    bool any = buffer.GetCount() > 0;
    std::shared_ptr<IData> item;
    while (buffer.PopOldest(item)) {
        list.push_back(std::move(item));
    }
    return any;
}

// The newest and oldest pops take from opposite ends, one item per call, under the lock.
std::shared_ptr<IData> CircularBufferDataQueue::PopNewestData() {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<IData> item;
    buffer.PopNewest(item);
    return item;
}

std::shared_ptr<IData> CircularBufferDataQueue::PopOldestData() {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<IData> item;
    buffer.PopOldest(item);
    return item;
}

void CircularBufferDataQueue::Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    buffer.Clear();
}

bool CircularBufferDataQueue::Resize(uint64_t capacity) {
    std::lock_guard<std::mutex> lock(mutex);
    return buffer.Resize(capacity);
}

uint64_t CircularBufferDataQueue::GetCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return buffer.GetCount();
}

uint64_t CircularBufferDataQueue::GetCapacity() const {
    std::lock_guard<std::mutex> lock(mutex);
    return buffer.GetCapacity();
}
