// The kinds of sparse device. Their names travel on the wire as text, so they are exact and
// case-sensitive.
#pragma once

#include <cstdint>
#include <string>

enum class SparseDeviceType : int32_t {
    Generic = 0,
    Shim = 1,
    ScenariaServer = 2,
    Audio = 3,
    EyeTracking = 4,
    Gestures = 5,
    GraphicsView = 6,
    HandTracking = 7,
    Headpose = 8,
    Meshing = 9,
    Peripheral = 10,
    Planes = 11,
    Playback = 12,
    Raycast = 13,
    Recorder = 14,
    Input = 15,
    LifecycleManager = 16,
    Identity = 17,
    ImageTracking = 18,
    PersistentCoordFrame = 19,
    ScenariaPeripheral = 20,
};

constexpr int32_t kSparseDeviceTypeCount = 21;

// The type whose name is exactly `name`; Generic for any other text.
SparseDeviceType GetSparseDeviceType(const std::string& name);

// The name of the type; "Generic" for a value outside the table.
const char* GetSparseDeviceTypeName(SparseDeviceType type);
