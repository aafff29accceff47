// The display name of each channel type, keyed by its event message. The display name is what a
// channel descriptor's ChannelType holds, what the factory's registrar is keyed by and what
// IData::GetTypeName returns; the event's full type name is what travels on the wire.
#pragma once

#include "channels.pb.h"

template <class E>
struct ChannelTypeName;

#define TESSARY_CHANNEL_TYPE_NAME(Event, displayName)              \
    template <>                                                    \
    struct ChannelTypeName<qz::ch::Event> {                        \
        static constexpr const char* value = displayName;          \
    };

TESSARY_CHANNEL_TYPE_NAME(IntegerChannelDataEvent, "Integer")
TESSARY_CHANNEL_TYPE_NAME(TimestampChannelDataEvent, "Timestamp")
TESSARY_CHANNEL_TYPE_NAME(Vec3ChannelDataEvent, "Vec3")
TESSARY_CHANNEL_TYPE_NAME(QuatChannelDataEvent, "Quat")
TESSARY_CHANNEL_TYPE_NAME(TransformChannelDataEvent, "Transform")
TESSARY_CHANNEL_TYPE_NAME(IndexedTransformChannelDataEvent, "Indexed Transform")
TESSARY_CHANNEL_TYPE_NAME(AudioBufferChannelDataEvent, "Audio Buffer Data")
TESSARY_CHANNEL_TYPE_NAME(AudioOutputStatusChannelDataEvent, "Audio Output Status")
TESSARY_CHANNEL_TYPE_NAME(SharedBufferChannelDataUpdatedEvent, "Shared Buffer Data")
TESSARY_CHANNEL_TYPE_NAME(HeadTrackingStateDataEvent, "Head Tracking State")
TESSARY_CHANNEL_TYPE_NAME(GraphicsContractChannelDataEvent, "Graphics Contract")
TESSARY_CHANNEL_TYPE_NAME(EyeTrackingStateDataEvent, "Eye Tracking State")
TESSARY_CHANNEL_TYPE_NAME(HandTrackingKeypointDataEvent, "Hand Tracking Keypoint Data")
TESSARY_CHANNEL_TYPE_NAME(HandTrackingDataEvent, "Hand Tracking Data")
TESSARY_CHANNEL_TYPE_NAME(InputControllerDataEvent, "Input Controller")
TESSARY_CHANNEL_TYPE_NAME(LifecycleDataEvent, "Lifecycle Event")
TESSARY_CHANNEL_TYPE_NAME(FeatureChannelDataEvent, "Feature")
TESSARY_CHANNEL_TYPE_NAME(ImageTargetResultDataEvent, "Image Target Result")
TESSARY_CHANNEL_TYPE_NAME(RaycastResultsDataEvent, "Raycast Results")
TESSARY_CHANNEL_TYPE_NAME(MeshDataEvent, "Mesh")
TESSARY_CHANNEL_TYPE_NAME(MeshInfoDataEvent, "Mesh Info")
TESSARY_CHANNEL_TYPE_NAME(PlaneDataEvent, "Planes")
TESSARY_CHANNEL_TYPE_NAME(PcfDataEvent, "Pcf")
TESSARY_CHANNEL_TYPE_NAME(ControllerSystemStateDataEvent, "Controller System State")
TESSARY_CHANNEL_TYPE_NAME(KeyboardDataEvent, "Keyboard Data")

#undef TESSARY_CHANNEL_TYPE_NAME
