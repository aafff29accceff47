// Wire behaviour of the device-interface schemas: exact encodings, tolerant decoding,
// required-field checks, defaults and oneof/merge rules of the proto2 lite runtime.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "DeviceSchemaBytes.h"
#include "audio.pb.h"
#include "bufferdescriptors.pb.h"
#include "eyetracking.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "math.pb.h"
#include "meshing2.pb.h"
#include "persistentcoordframe.pb.h"
#include "qzsdktypes.pb.h"
#include "raycast.pb.h"
#include "resourcesharingservice.pb.h"

namespace {

using namespace deviceschema;

// Sets all eight gesture fields, so the gesture is complete. Its encoding is kGesture: a 15-byte
// zero vector as field 1, two one-byte enum varints as fields 2 and 3, then five fixed32 zero
// floats as fields 4 to 8, 17 + 4 + 25 = 46 bytes.
void FillGesture(qz::sd::QZInputControllerTouchpadGesture* g) {
    SetVec3(g->mutable_vector());
    g->set_type(qz::sd::QZ_INPUT_CONTROLLER_TOUCHPAD_GESTURE_TYPE_0);
    g->set_direction(qz::sd::QZ_INPUT_CONTROLLER_TOUCHPAD_GESTURE_DIRECTION_0);
    g->set_value_4(0);
    g->set_value_5(0);
    g->set_value_6(0);
    g->set_value_7(0);
    g->set_value_8(0);
}

// Sets every field the controller needs and leaves the optional vectors and the repeated mask
// empty; rows that want a mask add it afterwards. The encoding is kControllerHead followed by
// kControllerTail.
void FillController(qz::sd::QZInputControllerState_Controller* c) {
    c->set_value_4(0);
    c->set_flag_6(false);
    c->set_flag_7(false);
    c->set_flag_8(false);
    c->set_flag_9(false);
    c->set_flag_11(false);
    // Embedded as field 12 with length 0x2E (46), the size that FillGesture produces.
    FillGesture(c->mutable_touchpad_gesture());
    c->set_touchpad_gesture_state(qz::sd::QZ_INPUT_CONTROLLER_TOUCHPAD_GESTURE_STATE_0);
    c->set_type(qz::sd::QZ_INPUT_CONTROLLER_TYPE_1);
    c->set_dof(qz::sd::QZ_INPUT_CONTROLLER_DOF_2);
    // Field 16 takes a two-byte tag: (16 << 3) | 0 = 128 is the varint 80 01, so this field is
    // written as 80 01 07.
    c->set_value_16(7);
}

// Encoding of FillController's controller, split where the mask goes (between fields 9 and 11).
const std::string kGesture = "0A 0F " + kVec3Zero + "10 00 18 00 25 " + kFloatZero + "2D " + kFloatZero + "35 " +
                             kFloatZero + "3D " + kFloatZero + "45 " + kFloatZero;
// Field 4 is a fixed32 float (tag 25) and fields 6 to 9 are bools (tags 30, 38, 40, 48). Field 5
// is never set by FillController.
const std::string kControllerHead = "25 " + kFloatZero + "30 00 38 00 40 00 48 00 ";
// Field 11 (58 00), the 46-byte gesture as field 12 (62 2E), then fields 13 to 16. Field 10, the
// mask, falls between head and tail, so rows with a mask splice its bytes in there.
const std::string kControllerTail = "58 00 62 2E " + kGesture + "68 00 70 01 78 02 80 01 07 ";

// Key pose 9, value 1.0 and a zero vector; in the hand-state encodings these appear as 08 09, 15
// plus 1.0, and 32 0F plus the zero vector.
void FillHandState(qz::sd::QZHandTrackingHandState* h) {
    h->set_key_pose(qz::sd::QZ_HAND_TRACKING_KEY_POSE_9);
    h->set_value(1.0f);
    SetVec3(h->mutable_vector());
}

// Sets fields 1 to 3 to 1.0 and fields 4 to 7 to false or their first enum value. Encoded, that is
// three 5-byte fixed32 fields plus four 2-byte varints, 15 + 8 = 23 bytes.
void FillEyeState(qz::sd::QZEyeTrackingState* s) {
    s->set_first_value(1);
    s->set_second_value(1);
    s->set_third_value(1);
    s->set_second_flag(false);
    s->set_third_flag(false);
    s->set_error(qz::sd::QZ_EYE_TRACKING_ERROR_0);
    s->set_calibration_status(qz::sd::QZ_EYE_TRACKING_CALIBRATION_STATUS_0);
}

// Sets fields 1 to 6 only; value7 to value9 stay unset and are not written. The result is the
// 24-byte kFrameParamsZero: four 5-byte fixed32 fields plus two 2-byte varints.
void FillFrameParams(qz::sd::FrameParams* p) {
    p->set_value1(0);
    p->set_value2(0);
    p->set_value3(0);
    p->set_value4(0);
    p->set_value5(0);
    p->set_value6(false);
}

// mutable_projection with no further call makes the projection present but empty. The completeness
// rows treat that as enough, while the transform must be filled.
void FillClipExtents(qz::sd::ClipExtentsInfo* e) {
    e->set_virtual_camera_id(0);
    e->mutable_projection();
    SetIdentity(e->mutable_transform());
}

// Same as FillClipExtents plus the four extents; some rows clear one of them afterwards to make
// the camera incomplete.
void FillCamera(qz::sd::VirtualCameraInfo* c) {
    c->set_virtual_camera_id(0);
    c->mutable_projection();
    SetIdentity(c->mutable_transform());
    c->set_left_extent(0);
    c->set_right_extent(0);
    c->set_top_extent(0);
    c->set_bottom_extent(0);
}

// Smallest complete reply. Three varints take 6 bytes. The camera array is field 4, and its body
// is count 0 (2 bytes) plus a zero rectangle (2-byte header + 20 bytes), 24 = 0x18 bytes. In all,
// 6 + 2 + 24 = 32 bytes.
void FillContractReply(qz::sd::StartNewContract_Reply* r) {
    r->set_result(qz::sd::QZ_RESULT_0);
    r->set_return_code(qz::sd::StartNewContract_ReturnCode_RETURN_CODE_0);
    r->set_contract_id(0);
    r->mutable_virtual_camera_array()->set_num_virtual_cameras(0);
    SetRect(r->mutable_virtual_camera_array()->mutable_viewport());
}

// An empty name still counts as set and is written as 0A 00. The settings body is 2 + 5 + 2 + 2 =
// 11 = 0x0B bytes.
void FillTargetSettings(qz::sd::QZImageTrackerTargetSettings* s) {
    s->set_name("");
    s->set_value(0);
    s->set_flag_1(false);
    s->set_flag_2(false);
}

// One encoding row: build returns a new message, and hex is the exact expected encoding.
struct WireCase {
    const char* name;
    Builder build;
    std::string hex;
};

// Complete messages and their exact encodings; each must also decode and re-encode unchanged.
TEST(DeviceSchemaWire, CompleteMessagesEncodeToExactBytes) {
    // Fields 1, 2, 3 and 5 are fixed32 floats, fields 4 and 6 are varints, all zero.
    const std::string kFrameParamsZero = "0D " + kFloatZero + "15 " + kFloatZero + "1D " + kFloatZero + "20 00 2D " +
                                         kFloatZero + "30 00";
    // Carries its own field-2 tag and length, 12 0B, so it can be spliced straight into an
    // enclosing message.
    const std::string kTargetSettingsZero = "12 0B 0A 00 15 " + kFloatZero + "18 00 20 00 ";
    // Every expected string is in field-number order. The runtime writes known fields in that
    // order whatever order the setters ran in; in the raw-kind row, for example, field 3 (1A 00)
    // precedes field 6 although it was set last.
    const std::vector<WireCase> cases = {
        {"QZVec2f zero", Build<qz::math::QZVec2f>([](auto& m) { m.set_x(0); m.set_y(0); }),
         "0D " + kFloatZero + "15 " + kFloatZero},
        {"QZVec3f 1 2 3", Build<qz::math::QZVec3f>([](auto& m) { SetVec3(&m, 1, 2, 3); }),
         "0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40"},
        {"QZQuaternionf identity",
         Build<qz::math::QZQuaternionf>([](auto& m) { m.set_x(0); m.set_y(0); m.set_z(0); m.set_w(1); }),
         kQuatIdentity},
        {"QZRectf zero", Build<qz::math::QZRectf>([](auto& m) { SetRect(&m); }),
         "0D " + kFloatZero + "15 " + kFloatZero + "1D " + kFloatZero + "25 " + kFloatZero},
        {"QZTransform identity, 39 bytes", Build<qz::math::QZTransform>([](auto& m) { SetIdentity(&m); }),
         kTransformIdentity},
        {"QZMat4f 16 elements packed, 66 bytes",
         Build<qz::math::QZMat4f>([](auto& m) { for (int i = 0; i < 16; ++i) m.add_matrix(0); }),
         "0A 40 " + Repeat("00", 64)},
        {"QZMat4f empty", Empty<qz::math::QZMat4f>(), ""},
        {"QZRecti negative x is a ten-byte varint",
         Build<qz::math::QZRecti>([](auto& m) { m.set_x(-1); m.set_y(0); m.set_w(0); m.set_h(0); }),
         "08 " + kVarintMinusOne + "10 00 18 00 20 00"},

        {"QZHandle all ones",
         Build<qz::sd::QZHandle>([](auto& m) { m.set_handle(std::numeric_limits<uint64_t>::max()); }),
         "08 " + kVarintMinusOne},
        {"QZHandle 0", Build<qz::sd::QZHandle>([](auto& m) { m.set_handle(0); }), "08 00"},
        {"QZSnapshot 0", Build<qz::sd::QZSnapshot>([](auto& m) { m.set_snapshot(0); }), "08 00"},
        {"QZCoordinateFrameUID empty", Empty<qz::sd::QZCoordinateFrameUID>(), ""},
        {"QZCoordinateFrameUID 1 2 packed",
         Build<qz::sd::QZCoordinateFrameUID>([](auto& m) { m.add_data(1); m.add_data(2); }), "0A 02 01 02"},
        {"QZSnapshotTransformPair writes an empty identifier",
         Build<qz::sd::QZSnapshotTransformPair>([](auto& m) {
             // The identifier is present but holds no data, so it is written as 0A 00 rather than
             // left out.
             m.mutable_coordinate_frame();
             SetIdentity(m.mutable_transform());
         }),
         "0A 00 12 27 " + kTransformIdentity},

        {"BufferDescriptor value only", Build<qz::bd::BufferDescriptor>([](auto& m) { m.set_value(0); }), "30 00"},
        {"BufferDescriptor raw kind",
         Build<qz::bd::BufferDescriptor>([](auto& m) { m.set_value(0); m.mutable_raw_buffer(); }), "1A 00 30 00"},
        {"BufferDescriptor empty data-array kind",
         Build<qz::bd::BufferDescriptor>([](auto& m) { m.set_value(0); m.mutable_data_array(); }), "12 00 30 00"},
        {"BufferDescriptor manual-sync kind after value, two-byte tag",
         Build<qz::bd::BufferDescriptor>([](auto& m) {
             // A2 06 is the varint 802 = (100 << 3) | 2, a two-byte tag for field 100. So field 6
             // (30 00) comes first, and the body after it is six 2-byte fields, 0x0C bytes.
             m.set_value(0);
             auto* manual = m.mutable_manual_shared_memory_sync();
             // An empty string is still present and is written as 0A 00.
             manual->set_value1("");
             manual->set_value2(0);
             manual->set_value3(0);
             manual->set_value4(0);
             manual->set_value5(0);
             manual->set_value6(false);
         }),
         "30 00 A2 06 0C 0A 00 10 00 18 00 20 00 28 00 30 00"},
        {"RawBufferDescriptor", Empty<qz::bd::RawBufferDescriptor>(), ""},
        {"ResourcePackage without resources", Build<qz::rss::ResourcePackage>([](auto& m) { m.set_value(5); }),
         "08 05"},
        {"Codec type set", Build<qz::rss::Codec>([](auto& m) { m.set_type(qz::rss::Codec_CodecType_CODEC_TYPE_1); }),
         "08 01"},

        {"QZAudioInitializeContext", Empty<qz::sd::QZAudioInitializeContext>(), ""},
        {"QZAudioInitializeContext.Reply 4 and 0.0",
         Build<qz::sd::QZAudioInitializeContext_Reply>([](auto& m) { m.set_result(4); m.set_init_value(0); }),
         "08 04 15 00 00 00 00"},
        {"QZAudioInitializeContext.Reply -1",
         Build<qz::sd::QZAudioInitializeContext_Reply>([](auto& m) { m.set_result(-1); m.set_init_value(0); }),
         "08 " + kVarintMinusOne + "15 00 00 00 00"},

        {"QZEyeTrackingCreate", Empty<qz::sd::QZEyeTrackingCreate>(), ""},
        {"QZEyeTrackingState, 23 bytes", Build<qz::sd::QZEyeTrackingState>([](auto& m) { FillEyeState(&m); }),
         "0D " + kFloatOne + "15 " + kFloatOne + "1D " + kFloatOne + "20 00 28 00 30 00 38 00"},
        {"QZEyeTrackingStaticData with empty identifiers",
         Build<qz::sd::QZEyeTrackingStaticData>([](auto& m) {
             // Three present but empty identifiers, written as fields 1 to 3, each with length 0.
             m.mutable_first_frame();
             m.mutable_second_frame();
             m.mutable_third_frame();
         }),
         "0A 00 12 00 1A 00"},

        {"FrameParams without optional fields, 24 bytes",
         Build<qz::sd::FrameParams>([](auto& m) { FillFrameParams(&m); }), kFrameParamsZero},
        {"FrameParams with value8 set to its default",
         Build<qz::sd::FrameParams>([](auto& m) { FillFrameParams(&m); m.set_value8(1000.0f); }),
         kFrameParamsZero + " 45 00 00 7A 44"},
        {"RenderTarget 7 1280 720",
         Build<qz::sd::RenderTarget>([](auto& m) {
             // 1280 needs two varint bytes: low seven bits 0 with the continue bit (80), then 1280
             // >> 7 = 10 (0A). 720 likewise gives D0 05.
             m.set_format(qz::sd::SURFACE_FORMAT_7);
             m.set_width(1280);
             m.set_height(720);
         }),
         "08 07 10 80 0A 18 D0 05"},
        {"Options skip field 2",
         Build<qz::sd::Options>([](auto& m) {
             // Field 2 is never set, so the encoding jumps from tag 08 to tag 18.
             m.set_value1(0);
             m.set_color_format(qz::sd::SURFACE_FORMAT_0);
             m.set_depth_format(qz::sd::SURFACE_FORMAT_0);
         }),
         "08 00 18 00 20 00"},
        {"CreateClient.Reply serializer types unpacked",
         Build<qz::sd::CreateClient_Reply>([](auto& m) {
             m.set_result(qz::sd::QZ_RESULT_0);
             // The repeated enum is written unpacked, with one 18 tag per element.
             m.add_serializer_types(qz::rss::RESOURCE_SERIALIZER_TYPE_1);
             m.add_serializer_types(qz::rss::RESOURCE_SERIALIZER_TYPE_2);
         }),
         "08 00 18 01 18 02"},
        {"CreateClient.Reply serializer types keep order 0 2 1",
         Build<qz::sd::CreateClient_Reply>([](auto& m) {
             m.set_result(qz::sd::QZ_RESULT_0);
             // Elements are written in insertion order, not sorted: 0, 2, 1.
             m.add_serializer_types(qz::rss::RESOURCE_SERIALIZER_TYPE_0);
             m.add_serializer_types(qz::rss::RESOURCE_SERIALIZER_TYPE_2);
             m.add_serializer_types(qz::rss::RESOURCE_SERIALIZER_TYPE_1);
         }),
         "08 00 18 00 18 02 18 01"},
        {"StartNewContract.Reply smallest complete, 32 bytes",
         Build<qz::sd::StartNewContract_Reply>([](auto& m) { FillContractReply(&m); }),
         "08 00 10 00 18 00 22 18 08 00 12 14 0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 25 00 00 00 00"},
        {"SetFrameTimingHint -1, 11 bytes",
         Build<qz::sd::SetFrameTimingHint>([](auto& m) { m.set_hint(-1); }), "08 " + kVarintMinusOne},
        {"DestroyClient", Empty<qz::sd::DestroyClient>(), ""},
        {"GetRenderTargets", Empty<qz::sd::GetRenderTargets>(), ""},
        {"GetClipExtents", Empty<qz::sd::GetClipExtents>(), ""},

        {"QZHandTrackingCreate", Empty<qz::sd::QZHandTrackingCreate>(), ""},
        {"QZHandTrackingConfiguration empty mask writes no field 1",
         Build<qz::sd::QZHandTrackingConfiguration>([](auto& m) {
             // Without any add_mask call, repeated field 1 is absent and the encoding starts at
             // field 2.
             m.set_flag(false);
             m.set_keypoint_filter_level(qz::sd::QZ_KEYPOINT_FILTER_LEVEL_0);
             m.set_pose_filter_level(qz::sd::QZ_POSE_FILTER_LEVEL_0);
         }),
         "10 00 18 00 20 00"},
        {"QZHandTrackingConfiguration packed mask of three",
         Build<qz::sd::QZHandTrackingConfiguration>([](auto& m) {
             // Three bools packed under one tag: 0A, length 3, then one byte each.
             m.add_mask(true);
             m.add_mask(false);
             m.add_mask(true);
             m.set_flag(false);
             m.set_keypoint_filter_level(qz::sd::QZ_KEYPOINT_FILTER_LEVEL_0);
             m.set_pose_filter_level(qz::sd::QZ_POSE_FILTER_LEVEL_0);
         }),
         "0A 03 01 00 01 10 00 18 00 20 00"},
        {"QZHandTrackingHandState unpacked floats, packed mask, unset flag written when set false",
         Build<qz::sd::QZHandTrackingHandState>([](auto& m) {
             // values is written unpacked, one 1D tag per float, while mask is packed as 2A 01 01.
             // flag set to false is still written as 38 00, because a field that has been set is
             // written even at its default.
             FillHandState(&m);
             m.add_values(0);
             m.add_values(1);
             m.add_mask(true);
             m.set_flag(false);
         }),
         "08 09 15 " + kFloatOne + "1D " + kFloatZero + "1D " + kFloatOne + "2A 01 01 32 0F " + kVec3Zero + "38 00"},

        {"QZInputControllerState.Controller value_16 takes a two-byte tag",
         Build<qz::sd::QZInputControllerState_Controller>([](auto& m) { FillController(&m); }),
         kControllerHead + kControllerTail},
        {"QZInputControllerState.Controller packed mask between fields 9 and 11",
         Build<qz::sd::QZInputControllerState_Controller>([](auto& m) {
             // The mask appears as 52 03 01 00 01, after field 9 in the head and before field 11
             // in the tail.
             FillController(&m);
             m.add_mask(true);
             m.add_mask(false);
             m.add_mask(true);
         }),
         kControllerHead + "52 03 01 00 01 " + kControllerTail},
        {"QZControllerSystemState without controllers",
         Build<qz::sd::QZControllerSystemState>([](auto& m) {
             // With no controllers added, only field 2 is written.
             m.set_calib_accuracy(qz::sd::QZ_CONTROLLER_CALIB_ACCURACY_2);
         }),
         "10 02"},

        {"QZMeshingVirtualCameraBufferInfo with an empty matrix",
         Build<qz::sd::QZMeshingVirtualCameraBufferInfo>([](auto& m) {
             // The empty matrix is still present, so field 1 appears as 0A 00 ahead of the 39-byte
             // transform.
             m.mutable_matrix();
             SetIdentity(m.mutable_transform());
         }),
         "0A 00 12 27 " + kTransformIdentity},
        {"QZMeshingRequestMesh without block requests",
         Build<qz::sd::QZMeshingRequestMesh>([](auto& m) { m.mutable_client_handle()->set_handle(1); }),
         "0A 02 08 01"},
        {"QZMeshingRequestMesh keeps block request order",
         Build<qz::sd::QZMeshingRequestMesh>([](auto& m) {
             // Each block request holds an empty id (0A 00) and its value (10 nn), 4 bytes in all,
             // and requests appear in the order they were added.
             m.mutable_client_handle()->set_handle(1);
             for (uint32_t value : {1u, 2u}) {
                 auto* request = m.add_requests();
                 request->mutable_id();
                 request->set_value(value);
             }
         }),
         "0A 02 08 01 12 04 0A 00 10 01 12 04 0A 00 10 02"},

        {"Pcf without entries", Empty<qz::sd::Pcf>(), ""},
        {"QZPersistentCoordinateFrameRequestAll", Empty<qz::sd::QZPersistentCoordinateFrameRequestAll>(), ""},
        {"QZPersistentCoordinateFrameRequestAll.Reply 4 written when set",
         Build<qz::sd::QZPersistentCoordinateFrameRequestAll_Reply>([](auto& m) { m.set_result(4); }), "08 04"},
        {"QZPersistentCoordinateFrameRequestAll.Reply negative",
         Build<qz::sd::QZPersistentCoordinateFrameRequestAll_Reply>([](auto& m) { m.set_result(-2); }),
         "08 FE " + Repeat("FF", 8) + "01"},

        {"QZRaycastResult state -1 is a ten-byte varint",
         Build<qz::sd::QZRaycastResult>([](auto& m) {
             // State -1 is sign-extended to 64 bits on the wire, so it takes ten bytes after its
             // tag 20.
             SetVec3(m.mutable_vector_1());
             SetVec3(m.mutable_vector_2());
             m.set_value(0);
             m.set_state(qz::sd::QZRaycastResult_QZRaycastResultState_QZ_RAYCAST_RESULT_STATE_MINUS_1);
         }),
         "0A 0F " + kVec3Zero + "12 0F " + kVec3Zero + "1D " + kFloatZero + "20 " + kVarintMinusOne},
        {"QZRaycastRequest.Reply result 4 written when set",
         Build<qz::sd::QZRaycastRequest_Reply>([](auto& m) { m.set_result(4); m.mutable_handle()->set_handle(0); }),
         "08 04 12 02 08 00"},

        {"QZImageTrackerInitSettings", Empty<qz::sd::QZImageTrackerInitSettings>(), ""},
        {"QZImageTrackerTargetResult status 1 written when set",
         Build<qz::sd::QZImageTrackerTargetResult>([](auto& m) {
             // Status 1 is also what the field reads when unset, but because it is set here it is
             // written.
             m.set_status(qz::sd::QZ_IMAGE_TRACKER_TARGET_STATUS_1);
         }),
         "08 01"},
        {"QZImageTrackerTargetStaticData with an empty identifier",
         Build<qz::sd::QZImageTrackerTargetStaticData>([](auto& m) { m.mutable_coordinate_frame(); }), "0A 00"},
        {"QZImageTrackerAddTargetFromArray without image data",
         Build<qz::sd::QZImageTrackerAddTargetFromArray>([](auto& m) {
             // Without set_image_data, field 6 is absent. The next row sets it to an empty string
             // and gains 32 00.
             m.mutable_tracker_handle()->set_handle(1);
             FillTargetSettings(m.mutable_target_settings());
             m.set_width(2);
             m.set_height(3);
             m.set_format(qz::sd::QZ_IMAGE_TRACKER_IMAGE_FORMAT_0);
         }),
         "0A 02 08 01 " + kTargetSettingsZero + "18 02 20 03 28 00"},
        {"QZImageTrackerAddTargetFromArray with empty image data",
         Build<qz::sd::QZImageTrackerAddTargetFromArray>([](auto& m) {
             m.mutable_tracker_handle()->set_handle(1);
             FillTargetSettings(m.mutable_target_settings());
             m.set_width(2);
             m.set_height(3);
             m.set_format(qz::sd::QZ_IMAGE_TRACKER_IMAGE_FORMAT_0);
             m.set_image_data("");
         }),
         "0A 02 08 01 " + kTargetSettingsZero + "18 02 20 03 28 00 32 00"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = c.build();
        // Fatal: an incomplete built message ends the whole test at this row, before any of its
        // bytes are compared.
        ASSERT_TRUE(message->IsInitialized());
        const std::string encoded = message->SerializeAsString();
        // Hex turns the raw encoding into text so that it can be matched against the expected hex.
        EXPECT_EQ(Hex(encoded), Canonical(c.hex));
        // The size computed without encoding must equal the length that was actually produced.
        EXPECT_EQ(message->ByteSizeLong(), encoded.size());

        // New returns an empty message of the same concrete type; the unique_ptr owns it.
        std::unique_ptr<MessageLite> decoded(message->New());
        ASSERT_TRUE(decoded->ParseFromString(encoded));
        // Decoding and then re-encoding must give back the same bytes, so a round trip neither
        // loses nor reorders anything.
        EXPECT_EQ(Hex(decoded->SerializeAsString()), Canonical(c.hex));
    }
}

// A decoding row, given as raw input rather than as a built message.
struct DecodeCase {
    const char* name;
    // Creates a new empty message of the target type. It is called twice per row, so the full and
    // partial decodes start from separate objects.
    Builder empty;
    std::string input;
    bool complete;            // whether a full (required-checking) decode succeeds
    std::string reencoded;    // what the partially decoded message writes back
    // Extra assertions on the partially decoded message; nullptr skips them.
    std::function<void(const MessageLite&)> check;
};

// Adapts a check written for the concrete type M to one taking MessageLite. The static_cast is
// valid only when M is the type that the row's empty builder creates.
template <class M, class F>
std::function<void(const MessageLite&)> Expect(F check) {
    return [check](const MessageLite& m) { check(static_cast<const M&>(m)); };
}

// Input that is not in the canonical form: other packing, out-of-range enum values, undeclared
// field numbers, repeated oneof members. Decoding keeps what it does not store and writes it back
// after the known fields.
TEST(DeviceSchemaWire, DecodingKeepsWhatItCannotStore) {
    // Fields 1 to 3 of an eye state, each 1.0.
    const std::string kEyeStateHead = "0D " + kFloatOne + "15 " + kFloatOne + "1D " + kFloatOne;
    // Field 6 holding the 15-byte zero vector.
    const std::string kHandStateTail = "32 0F " + kVec3Zero;
    // An enum value outside its declared set is not stored. The field reads as unset with its
    // default, the raw varint is kept as unknown data, and a required field left unset this way
    // makes the message fail the full decode.
    const std::vector<DecodeCase> cases = {
        {"SurfaceFormat 8 leaves RenderTarget.format unset", Empty<qz::sd::RenderTarget>(), "08 08 10 01 18 01", false,
         "10 01 18 01 08 08", Expect<qz::sd::RenderTarget>([](const auto& m) { EXPECT_FALSE(m.has_format()); })},
        {"Options field 2 is kept and written after field 4", Empty<qz::sd::Options>(), "08 00 10 05 18 00 20 00",
         true, "08 00 18 00 20 00 10 05", nullptr},
        {"serializer type 3 goes to the unknown fields", Empty<qz::sd::CreateClient_Reply>(), "08 00 18 03", true,
         "08 00 18 03",
         Expect<qz::sd::CreateClient_Reply>([](const auto& m) { EXPECT_EQ(m.serializer_types_size(), 0); })},
        {"serializer types accepted packed", Empty<qz::sd::CreateClient_Reply>(), "08 00 1A 02 01 02", true,
         "08 00 18 01 18 02", nullptr},
        {"serializer types accepted mixed", Empty<qz::sd::CreateClient_Reply>(), "08 00 18 00 1A 02 02 01", true,
         "08 00 18 00 18 02 18 01", nullptr},
        {"packed serializer type 3 is not appended", Empty<qz::sd::CreateClient_Reply>(), "08 00 1A 02 01 03", true,
         "08 00 18 01 18 03",
         Expect<qz::sd::CreateClient_Reply>([](const auto& m) {
             // In the packed 01 03, 1 is a valid type and is stored. 3 is not, so it is kept as
             // unknown data and written back unpacked, as 18 03, after the stored element.
             ASSERT_EQ(m.serializer_types_size(), 1);
             EXPECT_EQ(m.serializer_types(0), qz::rss::RESOURCE_SERIALIZER_TYPE_1);
         })},
        {"return code 5 leaves StartNewContract.Reply incomplete", Empty<qz::sd::StartNewContract_Reply>(),
         "08 00 10 05 18 00 22 18 08 00 12 14 0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 25 00 00 00 00", false,
         "08 00 18 00 22 18 08 00 12 14 0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 00 25 00 00 00 00 10 05",
         Expect<qz::sd::StartNewContract_Reply>([](const auto& m) { EXPECT_FALSE(m.has_return_code()); })},
        {"QZResult 8 leaves DestroyClient.Reply incomplete", Empty<qz::sd::DestroyClient_Reply>(), "08 08", false,
         "08 08", nullptr},

        {"QZEyeTrackingError 2 stays unknown", Empty<qz::sd::QZEyeTrackingState>(),
         kEyeStateHead + "20 00 28 00 30 02 38 00", false, kEyeStateHead + "20 00 28 00 38 00 30 02",
         Expect<qz::sd::QZEyeTrackingState>([](const auto& m) { EXPECT_FALSE(m.has_error()); })},
        {"bool read from varint 2 is true and written as 1", Empty<qz::sd::QZEyeTrackingState>(),
         kEyeStateHead + "20 02 28 00 30 00 38 00", true, kEyeStateHead + "20 01 28 00 30 00 38 00",
         Expect<qz::sd::QZEyeTrackingState>([](const auto& m) { EXPECT_TRUE(m.second_flag()); })},

        {"key pose 11 reads 9 and is written back after field 7", Empty<qz::sd::QZHandTrackingHandState>(),
         "08 0B 15 " + kFloatOne + kHandStateTail + "38 01", false,
         "15 " + kFloatOne + kHandStateTail + "38 01 08 0B",
         Expect<qz::sd::QZHandTrackingHandState>([](const auto& m) {
             // The field is unset after decoding, so the accessor returns the declared default 9
             // rather than the 11 from the input.
             EXPECT_FALSE(m.has_key_pose());
             EXPECT_EQ(m.key_pose(), qz::sd::QZ_HAND_TRACKING_KEY_POSE_9);
         })},
        {"hand-state floats accepted packed, mask accepted unpacked", Empty<qz::sd::QZHandTrackingHandState>(),
         "08 09 15 " + kFloatOne + "1A 08 " + kFloatZero + kFloatOne + "22 04 " + kFloatOne + "28 01 28 00 " +
             kHandStateTail,
         true,
         "08 09 15 " + kFloatOne + "1D " + kFloatZero + "1D " + kFloatOne + "25 " + kFloatOne + "2A 02 01 00 " +
             kHandStateTail,
         nullptr},
        {"configuration mask accepted unpacked", Empty<qz::sd::QZHandTrackingConfiguration>(),
         "08 01 08 00 10 00 18 00 20 00", true, "0A 02 01 00 10 00 18 00 20 00", nullptr},
        {"filter level 3 leaves the configuration incomplete", Empty<qz::sd::QZHandTrackingConfiguration>(),
         "10 00 18 03 20 00", false, "10 00 20 00 18 03", nullptr},

        {"controller mask packed then single gives three flags",
         Empty<qz::sd::QZInputControllerState_Controller>(),
         kControllerHead + "52 02 01 00 50 01 " + kControllerTail, true,
         kControllerHead + "52 03 01 00 01 " + kControllerTail,
         Expect<qz::sd::QZInputControllerState_Controller>([](const auto& m) { EXPECT_EQ(m.mask_size(), 3); })},
        {"controller field 5 is kept after field 16", Empty<qz::sd::QZInputControllerState_Controller>(),
         "28 05 " + kControllerHead + kControllerTail, true, kControllerHead + kControllerTail + "28 05", nullptr},
        {"controller mode 4 leaves the stream incomplete", Empty<qz::sd::QZControllerStream>(), "08 00 10 04", false,
         "08 00 10 04", Expect<qz::sd::QZControllerStream>([](const auto& m) { EXPECT_FALSE(m.has_mode()); })},
        {"controller mode 4 leaves the system state incomplete", Empty<qz::sd::QZControllerSystemState>(),
         "0A 08 08 00 12 04 08 00 10 04 10 00", false, "0A 08 08 00 12 04 08 00 10 04 10 00", nullptr},

        {"raycast state 3 is kept", Empty<qz::sd::QZRaycastResult>(),
         "0A 0F " + kVec3Zero + "12 0F " + kVec3Zero + "1D " + kFloatZero + "20 03", false,
         "0A 0F " + kVec3Zero + "12 0F " + kVec3Zero + "1D " + kFloatZero + "20 03",
         Expect<qz::sd::QZRaycastResult>([](const auto& m) {
             // 3 lies outside -1..2, so the accessor returns the default -1 while the 20 03 bytes
             // travel back unchanged.
             EXPECT_FALSE(m.has_state());
             EXPECT_EQ(m.state(), qz::sd::QZRaycastResult_QZRaycastResultState_QZ_RAYCAST_RESULT_STATE_MINUS_1);
         })},
        {"target status 3 reads 1 and is kept", Empty<qz::sd::QZImageTrackerTargetResult>(), "08 03", false, "08 03",
         Expect<qz::sd::QZImageTrackerTargetResult>([](const auto& m) {
             // 3 lies outside 0..2, so the field stays unset and reads its default 1.
             EXPECT_FALSE(m.has_status());
             EXPECT_EQ(m.status(), qz::sd::QZ_IMAGE_TRACKER_TARGET_STATUS_1);
         })},
        {"image format -1 is kept", Empty<qz::sd::QZImageTrackerAddTargetFromArray>(),
         "0A 02 08 01 12 0B 0A 00 15 " + kFloatZero + "18 00 20 00 18 02 20 03 28 " + kVarintMinusOne, false,
         "0A 02 08 01 12 0B 0A 00 15 " + kFloatZero + "18 00 20 00 18 02 20 03 28 " + kVarintMinusOne, nullptr},
        {"meshing result is a plain uint32", Empty<qz::sd::QZMeshingDestroyClient_Reply>(), "08 FF FF FF FF 0F", true,
         "08 FF FF FF FF 0F", nullptr},

        {"codec type 2 reads 1 and is kept", Empty<qz::rss::Codec>(), "08 02", false, "08 02",
         Expect<qz::rss::Codec>([](const auto& m) {
             // CodecType holds only 1, so 2 is not stored. The type reads the default 1, and
             // because it is unset the message fails the full decode.
             EXPECT_FALSE(m.has_type());
             EXPECT_EQ(m.type(), qz::rss::Codec_CodecType_CODEC_TYPE_1);
         })},
        {"outcome 500 is valid", Empty<qz::rss::SerializationResult>(), "08 F4 03 10 00 18 00", true,
         "08 F4 03 10 00 18 00", nullptr},
        {"outcome 2 is kept", Empty<qz::rss::SerializationResult>(), "08 02 10 00 18 00", false, "10 00 18 00 08 02",
         nullptr},
        {"outcome 499 is kept", Empty<qz::rss::SerializationResult>(), "08 F3 03 10 00 18 00", false,
         "10 00 18 00 08 F3 03", nullptr},
        {"contract-info field 2 is unknown data", Empty<qz::rss::ContractInfo>(), "08 01 10 07", true, "08 01 10 07",
         Expect<qz::rss::ContractInfo>([](const auto& m) { EXPECT_EQ(m.value_1(), 1u); })},
        {"a later serializer member replaces the earlier one", Empty<qz::rss::ResourceSerializer>(),
         "08 00 1A 00 2A 04 08 01 10 02", true, "08 00 2A 04 08 01 10 02",
         Expect<qz::rss::ResourceSerializer>([](const auto& m) {
             // Fields 3 and 5 are both members of one oneof. The later one, 2A, wins, and the
             // earlier 1A 00 disappears from the re-encoding.
             EXPECT_EQ(m.info_case(), qz::rss::ResourceSerializer::kGpuInfo);
             EXPECT_FALSE(m.has_default_info());
         })},

        {"identifier accepted unpacked", Empty<qz::sd::QZCoordinateFrameUID>(), "08 01 08 02", true, "0A 02 01 02",
         nullptr},
        {"identifier accepted mixed", Empty<qz::sd::QZCoordinateFrameUID>(), "0A 01 01 08 02", true, "0A 02 01 02",
         nullptr},
        {"matrix accepted unpacked", Empty<qz::math::QZMat4f>(), "0D " + kFloatOne + "0D 00 00 00 40", true,
         "0A 08 " + kFloatOne + "00 00 00 40", nullptr},
        {"quaternion without w reads 1 but is incomplete", Empty<qz::math::QZQuaternionf>(),
         "0D " + kFloatZero + "15 " + kFloatZero + "1D " + kFloatZero, false,
         "0D " + kFloatZero + "15 " + kFloatZero + "1D " + kFloatZero,
         Expect<qz::math::QZQuaternionf>([](const auto& m) { EXPECT_EQ(m.w(), 1.0f); })},

        {"a later descriptor kind replaces the earlier one", Empty<qz::bd::BufferDescriptor>(),
         "1A 00 2A 02 08 07 30 00", true, "2A 02 08 07 30 00",
         Expect<qz::bd::BufferDescriptor>([](const auto& m) {
             // The raw kind (1A 00) is replaced by the image-tracker kind (2A 02 08 07), whose
             // value 7 is read back.
             EXPECT_EQ(m.descriptor_case(), qz::bd::BufferDescriptor::kImageTrackerTarget);
             EXPECT_FALSE(m.has_raw_buffer());
             EXPECT_EQ(m.image_tracker_target().value(), 7u);
         })},
        {"data-array type 6 makes the whole descriptor incomplete", Empty<qz::bd::BufferDescriptor>(),
         "12 10 0A 0E 08 00 10 00 1A 08 08 06 10 00 18 00 20 00 30 00", false,
         "12 10 0A 0E 08 00 10 00 1A 08 10 00 18 00 20 00 08 06 30 00", nullptr},
        {"audio request keeps unknown fields", Empty<qz::sd::QZAudioInitializeContext>(), "08 01 12 02 AB CD", true,
         "08 01 12 02 AB CD", nullptr},
        {"audio result is a plain int32", Empty<qz::sd::QZAudioInitializeContext_Reply>(),
         "08 " + kVarintMinusOne + "15 " + kFloatZero, true, "08 " + kVarintMinusOne + "15 " + kFloatZero,
         Expect<qz::sd::QZAudioInitializeContext_Reply>([](const auto& m) { EXPECT_EQ(m.result(), -1); })},
    };

    // The runtime logs every decode that lacks a required field; here that is expected.
    google::protobuf::LogSilencer quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes turns the hex text into the raw input.
        const std::string input = Bytes(c.input);
        auto full = c.empty();
        // A full parse fails whenever a required field ends up unset, including one whose only
        // value was out of range.
        EXPECT_EQ(full->ParseFromString(input), c.complete);

        auto partial = c.empty();
        // Fatal: every input here must decode partially; only the required-field check separates
        // the two kinds of parse.
        ASSERT_TRUE(partial->ParsePartialFromString(input));
        EXPECT_EQ(partial->IsInitialized(), c.complete);
        // Partial serialization lets an incomplete message encode, so rows that fail the full
        // decode still have their write-back compared.
        EXPECT_EQ(Hex(partial->SerializePartialAsString()), Canonical(c.reencoded));
        if (c.check) {
            c.check(*partial);
        }
    }
}

// A built message and whether it passes the required-field check.
struct CompletenessCase {
    const char* name;
    Builder build;
    bool complete;
};

// Required fields count at every depth; a message that fails the check does not decode.
TEST(DeviceSchemaWire, RequiredFieldsDecideCompletenessAtEveryDepth) {
    // Each row leaves out one required field at some depth, or shows that a structure lacking an
    // optional or repeated part is still complete.
    const std::vector<CompletenessCase> cases = {
        {"new QZHandle", Empty<qz::sd::QZHandle>(), false},
        {"new QZSnapshot", Empty<qz::sd::QZSnapshot>(), false},
        {"QZMat4f never needs anything", Empty<qz::math::QZMat4f>(), true},
        {"QZTransform with a quaternion lacking w",
         Build<qz::math::QZTransform>([](auto& m) {
             // SetIdentity fills the whole transform, then only the rotation's w is cleared. The
             // nested quaternion alone makes the transform incomplete.
             SetIdentity(&m);
             m.mutable_rotation()->clear_w();
         }),
         false},
        {"pair whose transform lacks a field",
         Build<qz::sd::QZSnapshotTransformPair>([](auto& m) {
             // Only z of the nested position is cleared; the failure propagates two levels up to
             // the pair.
             m.mutable_coordinate_frame();
             SetIdentity(m.mutable_transform());
             m.mutable_transform()->mutable_position()->clear_z();
         }),
         false},

        {"BufferDescriptor kind without value",
         Build<qz::bd::BufferDescriptor>([](auto& m) { m.mutable_raw_buffer(); }), false},
        {"FrameBufferDescriptor whose package lacks field 1",
         Build<qz::bd::FrameBufferDescriptor>([](auto& m) {
             // mutable_resource_package without a setter leaves a package that is present but
             // lacks its field 1.
             m.set_value(0);
             m.mutable_resource_package();
         }),
         false},
        {"FrameBufferDescriptor kind with a complete package",
         Build<qz::bd::BufferDescriptor>([](auto& m) {
             // The same package with field 1 set, reached through the descriptor's frame-buffer
             // kind, makes the whole descriptor complete.
             m.set_value(0);
             m.mutable_frame_buffer()->set_value(0);
             m.mutable_frame_buffer()->mutable_resource_package()->set_value(0);
         }),
         true},
        {"ResourcePackage with an incomplete resource",
         Build<qz::rss::ResourcePackage>([](auto& m) {
             // A resource with only value_1 set is incomplete, and so is the package holding it.
             m.set_value(0);
             m.add_resources()->set_value_1(0);
         }),
         false},
        {"ResourceSerializer without info",
         Build<qz::rss::ResourceSerializer>([](auto& m) { m.set_type(qz::rss::RESOURCE_SERIALIZER_TYPE_0); }), true},
        {"ResourceSerializer with gpu info lacking field 2",
         Build<qz::rss::ResourceSerializer>([](auto& m) {
             // gpu_info is present with only value_1 set, so its missing field 2 fails the
             // serializer. The previous row, with no info member at all, is complete.
             m.set_type(qz::rss::RESOURCE_SERIALIZER_TYPE_0);
             m.mutable_gpu_info()->set_value_1(0);
         }),
         false},
        {"ResourceSerializer with codec info holding a new codec",
         Build<qz::rss::ResourceSerializer>([](auto& m) {
             // An empty codec lacks its required type, two levels below the serializer.
             m.set_type(qz::rss::RESOURCE_SERIALIZER_TYPE_0);
             m.mutable_codec_info()->mutable_codec();
         }),
         false},
        {"ResourceContext with contract info lacking field 1",
         Build<qz::rss::ResourceContext>([](auto& m) { m.mutable_contract_info(); }), false},
        {"new Codec", Empty<qz::rss::Codec>(), false},

        {"new audio reply", Empty<qz::sd::QZAudioInitializeContext_Reply>(), false},
        {"new eye-tracking state", Empty<qz::sd::QZEyeTrackingState>(), false},
        {"get-state reply with a complete state",
         Build<qz::sd::QZEyeTrackingGetState_Reply>([](auto& m) {
             // Result 4 plus a fully filled state passes.
             m.set_result(4);
             FillEyeState(m.mutable_state());
         }),
         true},
        {"get-state reply whose state lacks a field",
         Build<qz::sd::QZEyeTrackingGetState_Reply>([](auto& m) {
             m.set_result(4);
             FillEyeState(m.mutable_state());
             // Clearing one flag inside the nested state is enough to fail the reply.
             m.mutable_state()->clear_third_flag();
         }),
         false},
        {"destroy request with a handle lacking its value",
         Build<qz::sd::QZEyeTrackingDestroy>([](auto& m) { m.mutable_tracker(); }), false},

        {"new FrameParams", Empty<qz::sd::FrameParams>(), false},
        {"CreateClient.Reply without result",
         Build<qz::sd::CreateClient_Reply>([](auto& m) {
             // Codec and serializer types are set, but the reply's own result is not.
             m.mutable_codec()->set_type(qz::rss::Codec_CodecType_CODEC_TYPE_1);
             m.add_serializer_types(qz::rss::RESOURCE_SERIALIZER_TYPE_1);
         }),
         false},
        {"CreateClient.Reply with a codec lacking its type",
         Build<qz::sd::CreateClient_Reply>([](auto& m) {
             // mutable_codec alone creates a codec without its required type.
             m.set_result(qz::sd::QZ_RESULT_0);
             m.mutable_codec();
         }),
         false},
        {"StartNewContract.Reply whose clip extents lack the transform",
         Build<qz::sd::StartNewContract_Reply>([](auto& m) {
             // The full extents lack their transform; the rest is the complete FillContractReply.
             FillContractReply(&m);
             auto* extents = m.mutable_clip_extents();
             extents->set_num_extents(0);
             extents->mutable_full_extents()->set_virtual_camera_id(0);
             extents->mutable_full_extents()->mutable_projection();
         }),
         false},
        {"StartNewContract.Reply with complete clip extents and extra listed ones",
         Build<qz::sd::StartNewContract_Reply>([](auto& m) {
             // num_extents says 5 while one extent is listed. The count is not checked against the
             // list; only each listed extent's own fields are.
             FillContractReply(&m);
             auto* extents = m.mutable_clip_extents();
             extents->set_num_extents(5);
             FillClipExtents(extents->mutable_full_extents());
             FillClipExtents(extents->add_virtual_camera_extents());
         }),
         true},
        {"StartNewContract.Reply whose camera lacks bottom_extent",
         Build<qz::sd::StartNewContract_Reply>([](auto& m) {
             // A camera lacking bottom_extent fails the reply even though the array's own fields
             // are set.
             FillContractReply(&m);
             auto* camera = m.mutable_virtual_camera_array()->add_virtual_cameras();
             FillCamera(camera);
             camera->clear_bottom_extent();
         }),
         false},
        {"camera array counting 3 while holding one camera",
         Build<qz::sd::VirtualCameraInfoArray>([](auto& m) {
             // Complete even though the count says 3 and only one camera is held, by the same rule
             // as num_extents above.
             m.set_num_virtual_cameras(3);
             SetRect(m.mutable_viewport());
             FillCamera(m.add_virtual_cameras());
         }),
         true},
        {"clip-extents array without full extents",
         Build<qz::sd::ClipExtentsInfoArray>([](auto& m) {
             // The listed extent is complete, but full_extents is absent, and that field is
             // required.
             m.set_num_extents(1);
             FillClipExtents(m.add_virtual_camera_extents());
         }),
         false},
        {"render targets without buffers",
         Build<qz::sd::RenderTargetsInfo>([](auto& m) {
             // No buffers are listed; an empty repeated field does not affect completeness.
             m.set_num_targets(0);
             m.set_value3(0);
             m.set_value4(0);
         }),
         true},
        {"render buffer with an incomplete depth target",
         Build<qz::sd::RenderBufferInfo>([](auto& m) {
             // The color target is complete; depth has only its width and lacks format and height.
             auto* color = m.mutable_color();
             color->set_format(qz::sd::SURFACE_FORMAT_0);
             color->set_width(1);
             color->set_height(1);
             m.mutable_depth()->set_width(1);
         }),
         false},
        {"StartNewContract with frame params lacking value6",
         Build<qz::sd::StartNewContract>([](auto& m) {
             // value6 is cleared after filling, so the nested params miss exactly one field.
             FillFrameParams(m.mutable_params());
             m.mutable_params()->clear_value6();
             m.set_value2(0);
         }),
         false},

        {"hand data without second hand",
         Build<qz::sd::QZHandTrackingData>([](auto& m) { FillHandState(m.mutable_first_hand()); }), false},
        {"hand state whose vector lacks z",
         Build<qz::sd::QZHandTrackingHandState>([](auto& m) {
             // Only z of the nested vector is cleared.
             FillHandState(&m);
             m.mutable_vector()->clear_z();
         }),
         false},
        {"static data with empty lists", Empty<qz::sd::QZHandTrackingStaticData>(), true},
        {"static data with a key point lacking its flag",
         Build<qz::sd::QZHandTrackingStaticData>([](auto& m) {
             // A key point holding only its frame_uid; its flag is missing.
             m.add_second_hand_key_points()->mutable_frame_uid();
         }),
         false},

        {"controller without optional vectors",
         Build<qz::sd::QZInputControllerState_Controller>([](auto& m) { FillController(&m); }), true},
        {"controller with a vector lacking a component",
         Build<qz::sd::QZInputControllerState_Controller>([](auto& m) {
             // Setting x makes the optional vector present, and a present vector must also have
             // its other components.
             FillController(&m);
             m.mutable_vector()->set_x(0);
         }),
         false},
        {"controller state whose gesture has seven of eight fields",
         Build<qz::sd::QZInputControllerState>([](auto& m) {
             // Controller and state fields are filled, then value_8 of the gesture two levels down
             // is cleared.
             m.set_controller_id(0);
             m.set_value(0);
             FillController(m.mutable_controller());
             m.mutable_controller()->mutable_touchpad_gesture()->clear_value_8();
         }),
         false},
        {"new controller reply", Empty<qz::sd::QZInputStartControllerFeedbackPatternVibe_Reply>(), false},

        {"mesh request with block requests but no handle",
         Build<qz::sd::QZMeshingRequestMesh>([](auto& m) {
             // A complete block request does not make up for the missing client handle.
             auto* request = m.add_requests();
             request->mutable_id();
             request->set_value(0);
         }),
         false},
        {"mesh request with a block request lacking its value",
         Build<qz::sd::QZMeshingRequestMesh>([](auto& m) {
             // The handle is set, but the block request holds only its empty id and lacks its
             // value.
             m.mutable_client_handle()->set_handle(0);
             m.add_requests()->mutable_id();
         }),
         false},
        {"mesh-info request whose box lacks a rotation component",
         Build<qz::sd::QZMeshingRequestMeshInfo>([](auto& m) {
             // Center and extents are full, while the rotation gets only x, y and z and lacks its
             // remaining required component.
             m.mutable_client_handle()->set_handle(0);
             auto* box = m.mutable_extents();
             SetVec3(box->mutable_center());
             SetVec3(box->mutable_extents());
             box->mutable_rotation()->set_x(0);
             box->mutable_rotation()->set_y(0);
             box->mutable_rotation()->set_z(0);
         }),
         false},
        {"new meshing settings", Empty<qz::sd::QZMeshingSettings>(), false},

        {"frame entry without state",
         Build<qz::sd::Pcf>([](auto& m) {
             // pcf_state is optional, so without it both the entry and the Pcf are complete.
             auto* entry = m.add_data();
             entry->mutable_cfuid();
             SetIdentity(entry->mutable_transform());
         }),
         true},
        {"frame entry whose state lacks a value",
         Build<qz::sd::Pcf>([](auto& m) {
             auto* entry = m.add_data();
             entry->mutable_cfuid();
             SetIdentity(entry->mutable_transform());
             // Once pcf_state is present with only value_1, its other required fields fail the
             // check.
             entry->mutable_pcf_state()->set_value_1(0);
         }),
         false},
        {"new frame reply", Empty<qz::sd::QZPersistentCoordinateFrameRequestAll_Reply>(), false},

        {"raycast request whose query lacks its flag",
         Build<qz::sd::QZRaycastRequest>([](auto& m) {
             // Every vector and value of the query is set, but its flag is not.
             auto* query = m.mutable_query();
             SetVec3(query->mutable_vector_1());
             SetVec3(query->mutable_vector_2());
             SetVec3(query->mutable_vector_3());
             query->set_value_1(0);
             query->set_value_2(0);
             query->set_value_3(0);
         }),
         false},
        {"new raycast result", Empty<qz::sd::QZRaycastResult>(), false},

        {"new target result", Empty<qz::sd::QZImageTrackerTargetResult>(), false},
        {"remove-target request whose target handle lacks its value",
         Build<qz::sd::QZImageTrackerRemoveTarget>([](auto& m) {
             // The tracker handle is complete; the target handle exists but holds no value.
             m.mutable_tracker_handle()->set_handle(0);
             m.mutable_target_handle();
         }),
         false},
    };

    // Keeps the runtime's log output quiet while the incomplete messages below are parsed.
    google::protobuf::LogSilencer quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = c.build();
        EXPECT_EQ(message->IsInitialized(), c.complete);

        // Partial serialization lets the incomplete rows be encoded for the decode checks.
        const std::string encoded = message->SerializePartialAsString();
        std::unique_ptr<MessageLite> decoded(message->New());
        // The full parse must agree with IsInitialized on the original, so completeness survives
        // encoding.
        EXPECT_EQ(decoded->ParseFromString(encoded), c.complete);
        // Fatal: the partial parse must accept every encoding produced here.
        ASSERT_TRUE(decoded->ParsePartialFromString(encoded));
        // A partial decode followed by an encode must reproduce the bytes exactly, whether the
        // message is complete or not.
        EXPECT_EQ(Hex(decoded->SerializePartialAsString()), Hex(encoded));
    }
}

