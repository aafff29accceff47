/*
 * Hands out byte frames for a writer to fill, reusing kept ones where possible, wraps each in a
 * ZeroMQ message that owns it, and takes it back when ZeroMQ frees that message. GiveBack may run
 * on ZeroMQ's I/O thread while Take, Trim or KeptBytes run elsewhere, so `kept` and `keptBytes`
 * are touched only under the mutex.
 */
#include "SharedMemorySyncFramePool.h"

SharedMemorySyncFramePool::SharedMemorySyncFramePool(size_t keptBytes) : keptLimit(keptBytes) {}

std::unique_ptr<SharedMemorySyncFramePool::Frame> SharedMemorySyncFramePool::Take(size_t capacity) {
    std::unique_ptr<Frame> frame;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The newest frame first: its pages are the likeliest to be in the cache.
        for (size_t i = kept.size(); i-- > 0;) {
            if (kept[i]->bytes.size() >= capacity) {
                frame = std::move(kept[i]);
                kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
                keptBytes -= frame->bytes.size();
                break;
            }
        }
    }
    if (!frame) {
        frame = std::make_unique<Frame>();
        // GiveBack finds the pool only through this pointer.
        frame->pool = this;
        frame->bytes.resize(capacity);
    }
    return frame;
}

zmq::message_t SharedMemorySyncFramePool::Wrap(std::unique_ptr<Frame> frame, size_t size) {
    uint8_t* data = frame->Data();
    // From here the message owns the frame; GiveBack takes it over again.
    Frame* owned = frame.release();
    try {
        return zmq::message_t(data, size, &SharedMemorySyncFramePool::GiveBack, owned);
    } catch (...) {
        // ZeroMQ never took the frame, so it is freed here, not kept.
        std::unique_ptr<Frame> reclaimed(owned);
        throw;
    }
}

void SharedMemorySyncFramePool::GiveBack(void*, void* hint) {
    std::unique_ptr<Frame> frame(static_cast<Frame*>(hint));
    SharedMemorySyncFramePool& pool = *frame->pool;
    std::lock_guard<std::mutex> lock(pool.mutex);
    // With a 4 MiB limit and 3.5 MiB kept, a 1 MiB frame is freed as `frame` leaves scope.
    if (pool.keptBytes + frame->bytes.size() <= pool.keptLimit) {
        pool.keptBytes += frame->bytes.size();
        pool.kept.push_back(std::move(frame));
    }
}

void SharedMemorySyncFramePool::Trim() {
    // Declared before the lock, so the frames are freed after it is released.
    std::vector<std::unique_ptr<Frame>> freed;
    std::lock_guard<std::mutex> lock(mutex);
    freed.swap(kept);
    keptBytes = 0;
}

size_t SharedMemorySyncFramePool::KeptBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return keptBytes;
}
