/*
 * Maps sparse device type names to SparseDeviceType values and back through one name table whose
 * index is the enum value, so the table's order must match the enum. Name matching is
 * case-sensitive, an unknown name gives Generic, and an out-of-range value gives the first name.
 */
#include "SparseDeviceType.h"

namespace {

const char* const kTypeNames[kSparseDeviceTypeCount] = {
    "Generic",     "Shim",           "ScenariaServer", "Audio",
    "EyeTracking", "Gestures",       "GraphicsView",   "HandTracking",
    "Headpose",    "Meshing",        "Peripheral",     "Planes",
    "Playback",    "Raycast",        "Recorder",       "Input",
    "LifecycleManager", "Identity",  "ImageTracking",  "PersistentCoordFrame",
    "ScenariaPeripheral",
};

}  // namespace

SparseDeviceType GetSparseDeviceType(const std::string& name) {
    for (int32_t i = 0; i < kSparseDeviceTypeCount; ++i) {
        if (name == kTypeNames[i]) {
            return static_cast<SparseDeviceType>(i);
        }
    }
    return SparseDeviceType::Generic;
}

const char* GetSparseDeviceTypeName(SparseDeviceType type) {
    int32_t value = static_cast<int32_t>(type);
    if (value < 0 || value >= kSparseDeviceTypeCount) {
        return kTypeNames[0];
    }
    return kTypeNames[value];
}