// A named defaults check; run holds all of its expectations.
struct DefaultCase {
    const char* name;
    std::function<void()> run;
};

// Checks the defaults on a new message, on the shared default instance, and after a set-then-clear.
template <class M, class Fill, class Check>
std::function<void()> Defaults(Fill fill, Check check) {
    // check runs on three objects that must all read as unset: a new message, the shared default
    // instance, and a message that was filled and then cleared.
    return [fill, check]() {
        M fresh;
        check(fresh);
        check(M::default_instance());
        M cleared;
        fill(cleared);
        // Clear must restore the declared defaults rather than keep the filled values; for
        // example, a quaternion set to w 5 reads 1 again.
        cleared.Clear();
        check(cleared);
        // After Clear nothing is present, so the message encodes to zero bytes even where its
        // fields read non-zero defaults.
        EXPECT_EQ(cleared.ByteSizeLong(), 0u);
    };
}

TEST(DeviceSchemaWire, DefaultsReadAsDeclaredWhileUnset) {
    const std::vector<DefaultCase> cases = {
        {"quaternion reads the identity rotation",
         Defaults<qz::math::QZQuaternionf>([](auto& m) { m.set_w(5); m.set_x(2); },
                                           [](const auto& m) {
                                               // w reads its declared default 1 while unset; x has
                                               // no declared default and reads 0.
                                               EXPECT_EQ(m.x(), 0.0f);
                                               EXPECT_EQ(m.w(), 1.0f);
                                               EXPECT_FALSE(m.has_w());
                                           })},
        {"unset transform rotation reads the identity",
         Defaults<qz::math::QZTransform>([](auto& m) { m.mutable_rotation()->set_w(3); },
                                         [](const auto& m) { EXPECT_EQ(m.rotation().w(), 1.0f); })},
        {"handle reads all ones",
         Defaults<qz::sd::QZHandle>([](auto& m) { m.set_handle(3); },
                                    [](const auto& m) {
                                        // The handle's default is all 64 bits set, not 0.
                                        EXPECT_EQ(m.handle(), std::numeric_limits<uint64_t>::max());
                                        EXPECT_FALSE(m.has_handle());
                                    })},
        {"codec reads its only type",
         Defaults<qz::rss::Codec>([](auto& m) { m.set_value(3); },
                                  [](const auto& m) {
                                      EXPECT_EQ(m.type(), qz::rss::Codec_CodecType_CODEC_TYPE_1);
                                      EXPECT_FALSE(m.has_type());
                                  })},
        {"audio reply reads result 4",
         Defaults<qz::sd::QZAudioInitializeContext_Reply>([](auto& m) { m.set_result(0); },
                                                          [](const auto& m) {
                                                              // result reads 4 while unset; init_value has no
                                                              // declared default and reads 0.
                                                              EXPECT_EQ(m.result(), 4);
                                                              EXPECT_EQ(m.init_value(), 0.0f);
                                                          })},
        {"eye-tracking state reads three ones",
         Defaults<qz::sd::QZEyeTrackingState>([](auto& m) { FillEyeState(&m); m.set_first_value(0); },
                                              [](const auto& m) {
                                                  // Each of the three values reads 1.0 while unset;
                                                  // the flag and the error read false and the first
                                                  // error value.
                                                  EXPECT_EQ(m.first_value(), 1.0f);
                                                  EXPECT_EQ(m.second_value(), 1.0f);
                                                  EXPECT_EQ(m.third_value(), 1.0f);
                                                  EXPECT_FALSE(m.second_flag());
                                                  EXPECT_EQ(m.error(), qz::sd::QZ_EYE_TRACKING_ERROR_0);
                                              })},
        {"eye-tracking replies read result 4",
         Defaults<qz::sd::QZEyeTrackingGetState_Reply>([](auto& m) { m.set_result(0); },
                                                       [](const auto& m) {
                                                           EXPECT_EQ(m.result(), 4);
                                                           EXPECT_EQ(m.state().first_value(), 1.0f);
                                                       })},
        {"frame params read 1 and 1000",
         Defaults<qz::sd::FrameParams>([](auto& m) { FillFrameParams(&m); m.set_value7(3); m.set_value8(2); },
                                       [](const auto& m) {
                                           // value7 reads 1 and value8 reads 1000 while unset;
                                           // value9 reads false.
                                           EXPECT_EQ(m.value7(), 1);
                                           EXPECT_EQ(m.value8(), 1000.0f);
                                           EXPECT_FALSE(m.value9());
                                           EXPECT_FALSE(m.has_value8());
                                       })},
        {"graphics replies read result 0",
         Defaults<qz::sd::StartNewContract_Reply>([](auto& m) { FillContractReply(&m); },
                                                  [](const auto& m) {
                                                      EXPECT_EQ(m.result(), qz::sd::QZ_RESULT_0);
                                                      EXPECT_EQ(m.return_code(),
                                                                qz::sd::StartNewContract_ReturnCode_RETURN_CODE_0);
                                                  })},
        {"hand state reads key pose 9 and value 1",
         Defaults<qz::sd::QZHandTrackingHandState>([](auto& m) { FillHandState(&m); m.set_value(3); },
                                                   [](const auto& m) {
                                                       // Key pose 9 and value 1.0 while unset; flag reads
                                                       // false.
                                                       EXPECT_EQ(m.key_pose(), qz::sd::QZ_HAND_TRACKING_KEY_POSE_9);
                                                       EXPECT_EQ(m.value(), 1.0f);
                                                       EXPECT_FALSE(m.flag());
                                                   })},
        {"unset hand of hand data reads the hand-state defaults",
         Defaults<qz::sd::QZHandTrackingData>([](auto& m) { m.mutable_first_hand()->set_value(3); },
                                              [](const auto& m) {
                                                  // An unset sub-message reads as that type's
                                                  // defaults, so first_hand().key_pose() is 9 without
                                                  // first_hand ever being created.
                                                  EXPECT_EQ(m.first_hand().key_pose(),
                                                            qz::sd::QZ_HAND_TRACKING_KEY_POSE_9);
                                                  EXPECT_EQ(m.second_hand().value(), 1.0f);
                                              })},
        {"hand-tracking replies read result 8",
         Defaults<qz::sd::QZHandTrackingGetConfiguration_Reply>([](auto& m) { m.set_result(0); },
                                                                [](const auto& m) { EXPECT_EQ(m.result(), 8); })},
        {"controller reads type 1 and dof 2",
         Defaults<qz::sd::QZInputControllerState_Controller>([](auto& m) { FillController(&m); m.set_dof(qz::sd::QZ_INPUT_CONTROLLER_DOF_0); },
                                                             [](const auto& m) {
                                                                 // type and dof read 1 and 2 while has_type and
                                                                 // has_dof report them unset; the mask is empty.
                                                                 EXPECT_EQ(m.type(), qz::sd::QZ_INPUT_CONTROLLER_TYPE_1);
                                                                 EXPECT_EQ(m.dof(), qz::sd::QZ_INPUT_CONTROLLER_DOF_2);
                                                                 EXPECT_FALSE(m.has_type());
                                                                 EXPECT_FALSE(m.has_dof());
                                                                 EXPECT_EQ(m.mask_size(), 0);
                                                             })},
        {"controller feedback replies read result 0",
         Defaults<qz::sd::QZInputStartControllerFeedbackPatternLED_Reply>(
             [](auto& m) { m.set_result(3); }, [](const auto& m) { EXPECT_EQ(m.result(), 0); })},
        {"meshing replies read result 0",
         Defaults<qz::sd::QZMeshingCreateClient_Reply>([](auto& m) { m.set_result(3); },
                                                       [](const auto& m) {
                                                           // The reply's result reads 0, and its unset handle
                                                           // reads the handle default of all ones.
                                                           EXPECT_EQ(m.result(), 0u);
                                                           EXPECT_EQ(m.client_handle().handle(),
                                                                     std::numeric_limits<uint64_t>::max());
                                                       })},
        {"frame reply reads result 4",
         Defaults<qz::sd::QZPersistentCoordinateFrameRequestAll_Reply>(
             [](auto& m) { m.set_result(0); }, [](const auto& m) { EXPECT_EQ(m.result(), 4); })},
        {"raycast result reads state -1",
         Defaults<qz::sd::QZRaycastResult>(
             [](auto& m) { m.set_state(qz::sd::QZRaycastResult_QZRaycastResultState_QZ_RAYCAST_RESULT_STATE_2); },
             [](const auto& m) {
                 // State reads -1 while unset, value reads 0, and vector_1 is not present.
                 EXPECT_EQ(m.state(), qz::sd::QZRaycastResult_QZRaycastResultState_QZ_RAYCAST_RESULT_STATE_MINUS_1);
                 EXPECT_EQ(m.value(), 0.0f);
                 EXPECT_FALSE(m.has_vector_1());
             })},
        {"raycast replies read result 4",
         Defaults<qz::sd::QZRaycastGetResult_Reply>([](auto& m) { m.set_result(0); },
                                                    [](const auto& m) { EXPECT_EQ(m.result(), 4); })},
        {"target result reads status 1",
         Defaults<qz::sd::QZImageTrackerTargetResult>(
             [](auto& m) { m.set_status(qz::sd::QZ_IMAGE_TRACKER_TARGET_STATUS_2); },
             [](const auto& m) { EXPECT_EQ(m.status(), qz::sd::QZ_IMAGE_TRACKER_TARGET_STATUS_1); })},
        {"image-tracking replies read result 4",
         Defaults<qz::sd::QZImageTrackerGetTargetResult_Reply>(
             [](auto& m) { m.set_result(0); },
             [](const auto& m) {
                 // The nested target result, unset, reads status 1 like a standalone one.
                 EXPECT_EQ(m.result(), 4);
                 EXPECT_EQ(m.target_result().status(), qz::sd::QZ_IMAGE_TRACKER_TARGET_STATUS_1);
             })},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row checks a new message, the default instance and a filled-then-cleared message.
        c.run();
    }
}

