// The data of a shared-buffer channel: which block was written, the layout of the data, the
// generation reached and the byte range. The bytes themselves stay in shared memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ISharedMemoryData.h"
#include "bufferdescriptors.pb.h"
#include "channels.pb.h"

class SharedBufferDataChannelData : public ISharedMemoryData {
public:
    SharedBufferDataChannelData() = default;
    explicit SharedBufferDataChannelData(const qz::ch::SharedBufferChannelDataUpdatedEvent& event);
    SharedBufferDataChannelData(const std::string& blockName, const qz::bd::BufferDescriptor& descriptor,
                                uint64_t generation, uint64_t offset, uint64_t size);

    // An event with all five fields set.
    std::unique_ptr<google::protobuf::MessageLite> ToMessage() const override;
    std::string GetTypeName() const override;

    const std::string& GetBlockName() const { return blockName; }
    const qz::bd::BufferDescriptor& GetBufferDescriptor() const { return bufferDescriptor; }
    uint64_t GetGeneration() const { return generation; }
    uint64_t GetOffset() const { return offset; }
    uint64_t GetSize() const { return size; }

private:
    std::string blockName;
    qz::bd::BufferDescriptor bufferDescriptor;
    uint64_t generation = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};
