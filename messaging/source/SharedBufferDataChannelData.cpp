/*
 * Holds one update of a shared-buffer channel: the block name, buffer descriptor, generation and
 * updated byte range. It is built either from a received SharedBufferChannelDataUpdatedEvent or
 * from those parts, and is turned back into that event for sending.
 */
#include "SharedBufferDataChannelData.h"

#include "ChannelTypeName.h"

SharedBufferDataChannelData::SharedBufferDataChannelData(
    const qz::ch::SharedBufferChannelDataUpdatedEvent& event)
    : blockName(event.name()),
      generation(event.generation()),
      offset(event.updated_offset()),
      size(event.updated_size()) {
    bufferDescriptor.CopyFrom(event.buffer_descriptor());
}

SharedBufferDataChannelData::SharedBufferDataChannelData(const std::string& blockName,
                                                         const qz::bd::BufferDescriptor& descriptor,
                                                         uint64_t generation, uint64_t offset,
                                                         uint64_t size)
    : blockName(blockName), generation(generation), offset(offset), size(size) {
    bufferDescriptor.CopyFrom(descriptor);
}

// Writes each field into a new event of the same type, so building from an event and then calling
// ToMessage gives the same fields back. The caller owns the returned message.
std::unique_ptr<google::protobuf::MessageLite> SharedBufferDataChannelData::ToMessage() const {
    auto event = std::make_unique<qz::ch::SharedBufferChannelDataUpdatedEvent>();
    event->set_name(blockName);
    event->mutable_buffer_descriptor()->CopyFrom(bufferDescriptor);
    event->set_generation(generation);
    event->set_updated_offset(offset);
    event->set_updated_size(size);
    return event;
}

// The name comes from the trait for the event type, the same type ToMessage produces.
std::string SharedBufferDataChannelData::GetTypeName() const {
    return ChannelTypeName<qz::ch::SharedBufferChannelDataUpdatedEvent>::value;
}
