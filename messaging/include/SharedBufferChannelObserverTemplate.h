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

    // Locks the channel's block for reading, waiting at most `timeoutMs` for the update's
    // generation, and returns the first byte of the range the update announced; null when the
    // update does not fit the block or the lock was not had. The update's block name and range are
    // checked against the block first: an update is outside data and may name anything. The
    // caller reads in place and then calls GetAccessor().Unlock().
    const void* LockUpdate(const D& update, int64_t timeoutMs) {
        if (update.GetBlockName() != accessor.GetName()) {
            QZLOG_ERROR("Shared-buffer update names block '%s', not the channel's '%s'",
                        update.GetBlockName().c_str(), accessor.GetName().c_str());
            return nullptr;
        }
        if (!accessor.Exists()) {
            QZLOG_ERROR("Shared-buffer block '%s' does not exist", accessor.GetName().c_str());
            return nullptr;
        }
        // A block that changed size since it was opened is opened anew once.
        if (!InBlock(update) && !(accessor.Reset() && InBlock(update))) {
            QZLOG_ERROR("Shared-buffer update of '%s' names range %llu + %llu outside the block's %llu bytes",
                        accessor.GetName().c_str(), static_cast<unsigned long long>(update.GetOffset()),
                        static_cast<unsigned long long>(update.GetSize()),
                        static_cast<unsigned long long>(accessor.GetSize()));
            return nullptr;
        }
        uint64_t seen = 0;
        const auto* bytes = static_cast<const uint8_t*>(
            accessor.Lock(SharedMemory::Access::Read, update.GetGeneration(), &seen, timeoutMs));
        return bytes != nullptr ? bytes + update.GetOffset() : nullptr;
    }

    // As LockUpdate, but copies the range into `destination` (at least `capacity` bytes) and
    // unlocks.
    bool ReadUpdate(const D& update, void* destination, uint64_t capacity, int64_t timeoutMs) {
        if (update.GetSize() > capacity) {
            QZLOG_ERROR("Shared-buffer update of '%s' holds %llu bytes, more than the %llu given",
                        update.GetBlockName().c_str(), static_cast<unsigned long long>(update.GetSize()),
                        static_cast<unsigned long long>(capacity));
            return false;
        }
        const void* bytes = LockUpdate(update, timeoutMs);
        if (bytes == nullptr) {
            return false;
        }
        std::memcpy(destination, bytes, update.GetSize());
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
