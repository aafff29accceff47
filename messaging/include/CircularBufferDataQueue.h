// An observer's queue of received data: a bounded ring under its own mutex, so one thread may
// push while another pops or drains. When full, the newest data replaces the oldest.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "CircularBuffer.h"
#include "IData.h"

class CircularBufferDataQueue {
public:
    static constexpr uint64_t kDefaultCapacity = 20;

    CircularBufferDataQueue();

    void PushNewData(std::shared_ptr<IData> data);
    // Moves every queued item, oldest first, onto the end of `list`; true when anything was queued.
    bool GetAllData(std::list<std::shared_ptr<IData>>& list);
    // Empty pointers when the queue is empty.
    std::shared_ptr<IData> PopNewestData();
    std::shared_ptr<IData> PopOldestData();
    void Clear();
    // False when the new capacity is 0 or cannot be allocated; the queue then stays as it was.
    bool Resize(uint64_t capacity);

    uint64_t GetCount() const;
    uint64_t GetCapacity() const;

private:
    void PushNewDataImplementation(std::shared_ptr<IData> data);

    mutable std::mutex mutex;
    CircularBuffer<std::shared_ptr<IData>> buffer;
};
