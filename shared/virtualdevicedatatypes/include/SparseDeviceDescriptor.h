// The description of one sparse device. Two descriptors name the same device when name and both
// owner ids agree; type and label do not take part.
#pragma once

#include <cstdint>
#include <string>

#include "SparseDeviceType.h"

struct SparseDeviceDescriptor {
    std::string name = "unknown device";
    SparseDeviceType type = SparseDeviceType::Generic;
    std::string label;
    // Owning device application and SDK application; 0 for none.
    uint32_t deviceApplicationId = 0;
    uint32_t sdkApplicationId = 0;

    bool operator==(const SparseDeviceDescriptor& other) const {
        return name == other.name && deviceApplicationId == other.deviceApplicationId &&
               sdkApplicationId == other.sdkApplicationId;
    }
    bool operator!=(const SparseDeviceDescriptor& other) const { return !(*this == other); }
};
