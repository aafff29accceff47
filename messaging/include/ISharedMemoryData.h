// Channel data whose bytes live in a shared-memory block rather than in the event: it may point
// at the accessor through which the block is reached, and may own a private copy of bytes.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "IData.h"

class SharedMemoryAccessor;

class ISharedMemoryData : public IData {
public:
    ISharedMemoryData() = default;
    // `accessor` is not owned.
    explicit ISharedMemoryData(SharedMemoryAccessor* accessor) : accessor(accessor) {}
    ~ISharedMemoryData() override = default;

    // The accessor's block name; empty without an accessor.
    std::string GetSharedMemoryName() const;

protected:
    struct FreeBuffer {
        void operator()(void* bytes) const { std::free(bytes); }
    };

    SharedMemoryAccessor* accessor = nullptr;
    // Bytes allocated with malloc, owned by the data; none by default.
    std::unique_ptr<void, FreeBuffer> buffer;
};
