// The producer of a shared-buffer channel: the bytes go into the shared-memory block named after
// the channel, and the channel carries only an event that names the block, the layout of the
// data, the generation reached and the range written.
//
// A client creates (or adopts) the block through GetAccessor(), locks it for writing, writes,
// and unlocks with this producer: the unlock publishes the update.
#pragma once

#include <cstdint>
#include <memory>

#include "ChannelProducerTemplate.h"
#include "Log.h"
#include "SharedBufferDataChannelData.h"
#include "SharedMemoryAccessor.h"
#include "portablesharedmemoryconfiguration.pb.h"

template <class E, class D>
class SharedBufferChannelProducerTemplate : public ChannelProducerTemplate<E, D> {
public:
    SharedBufferChannelProducerTemplate(AMessageContext* context, ChannelDescriptor* descriptor)
        : ChannelProducerTemplate<E, D>(context, descriptor),
          accessor(SharedMemoryAccessor::GetChannelPipe(descriptor != nullptr ? descriptor->ChannelName : ""),
                   descriptor != nullptr ? descriptor->ChannelName : "",
                   descriptor != nullptr && descriptor->Resizable) {}

    SharedMemoryAccessor& GetAccessor() { return accessor; }
    // Left to the client: filled and handed to the accessor when the block is to be portable.
    qz::tsy::PortableSharedMemoryConfiguration& GetPortableConfiguration() { return portableConfiguration; }

    // Publishes that [offset, offset + size) of the block was written and reached `generation`.
    // Refused while the producer has no block (an update must name one that readers can open) and
    // for a descriptor that could not go on the wire.
    bool SetDataFromSharedMemory(const qz::bd::BufferDescriptor& descriptor, uint64_t generation, uint64_t offset,
                                 uint64_t size) {
        if (!accessor.IsOpened()) {
            QZLOG_ERROR("Shared-buffer channel '%s' has no shared memory block; not publishing",
                        accessor.GetName().c_str());
            return false;
        }
        if (!descriptor.IsInitialized()) {
            QZLOG_ERROR("Shared-buffer channel '%s' was given an incomplete buffer descriptor (its value is "
                        "required); not publishing",
                        accessor.GetName().c_str());
            return false;
        }
        return this->SetData(std::make_shared<D>(accessor.GetName(), descriptor, generation, offset, size));
    }

private:
    SharedMemoryAccessor accessor;
    qz::tsy::PortableSharedMemoryConfiguration portableConfiguration;
};
