// Packet frames that a sync's writer fills and hands to ZeroMQ without a further copy, and gets
// back for the next packet once ZeroMQ is done with them.
//
// A chunk of a block is copied once into its frame either way; what the pool saves is a fresh
// allocation of chunk size for every packet, whose pages the system has to map in again on
// first touch (and zero) before the copy can proceed. ZeroMQ returns a frame from its I/O thread
// when the frame is on the wire or dropped, so the pool is locked. The sync's ZeroMQ context must
// be closed before the pool goes: that returns every frame still queued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <zmq.hpp>

class SharedMemorySyncFramePool {
public:
    // Frames given back beyond `keptBytes` in all are freed rather than kept.
    explicit SharedMemorySyncFramePool(size_t keptBytes);
    SharedMemorySyncFramePool(const SharedMemorySyncFramePool&) = delete;
    SharedMemorySyncFramePool& operator=(const SharedMemorySyncFramePool&) = delete;

    struct Frame {
        SharedMemorySyncFramePool* pool = nullptr;
        std::vector<uint8_t> bytes;
        uint8_t* Data() { return bytes.data(); }
    };

    // A frame of at least `capacity` bytes to fill.
    std::unique_ptr<Frame> Take(size_t capacity);
    // A message of the first `size` bytes of the frame (at most its capacity); the frame comes
    // back to this pool when ZeroMQ lets go of the message.
    zmq::message_t Wrap(std::unique_ptr<Frame> frame, size_t size);
    // Frees the frames kept for reuse (those still out come back as usual).
    void Trim();
    // Bytes kept for reuse.
    size_t KeptBytes();

private:
    static void GiveBack(void* data, void* hint);

    const size_t keptLimit;
    std::mutex mutex;
    std::vector<std::unique_ptr<Frame>> kept;
    size_t keptBytes = 0;
};