TEST(DeviceSchemaWire, OneofMembersReplaceEachOtherAndMergesAppend) {
    qz::rss::ResourceSerializer serializer;
    serializer.set_type(qz::rss::RESOURCE_SERIALIZER_TYPE_2);
    // Setting codec_info after gpu_info switches the oneof and discards the gpu value 1.
    serializer.mutable_gpu_info()->set_value_1(1);
    serializer.mutable_codec_info()->set_value_1(2);
    EXPECT_EQ(serializer.info_case(), qz::rss::ResourceSerializer::kCodecInfo);
    EXPECT_FALSE(serializer.has_gpu_info());
    // The accessor of an inactive member returns a default instance, so value_1 reads 0, not 1.
    EXPECT_EQ(serializer.gpu_info().value_1(), 0u);
    // After clear_info no member is active.
    serializer.clear_info();
    EXPECT_EQ(serializer.info_case(), qz::rss::ResourceSerializer::INFO_NOT_SET);

    // Merging a descriptor of another kind replaces the kind; Clear forgets kind and value.
    qz::bd::BufferDescriptor target;
    target.set_value(1);
    target.mutable_raw_buffer();
    qz::bd::BufferDescriptor source;
    // The source sets no value and holds the image-tracker kind.
    source.mutable_image_tracker_target()->set_value(9);
    // The merge replaces the target's raw kind with the image-tracker kind and keeps the target's
    // value 1, since the source has none.
    target.MergeFrom(source);
    EXPECT_EQ(target.descriptor_case(), qz::bd::BufferDescriptor::kImageTrackerTarget);
    EXPECT_EQ(target.value(), 1u);
    EXPECT_EQ(target.image_tracker_target().value(), 9u);
    // The copy constructor carries the oneof kind and its contents, so both encode identically.
    qz::bd::BufferDescriptor copy(target);
    EXPECT_EQ(copy.SerializeAsString(), target.SerializeAsString());
    // Clear forgets both the kind and the plain field.
    target.Clear();
    EXPECT_EQ(target.descriptor_case(), qz::bd::BufferDescriptor::DESCRIPTOR_NOT_SET);
    EXPECT_FALSE(target.has_value());

    qz::sd::QZCoordinateFrameUID first;
    first.add_data(1);
    first.add_data(2);
    qz::sd::QZCoordinateFrameUID second;
    second.add_data(3);
    // Repeated fields append on merge: 1 and 2, then 3, packed as 0A 03 01 02 03.
    first.MergeFrom(second);
    EXPECT_EQ(Hex(first.SerializeAsString()), "0A 03 01 02 03");

    // Unknown fields travel with a merge and are dropped by Clear.
    qz::rss::ContractInfo withUnknown;
    // ContractInfo declares no field 2, so 10 07 is kept as unknown data.
    ASSERT_TRUE(withUnknown.ParseFromString(Bytes("08 01 10 07")));
    qz::rss::ContractInfo merged;
    // The unknown 10 07 is carried over by the merge and written after field 1.
    merged.MergeFrom(withUnknown);
    EXPECT_EQ(Hex(merged.SerializeAsString()), "08 01 10 07");
    // Clear drops the unknown data as well, leaving zero bytes.
    merged.Clear();
    EXPECT_EQ(merged.ByteSizeLong(), 0u);
}

}  // namespace
