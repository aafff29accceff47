// Identity of the device-interface schemas on the wire: full type names of every message and
// the valid values of every enum.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio.pb.h"
#include "bufferdescriptors.pb.h"
#include "eyetracking.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "headtracking.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "math.pb.h"
#include "meshing2.pb.h"
#include "persistentcoordframe.pb.h"
#include "qzkeycodes.pb.h"
#include "qzsdktypes.pb.h"
#include "raycast.pb.h"
#include "resourcesharingservice.pb.h"

namespace {

using google::protobuf::MessageLite;

// Holds a reference rather than a message: default_instance() returns the generated type's shared
// static instance, which lives for the whole program, so the vector of rows never dangles and no
// message has to be built.
struct NameCase {
    // Only GetTypeName is read through this reference; the row never changes the instance.
    const MessageLite& message;
    // Name as GetTypeName reports it: the dotted package followed by the message. A nested type
    // spelled QZAudioInitializeContext_Reply in C++ is reported as QZAudioInitializeContext.Reply,
    // with a dot.
    const char* typeName;
};

// Spells each generated class once, as a type, so a row naming a class that does not exist fails
// to compile. The quoted string is still typed by hand, and that string is what the test compares.
#define NAME_CASE(type, name) \
    NameCase { type::default_instance(), name }

// Each message's GetTypeName must equal its expected string exactly, so a renamed package, a
// renamed message, or a message moved into or out of another message shows up here as a mismatch.
TEST(DeviceSchemaNames, EveryMessageCarriesItsFullTypeName) {
    // Rows are grouped by schema: math, shared handle types, buffer descriptors and resource
    // sharing, then audio, eye tracking, graphics, hand tracking, input, meshing, coordinate
    // frames, raycast and image tracking. The count check below sums the groups in this order.
    const std::vector<NameCase> cases = {
        NAME_CASE(qz::math::QZVec2f, "qz.math.QZVec2f"),
        NAME_CASE(qz::math::QZVec3f, "qz.math.QZVec3f"),
        NAME_CASE(qz::math::QZQuaternionf, "qz.math.QZQuaternionf"),
        NAME_CASE(qz::math::QZTransform, "qz.math.QZTransform"),
        NAME_CASE(qz::math::QZMat4f, "qz.math.QZMat4f"),
        NAME_CASE(qz::math::QZRectf, "qz.math.QZRectf"),
        NAME_CASE(qz::math::QZRecti, "qz.math.QZRecti"),

        NAME_CASE(qz::sd::QZHandle, "qz.sd.QZHandle"),
        NAME_CASE(qz::sd::QZSnapshot, "qz.sd.QZSnapshot"),
        NAME_CASE(qz::sd::QZCoordinateFrameUID, "qz.sd.QZCoordinateFrameUID"),
        NAME_CASE(qz::sd::QZSnapshotTransformPair, "qz.sd.QZSnapshotTransformPair"),

        NAME_CASE(qz::bd::FrameBufferDescriptor, "qz.bd.FrameBufferDescriptor"),
        NAME_CASE(qz::bd::DataArrayStream, "qz.bd.DataArrayStream"),
        NAME_CASE(qz::bd::DataArray, "qz.bd.DataArray"),
        NAME_CASE(qz::bd::DataArrayDescriptor, "qz.bd.DataArrayDescriptor"),
        NAME_CASE(qz::bd::PlanesBufferDescriptor, "qz.bd.PlanesBufferDescriptor"),
        NAME_CASE(qz::bd::ImageTrackerTargetDescriptor, "qz.bd.ImageTrackerTargetDescriptor"),
        NAME_CASE(qz::bd::ManualSharedMemorySyncBufferDescriptor, "qz.bd.ManualSharedMemorySyncBufferDescriptor"),
        NAME_CASE(qz::bd::RawBufferDescriptor, "qz.bd.RawBufferDescriptor"),
        NAME_CASE(qz::bd::BufferDescriptor, "qz.bd.BufferDescriptor"),

        NAME_CASE(qz::rss::ResourcePackage, "qz.rss.ResourcePackage"),
        NAME_CASE(qz::rss::SharedResource, "qz.rss.SharedResource"),
        NAME_CASE(qz::rss::SurfaceInformation, "qz.rss.SurfaceInformation"),
        NAME_CASE(qz::rss::ResourceSerializer, "qz.rss.ResourceSerializer"),
        NAME_CASE(qz::rss::ResourceMemoryInfo, "qz.rss.ResourceMemoryInfo"),
        NAME_CASE(qz::rss::DefaultResourceSerializerInfo, "qz.rss.DefaultResourceSerializerInfo"),
        NAME_CASE(qz::rss::CodecResourceSerializerInfo, "qz.rss.CodecResourceSerializerInfo"),
        NAME_CASE(qz::rss::Codec, "qz.rss.Codec"),
        NAME_CASE(qz::rss::GPUResourceSerializerInfo, "qz.rss.GPUResourceSerializerInfo"),
        NAME_CASE(qz::rss::ResourceContext, "qz.rss.ResourceContext"),
        NAME_CASE(qz::rss::ContractInfo, "qz.rss.ContractInfo"),
        NAME_CASE(qz::rss::SerializationResult, "qz.rss.SerializationResult"),
        NAME_CASE(qz::rss::ResourceSharingConfig, "qz.rss.ResourceSharingConfig"),

        NAME_CASE(qz::sd::QZAudioInitializeContext, "qz.sd.QZAudioInitializeContext"),
        NAME_CASE(qz::sd::QZAudioInitializeContext_Reply, "qz.sd.QZAudioInitializeContext.Reply"),

        NAME_CASE(qz::sd::QZEyeTrackingCreate, "qz.sd.QZEyeTrackingCreate"),
        NAME_CASE(qz::sd::QZEyeTrackingCreate_Reply, "qz.sd.QZEyeTrackingCreate.Reply"),
        NAME_CASE(qz::sd::QZEyeTrackingDestroy, "qz.sd.QZEyeTrackingDestroy"),
        NAME_CASE(qz::sd::QZEyeTrackingDestroy_Reply, "qz.sd.QZEyeTrackingDestroy.Reply"),
        NAME_CASE(qz::sd::QZEyeTrackingGetState, "qz.sd.QZEyeTrackingGetState"),
        NAME_CASE(qz::sd::QZEyeTrackingGetState_Reply, "qz.sd.QZEyeTrackingGetState.Reply"),
        NAME_CASE(qz::sd::QZEyeTrackingGetStaticData, "qz.sd.QZEyeTrackingGetStaticData"),
        NAME_CASE(qz::sd::QZEyeTrackingGetStaticData_Reply, "qz.sd.QZEyeTrackingGetStaticData.Reply"),
        NAME_CASE(qz::sd::QZEyeTrackingState, "qz.sd.QZEyeTrackingState"),
        NAME_CASE(qz::sd::QZEyeTrackingStaticData, "qz.sd.QZEyeTrackingStaticData"),

        NAME_CASE(qz::sd::Options, "qz.sd.Options"),
        NAME_CASE(qz::sd::FrameParams, "qz.sd.FrameParams"),
        NAME_CASE(qz::sd::RenderTarget, "qz.sd.RenderTarget"),
        NAME_CASE(qz::sd::RenderBufferInfo, "qz.sd.RenderBufferInfo"),
        NAME_CASE(qz::sd::RenderTargetsInfo, "qz.sd.RenderTargetsInfo"),
        NAME_CASE(qz::sd::ClipExtentsInfo, "qz.sd.ClipExtentsInfo"),
        NAME_CASE(qz::sd::ClipExtentsInfoArray, "qz.sd.ClipExtentsInfoArray"),
        NAME_CASE(qz::sd::VirtualCameraInfo, "qz.sd.VirtualCameraInfo"),
        NAME_CASE(qz::sd::VirtualCameraInfoArray, "qz.sd.VirtualCameraInfoArray"),
        NAME_CASE(qz::sd::CreateClient, "qz.sd.CreateClient"),
        NAME_CASE(qz::sd::CreateClient_Reply, "qz.sd.CreateClient.Reply"),
        NAME_CASE(qz::sd::DestroyClient, "qz.sd.DestroyClient"),
        NAME_CASE(qz::sd::DestroyClient_Reply, "qz.sd.DestroyClient.Reply"),
        NAME_CASE(qz::sd::GetRenderTargets, "qz.sd.GetRenderTargets"),
        NAME_CASE(qz::sd::GetRenderTargets_Reply, "qz.sd.GetRenderTargets.Reply"),
        NAME_CASE(qz::sd::GetClipExtents, "qz.sd.GetClipExtents"),
        NAME_CASE(qz::sd::GetClipExtents_Reply, "qz.sd.GetClipExtents.Reply"),
        NAME_CASE(qz::sd::SetFrameTimingHint, "qz.sd.SetFrameTimingHint"),
        NAME_CASE(qz::sd::SetFrameTimingHint_Reply, "qz.sd.SetFrameTimingHint.Reply"),
        NAME_CASE(qz::sd::StartNewContract, "qz.sd.StartNewContract"),
        NAME_CASE(qz::sd::StartNewContract_Reply, "qz.sd.StartNewContract.Reply"),

        NAME_CASE(qz::sd::QZHandTrackingHandState, "qz.sd.QZHandTrackingHandState"),
        NAME_CASE(qz::sd::QZHandTrackingData, "qz.sd.QZHandTrackingData"),
        NAME_CASE(qz::sd::QZKeyPointState, "qz.sd.QZKeyPointState"),
        NAME_CASE(qz::sd::QZHandTrackingStaticData, "qz.sd.QZHandTrackingStaticData"),
        NAME_CASE(qz::sd::QZHandTrackingConfiguration, "qz.sd.QZHandTrackingConfiguration"),
        NAME_CASE(qz::sd::QZHandTrackingCreate, "qz.sd.QZHandTrackingCreate"),
        NAME_CASE(qz::sd::QZHandTrackingCreate_Reply, "qz.sd.QZHandTrackingCreate.Reply"),
        NAME_CASE(qz::sd::QZHandTrackingDestroy, "qz.sd.QZHandTrackingDestroy"),
        NAME_CASE(qz::sd::QZHandTrackingDestroy_Reply, "qz.sd.QZHandTrackingDestroy.Reply"),
        NAME_CASE(qz::sd::QZHandTrackingGetData, "qz.sd.QZHandTrackingGetData"),
        NAME_CASE(qz::sd::QZHandTrackingGetData_Reply, "qz.sd.QZHandTrackingGetData.Reply"),
        NAME_CASE(qz::sd::QZHandTrackingGetStaticData, "qz.sd.QZHandTrackingGetStaticData"),
        NAME_CASE(qz::sd::QZHandTrackingGetStaticData_Reply, "qz.sd.QZHandTrackingGetStaticData.Reply"),
        NAME_CASE(qz::sd::QZHandTrackingSetConfiguration, "qz.sd.QZHandTrackingSetConfiguration"),
        NAME_CASE(qz::sd::QZHandTrackingSetConfiguration_Reply, "qz.sd.QZHandTrackingSetConfiguration.Reply"),
        NAME_CASE(qz::sd::QZHandTrackingGetConfiguration, "qz.sd.QZHandTrackingGetConfiguration"),
        NAME_CASE(qz::sd::QZHandTrackingGetConfiguration_Reply, "qz.sd.QZHandTrackingGetConfiguration.Reply"),

        NAME_CASE(qz::sd::QZInputControllerTouchpadGesture, "qz.sd.QZInputControllerTouchpadGesture"),
        NAME_CASE(qz::sd::QZInputHandGesture, "qz.sd.QZInputHandGesture"),
        NAME_CASE(qz::sd::QZInputControllerState, "qz.sd.QZInputControllerState"),
        NAME_CASE(qz::sd::QZInputControllerState_Controller, "qz.sd.QZInputControllerState.Controller"),
        NAME_CASE(qz::sd::QZInputStartControllerFeedbackPatternLED, "qz.sd.QZInputStartControllerFeedbackPatternLED"),
        NAME_CASE(qz::sd::QZInputStartControllerFeedbackPatternLED_Reply,
                  "qz.sd.QZInputStartControllerFeedbackPatternLED.Reply"),
        NAME_CASE(qz::sd::QZInputStartControllerFeedbackPatternEffectLED,
                  "qz.sd.QZInputStartControllerFeedbackPatternEffectLED"),
        NAME_CASE(qz::sd::QZInputStartControllerFeedbackPatternEffectLED_Reply,
                  "qz.sd.QZInputStartControllerFeedbackPatternEffectLED.Reply"),
        NAME_CASE(qz::sd::QZInputStartControllerFeedbackPatternVibe,
                  "qz.sd.QZInputStartControllerFeedbackPatternVibe"),
        NAME_CASE(qz::sd::QZInputStartControllerFeedbackPatternVibe_Reply,
                  "qz.sd.QZInputStartControllerFeedbackPatternVibe.Reply"),
        NAME_CASE(qz::sd::QZControllerStream, "qz.sd.QZControllerStream"),
        NAME_CASE(qz::sd::QZControllerState, "qz.sd.QZControllerState"),
        NAME_CASE(qz::sd::QZControllerSystemState, "qz.sd.QZControllerSystemState"),

        NAME_CASE(qz::sd::QZMeshingSettings, "qz.sd.QZMeshingSettings"),
        NAME_CASE(qz::sd::QZMeshingExtents, "qz.sd.QZMeshingExtents"),
        NAME_CASE(qz::sd::QZMeshingBlockRequest, "qz.sd.QZMeshingBlockRequest"),
        NAME_CASE(qz::sd::QZMeshingVirtualCameraBufferInfo, "qz.sd.QZMeshingVirtualCameraBufferInfo"),
        NAME_CASE(qz::sd::QZMeshingCreateClient, "qz.sd.QZMeshingCreateClient"),
        NAME_CASE(qz::sd::QZMeshingCreateClient_Reply, "qz.sd.QZMeshingCreateClient.Reply"),
        NAME_CASE(qz::sd::QZMeshingDestroyClient, "qz.sd.QZMeshingDestroyClient"),
        NAME_CASE(qz::sd::QZMeshingDestroyClient_Reply, "qz.sd.QZMeshingDestroyClient.Reply"),
        NAME_CASE(qz::sd::QZMeshingUpdateSettings, "qz.sd.QZMeshingUpdateSettings"),
        NAME_CASE(qz::sd::QZMeshingUpdateSettings_Reply, "qz.sd.QZMeshingUpdateSettings.Reply"),
        NAME_CASE(qz::sd::QZMeshingRequestMeshInfo, "qz.sd.QZMeshingRequestMeshInfo"),
        NAME_CASE(qz::sd::QZMeshingRequestMeshInfo_Reply, "qz.sd.QZMeshingRequestMeshInfo.Reply"),
        NAME_CASE(qz::sd::QZMeshingRequestMesh, "qz.sd.QZMeshingRequestMesh"),
        NAME_CASE(qz::sd::QZMeshingRequestMesh_Reply, "qz.sd.QZMeshingRequestMesh.Reply"),

        NAME_CASE(qz::sd::PcfState, "qz.sd.PcfState"),
        NAME_CASE(qz::sd::PcfData, "qz.sd.PcfData"),
        NAME_CASE(qz::sd::Pcf, "qz.sd.Pcf"),
        NAME_CASE(qz::sd::QZPersistentCoordinateFrameRequestAll, "qz.sd.QZPersistentCoordinateFrameRequestAll"),
        NAME_CASE(qz::sd::QZPersistentCoordinateFrameRequestAll_Reply,
                  "qz.sd.QZPersistentCoordinateFrameRequestAll.Reply"),

        NAME_CASE(qz::sd::QZRaycastQuery, "qz.sd.QZRaycastQuery"),
        NAME_CASE(qz::sd::QZRaycastResult, "qz.sd.QZRaycastResult"),
        NAME_CASE(qz::sd::QZRaycastRequest, "qz.sd.QZRaycastRequest"),
        NAME_CASE(qz::sd::QZRaycastRequest_Reply, "qz.sd.QZRaycastRequest.Reply"),
        NAME_CASE(qz::sd::QZRaycastGetResult, "qz.sd.QZRaycastGetResult"),
        NAME_CASE(qz::sd::QZRaycastGetResult_Reply, "qz.sd.QZRaycastGetResult.Reply"),

        NAME_CASE(qz::sd::QZImageTrackerSettings, "qz.sd.QZImageTrackerSettings"),
        NAME_CASE(qz::sd::QZImageTrackerTargetSettings, "qz.sd.QZImageTrackerTargetSettings"),
        NAME_CASE(qz::sd::QZImageTrackerTargetStaticData, "qz.sd.QZImageTrackerTargetStaticData"),
        NAME_CASE(qz::sd::QZImageTrackerTargetResult, "qz.sd.QZImageTrackerTargetResult"),
        NAME_CASE(qz::sd::QZImageTrackerInitSettings, "qz.sd.QZImageTrackerInitSettings"),
        NAME_CASE(qz::sd::QZImageTrackerInitSettings_Reply, "qz.sd.QZImageTrackerInitSettings.Reply"),
        NAME_CASE(qz::sd::QZImageTrackerCreate, "qz.sd.QZImageTrackerCreate"),
        NAME_CASE(qz::sd::QZImageTrackerCreate_Reply, "qz.sd.QZImageTrackerCreate.Reply"),
        NAME_CASE(qz::sd::QZImageTrackerUpdateSettings, "qz.sd.QZImageTrackerUpdateSettings"),
        NAME_CASE(qz::sd::QZImageTrackerUpdateSettings_Reply, "qz.sd.QZImageTrackerUpdateSettings.Reply"),
        NAME_CASE(qz::sd::QZImageTrackerDestroy, "qz.sd.QZImageTrackerDestroy"),
        NAME_CASE(qz::sd::QZImageTrackerDestroy_Reply, "qz.sd.QZImageTrackerDestroy.Reply"),
        NAME_CASE(qz::sd::QZImageTrackerAddTargetFromImageFile, "qz.sd.QZImageTrackerAddTargetFromImageFile"),
        NAME_CASE(qz::sd::QZImageTrackerAddTargetFromImageFile_Reply,
                  "qz.sd.QZImageTrackerAddTargetFromImageFile.Reply"),
        NAME_CASE(qz::sd::QZImageTrackerAddTargetFromArray, "qz.sd.QZImageTrackerAddTargetFromArray"),
        NAME_CASE(qz::sd::QZImageTrackerAddTargetFromArray_Reply, "qz.sd.QZImageTrackerAddTargetFromArray.Reply"),
        NAME_CASE(qz::sd::QZImageTrackerRemoveTarget, "qz.sd.QZImageTrackerRemoveTarget"),
        NAME_CASE(qz::sd::QZImageTrackerRemoveTarget_Reply, "qz.sd.QZImageTrackerRemoveTarget.Reply"),
        NAME_CASE(qz::sd::QZImageTrackerUpdateTargetSettings, "qz.sd.QZImageTrackerUpdateTargetSettings"),
        NAME_CASE(qz::sd::QZImageTrackerUpdateTargetSettings_Reply,
                  "qz.sd.QZImageTrackerUpdateTargetSettings.Reply"),
        NAME_CASE(qz::sd::QZImageTrackerGetTargetStaticData, "qz.sd.QZImageTrackerGetTargetStaticData"),
        NAME_CASE(qz::sd::QZImageTrackerGetTargetStaticData_Reply, "qz.sd.QZImageTrackerGetTargetStaticData.Reply"),
        NAME_CASE(qz::sd::QZImageTrackerGetTargetResult, "qz.sd.QZImageTrackerGetTargetResult"),
        NAME_CASE(qz::sd::QZImageTrackerGetTargetResult_Reply, "qz.sd.QZImageTrackerGetTargetResult.Reply"),
    };

    // Guards the table itself, since a dropped row leaves every remaining row passing. The
    // trailing sum follows the groups in order, 7 math through 24 image tracking, and totals 145.
    // Adding a message means changing both the number and its group term.
    EXPECT_EQ(cases.size(), 145u);  // 7 + 4 + 9 + 13 + 2 + 10 + 21 + 17 + 13 + 14 + 5 + 6 + 24
    // EXPECT is non-fatal, so every row is checked even after one fails.
    for (const auto& c : cases) {
        // GetTypeName returns a std::string, so == compares its text with the C string, not
        // pointers.
        EXPECT_EQ(c.message.GetTypeName(), c.typeName);
    }
}

using IsValidFn = bool (*)(int);

// One enum, checked through its generated validity function against an inclusive range [lowest,
// highest].
struct RangeCase {
    // Passed to SCOPED_TRACE so that a failure names the enum.
    const char* name;
    // The generated _IsValid functions take a plain int, so values outside every range, negatives
    // included, can be probed directly.
    IsValidFn isValid;
    // Inclusive bounds. Most rows start at 0, but CodecType holds only 1 and QZRaycastResultState
    // starts at -1.
    int lowest;
    int highest;
};

// Enums whose valid values form one contiguous range: everything in it is valid, the
// neighbours on both sides (negative numbers included) are not.
TEST(DeviceSchemaNames, ContiguousEnumsAcceptExactlyTheirRange) {
    // A range that is wrong in either direction fails: the values just outside it are expected to
    // be invalid and every value inside it valid. The QZKeyCode row alone makes 281 calls in the
    // inner loop.
    const std::vector<RangeCase> cases = {
        {"QZResult", qz::sd::QZResult_IsValid, 0, 7},
        {"DataArrayType", qz::bd::DataArrayStream_DataArrayType_IsValid, 0, 5},
        {"CodecType", qz::rss::Codec_CodecType_IsValid, 1, 1},
        {"OriginCoordinate", qz::rss::OriginCoordinate_IsValid, 0, 1},
        {"ResourceSerializerType", qz::rss::ResourceSerializerType_IsValid, 0, 2},
        {"SurfaceResourceFormat", qz::rss::SurfaceResourceFormat_IsValid, 0, 4},
        {"SurfaceType", qz::rss::SurfaceType_IsValid, 0, 3},
        {"QZAudioEvent", qz::sd::QZAudioEvent_IsValid, 0, 6},
        {"QZAudioOutputDevice", qz::sd::QZAudioOutputDevice_IsValid, 0, 1},
        {"QZHeadTrackingMode", qz::sd::QZHeadTrackingMode_IsValid, 0, 1},
        {"QZHeadTrackingError", qz::sd::QZHeadTrackingError_IsValid, 0, 3},
        {"QZEyeTrackingError", qz::sd::QZEyeTrackingError_IsValid, 0, 1},
        {"QZEyeTrackingCalibrationStatus", qz::sd::QZEyeTrackingCalibrationStatus_IsValid, 0, 2},
        {"SurfaceFormat", qz::sd::SurfaceFormat_IsValid, 0, 7},
        {"StartNewContract_ReturnCode", qz::sd::StartNewContract_ReturnCode_IsValid, 0, 4},
        {"QZHandTrackingKeyPose", qz::sd::QZHandTrackingKeyPose_IsValid, 0, 10},
        {"QZKeypointFilterLevel", qz::sd::QZKeypointFilterLevel_IsValid, 0, 2},
        {"QZPoseFilterLevel", qz::sd::QZPoseFilterLevel_IsValid, 0, 2},
        {"QZControllerCalibAccuracy", qz::sd::QZControllerCalibAccuracy_IsValid, 0, 3},
        {"QZControllerMode", qz::sd::QZControllerMode_IsValid, 0, 3},
        {"QZControllerSpareEnum", qz::sd::QZControllerSpareEnum_IsValid, 0, 4},
        {"QZInputControllerDof", qz::sd::QZInputControllerDof_IsValid, 0, 2},
        {"QZInputControllerFeedbackColorLED", qz::sd::QZInputControllerFeedbackColorLED_IsValid, 0, 15},
        {"QZInputControllerFeedbackEffectLED", qz::sd::QZInputControllerFeedbackEffectLED_IsValid, 0, 5},
        {"QZInputControllerFeedbackEffectSpeedLED", qz::sd::QZInputControllerFeedbackEffectSpeedLED_IsValid, 0, 2},
        {"QZInputControllerFeedbackIntensity", qz::sd::QZInputControllerFeedbackIntensity_IsValid, 0, 2},
        {"QZInputControllerFeedbackPatternLED", qz::sd::QZInputControllerFeedbackPatternLED_IsValid, 0, 19},
        {"QZInputControllerFeedbackPatternVibe", qz::sd::QZInputControllerFeedbackPatternVibe_IsValid, 0, 9},
        {"QZInputControllerTouchpadGestureDirection", qz::sd::QZInputControllerTouchpadGestureDirection_IsValid, 0,
         9},
        {"QZInputControllerTouchpadGestureState", qz::sd::QZInputControllerTouchpadGestureState_IsValid, 0, 2},
        {"QZInputControllerTouchpadGestureType", qz::sd::QZInputControllerTouchpadGestureType_IsValid, 0, 11},
        {"QZInputControllerType", qz::sd::QZInputControllerType_IsValid, 0, 2},
        {"QZInputHandGestureType", qz::sd::QZInputHandGestureType_IsValid, 0, 16},
        {"QZKeyCode", qz::sd::QZKeyCode_IsValid, 0, 280},
        {"QZMeshingResult", qz::sd::QZMeshingResult_IsValid, 0, 3},
        {"QZMeshingMeshState", qz::sd::QZMeshingMeshState_IsValid, 0, 3},
        {"QZRaycastResultState", qz::sd::QZRaycastResult_QZRaycastResultState_IsValid, -1, 2},
        {"QZImageTrackerImageFormat", qz::sd::QZImageTrackerImageFormat_IsValid, 0, 2},
        {"QZImageTrackerTargetStatus", qz::sd::QZImageTrackerTargetStatus_IsValid, 0, 2},
    };

    for (const auto& c : cases) {
        // Tags every expectation in this iteration with the enum's name, because the same lines
        // run for every row.
        SCOPED_TRACE(c.name);
        // Just below the range: -1 for the rows starting at 0, 0 for CodecType and -2 for
        // QZRaycastResultState.
        EXPECT_FALSE(c.isValid(c.lowest - 1));
        for (int value = c.lowest; value <= c.highest; ++value) {
            // Streams the failing value, so a hole inside the range is pinpointed, e.g. a missing
            // 5 in a 0..7 enum.
            EXPECT_TRUE(c.isValid(value)) << value;
        }
        // Just above the range: 8 for QZResult, 2 for CodecType and 281 for QZKeyCode. Every
        // highest here is small, so the +1 cannot overflow.
        EXPECT_FALSE(c.isValid(c.highest + 1));
        // Far below every lowest here, -1 included. This catches a function that tests only an
        // upper bound.
        EXPECT_FALSE(c.isValid(-1000));
    }
}

// Enums whose valid values have holes, which a single lowest..highest row cannot describe.
TEST(DeviceSchemaNames, SparseEnumsAcceptOnlyTheirMembers) {
    // Outcome codes skip 2 to 499.
    for (int value : {0, 1, 500, 501, 502}) {
        // The two members below the gap, 0 and 1, and the three after it, 500 to 502.
        EXPECT_TRUE(qz::rss::Result_IsValid(value)) << value;
    }
    // Each value sits next to a boundary: -1 below 0, 2 and 499 at the two edges of the gap, and
    // 503 just past 502.
    for (int value : {-1, 2, 499, 503}) {
        EXPECT_FALSE(qz::rss::Result_IsValid(value)) << value;
    }

    // Key flags are single bits 0-7, 12-14, 16-18 and 20-22; sums of flags are not members.
    int bitsSeen = 0;
    // Stops at bit 30, because 1 << 31 does not fit in a positive int.
    for (int bit = 0; bit < 31; ++bit) {
        // The four groups hold 8, 3, 3 and 3 bits, giving the 17 checked below.
        const bool member = bit <= 7 || (bit >= 12 && bit <= 14) || (bit >= 16 && bit <= 18) ||
                            (bit >= 20 && bit <= 22);
        // Checks both ways: a member bit must be valid, and a bit in a gap, e.g. bit 8 (256) or
        // bit 15, must be invalid.
        EXPECT_EQ(qz::sd::QZKeyFlag_IsValid(1 << bit), member) << "bit " << bit;
        // Counts the bits the formula accepts, so that the formula itself can be checked
        // afterwards.
        bitsSeen += member ? 1 : 0;
    }
    // Confirms that the membership formula selects 8 + 3 + 3 + 3 = 17 bits, so an edit to its
    // bounds that changes the count is caught.
    EXPECT_EQ(bitsSeen, 17);
    // None of these is a member. 0 has no bit set and 3 combines bits 0 and 1. 256 (bit 8) and
    // 32768 (bit 15) both lie in gaps, and -1 has every bit set.
    for (int value : {0, 3, 256, 32768, -1}) {
        EXPECT_FALSE(qz::sd::QZKeyFlag_IsValid(value)) << value;
    }
}

}  // namespace
