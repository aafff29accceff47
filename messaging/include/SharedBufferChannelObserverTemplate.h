// The observer of a shared-buffer channel: the updates it queues name a range of the channel's
// shared-memory block, which it reads through its own accessor.
#pragma once

#include <cstdint>
#include <cstring>

#include "ChannelObserverTemplate.h"
#include "Log.h"
#include "SharedBufferDataChannelData.h"
#include "SharedMemoryAccessor.h"

template <class E, class D>
class SharedBufferChannelObserverTemplate : public ChannelObserverTemplate<E, D> {
public:
    SharedBufferChannelObserverTemplate(AMessageContext* context, AMessagePipeEventListener* listener,
                                        ChannelDescriptor* descriptor)
        : ChannelObserverTemplate<E, D>(context, listener, descriptor),
          accessor(SharedMemoryAccessor::GetChannelPipe(descriptor != nullptr ? descriptor->ChannelName : ""),
                   descriptor != nullptr ? descriptor->ChannelName : "",
                   descriptor != nullptr && descriptor->Resizable) {}

    SharedMemoryAccessor& GetAccessor() { return accessor; }

    // Copies the range an update announced into `destination` (at least `capacity` bytes),
    // waiting at most `timeoutMs` for the update's generation. The update's block name and range
    // are checked against the block first: an update is outside data and may name anything.
    bool ReadUpdate(const D& update, void* destination, uint64_t capacity, int64_t timeoutMs) {
        if (update.GetBlockName() != accessor.GetName()) {
            QZLOG_ERROR("Shared-buffer update names block '%s', not the channel's '%s'",
                        update.GetBlockName().c_str(), accessor.GetName().c_str());
            return false;
        }
        if (!accessor.Exists()) {
            QZLOG_ERROR("Shared-buffer block '%s' does not exist", accessor.GetName().c_str());
            return false;
        }
        // A block that changed size since it was opened is opened anew once.
        if (!InBlock(update) && !(accessor.Reset() && InBlock(update))) {
            QZLOG_ERROR("Shared-buffer update of '%s' names range %llu + %llu outside the block's %llu bytes",
                        accessor.GetName().c_str(), static_cast<unsigned long long>(update.GetOffset()),
                        static_cast<unsigned long long>(update.GetSize()),
                        static_cast<unsigned long long>(accessor.GetSize()));
            return false;
        }
        if (update.GetSize() > capacity) {
            QZLOG_ERROR("Shared-buffer update of '%s' holds %llu bytes, more than the %llu given",
                        accessor.GetName().c_str(), static_cast<unsigned long long>(update.GetSize()),
                        static_cast<unsigned long long>(capacity));
            return false;
        }
        uint64_t seen = 0;
        const auto* bytes = static_cast<const uint8_t*>(
            accessor.Lock(SharedMemory::Access::Read, update.GetGeneration(), &seen, timeoutMs));
        if (bytes == nullptr) {
            return false;
        }
        std::memcpy(destination, bytes + update.GetOffset(), update.GetSize());
        accessor.Unlock();
        return true;
    }

private:
    bool InBlock(const D& update) const {
        uint64_t size = accessor.GetSize();
        return update.GetOffset() <= size && update.GetSize() <= size - update.GetOffset();
    }

    SharedMemoryAccessor accessor;
};
