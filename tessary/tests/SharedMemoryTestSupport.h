// What the shared-memory tests do with a block through the client accessor, as a client program
// does it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "SharedMemoryAccessor.h"

namespace testclient {

// Writes `byte` over the whole block and unlocks: the generation reached, 0 when the lock failed.
inline uint64_t FillBlock(SharedMemoryAccessor& accessor, char byte) {
    void* bytes = accessor.Lock(SharedMemory::Access::ReadWrite, 1000);
    EXPECT_NE(bytes, nullptr);
    if (bytes == nullptr) {
        return 0;
    }
    std::memset(bytes, byte, accessor.GetSize());
    uint64_t next = accessor.NextGeneration();
    EXPECT_TRUE(accessor.Unlock(nullptr, qz::bd::BufferDescriptor(), 0, SharedMemoryAccessor::kToEnd));
    return next;
}

}  // namespace testclient
