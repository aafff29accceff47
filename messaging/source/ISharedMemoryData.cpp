/*
 * Gives the accessor's shared-memory name, or an empty string when there is no accessor.
 */
#include "ISharedMemoryData.h"

#include "SharedMemoryAccessor.h"

std::string ISharedMemoryData::GetSharedMemoryName() const {
    return accessor != nullptr ? accessor->GetName() : std::string();
}
