// The 25 built-in channel types as the tests see them: display name, and a small event of the
// type with every required field set (at every depth), so it can travel on the wire.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "channels.pb.h"

namespace channeltest {

// One row per built-in channel type; the tests match the display name against the registrar's
// channel creators, the decoded data's GetTypeName and ToString, and the channel type of a
// descriptor, so it must be the registered name exactly.
struct ChannelTypeRow {
    std::string displayName;
    // Builds a new event on each call, owned by the caller; the tests call it several times per
    // row and compare serialized bytes, so every call must fill in the same values.
    std::function<std::unique_ptr<google::protobuf::MessageLite>()> makeEvent;
};

// Writes all three components, so a vector passed here ends up complete whatever it held before.
inline void SetVec3(qz::math::QZVec3f* vector, float x, float y, float z) {
    vector->set_x(x);
    vector->set_y(y);
    vector->set_z(z);
}

// Fills a transform's rotation and position with fixed values; every row that nests a transform
// uses this, so they all carry the same one.
inline void SetTransform(qz::math::QZTransform* transform) {
    // mutable_rotation creates the sub-message if it is absent, and that is what makes it present
    // on the wire.
    qz::math::QZQuaternionf* rotation = transform->mutable_rotation();
    rotation->set_x(0);
    rotation->set_y(0.5f);
    rotation->set_z(0);
    rotation->set_w(0.5f);
    SetVec3(transform->mutable_position(), 1, 2, 3);
}

// Setting key_pose to its own current value chooses no pose but marks the field as set, which a
// required field needs for IsInitialized to hold. The vector carries the hand's value in x, so two
// hands with different values serialize differently.
inline void SetHand(qz::sd::QZHandTrackingHandState* hand, float value) {
    hand->set_key_pose(hand->key_pose());
    hand->set_value(value);
    SetVec3(hand->mutable_vector(), value, 0, 0);
}

// In registration order.
inline const std::vector<ChannelTypeRow>& ChannelTypeRows() {
    using namespace qz::ch;
    // A function-local static is built once, on the first call, with thread-safe initialization.
    // Every call then returns the same vector in the same order, and the end-to-end test relies on
    // this when it indexes ChannelTypeRows() alongside its own list of channels.
    static const std::vector<ChannelTypeRow> rows = {
        {"Integer",
         [] {
             auto event = std::make_unique<IntegerChannelDataEvent>();
             event->set_value(42);
             return event;
         }},
        {"Timestamp",
         [] {
             auto event = std::make_unique<TimestampChannelDataEvent>();
             // Only the nested timestamp is set; mutable_timestamp makes that sub-message present.
             event->mutable_timestamp()->set_value(123456789);
             return event;
         }},
        {"Vec3",
         [] {
             auto event = std::make_unique<Vec3ChannelDataEvent>();
             event->set_x(1);
             event->set_y(2);
             event->set_z(3);
             return event;
         }},
        {"Quat",
         [] {
             auto event = std::make_unique<QuatChannelDataEvent>();
             event->set_x(0.5f);
             event->set_y(0.5f);
             event->set_z(0.5f);
             event->set_w(0.5f);
             return event;
         }},
        {"Transform",
         [] {
             auto event = std::make_unique<TransformChannelDataEvent>();
             SetTransform(event->mutable_transform());
             return event;
         }},
        {"Indexed Transform",
         [] {
             auto event = std::make_unique<IndexedTransformChannelDataEvent>();
             SetTransform(event->mutable_transform_event()->mutable_transform());
             event->mutable_uid()->add_data(7);
             return event;
         }},
        {"Audio Buffer Data",
         [] {
             auto event = std::make_unique<AudioBufferChannelDataEvent>();
             // The length argument keeps the embedded zero byte; without it the constructor would
             // stop at the first NUL, and the frames would be one byte long instead of three.
             event->set_frames(std::string("\x01\x00\x02", 3));
             return event;
         }},
        {"Audio Output Status",
         [] {
             auto event = std::make_unique<AudioOutputStatusChannelDataEvent>();
             event->set_level(0.25f);
             return event;
         }},
        {"Shared Buffer Data",
         [] {
             auto event = std::make_unique<SharedBufferChannelDataUpdatedEvent>();
             event->set_name("camera");
             event->mutable_buffer_descriptor()->set_value(5);
             event->set_generation(9);
             event->set_updated_offset(1000);
             event->set_updated_size(3096);
             return event;
         }},
        {"Head Tracking State",
         [] {
             auto event = std::make_unique<HeadTrackingStateDataEvent>();
             // This is the same self-assignment as in SetHand: mode and error keep their default
             // values but are marked set, so the event passes IsInitialized.
             event->set_mode(event->mode());
             event->set_confidence(0.75f);
             event->set_error(event->error());
             return event;
         }},
        {"Graphics Contract",
         [] {
             auto event = std::make_unique<GraphicsContractChannelDataEvent>();
             event->set_contract_id(77);
             qz::sd::VirtualCameraInfoArray* cameras = event->mutable_virtual_cameras();
             // The camera count is zero, yet the viewport is still filled in full.
             cameras->set_num_virtual_cameras(0);
             qz::math::QZRectf* viewport = cameras->mutable_viewport();
             viewport->set_x(0);
             viewport->set_y(0);
             viewport->set_w(640);
             viewport->set_h(480);
             return event;
         }},
        {"Eye Tracking State",
         [] {
             auto event = std::make_unique<EyeTrackingStateDataEvent>();
             qz::sd::QZEyeTrackingState* state = event->mutable_eye_tracking_state();
             state->set_first_value(0.5f);
             // Fields set to their own values are only marked present; the first value and the two
             // flags carry chosen values.
             state->set_second_value(state->second_value());
             state->set_third_value(state->third_value());
             state->set_second_flag(true);
             state->set_third_flag(false);
             state->set_error(state->error());
             state->set_calibration_status(state->calibration_status());
             return event;
         }},
        {"Hand Tracking Keypoint Data",
         [] {
             auto event = std::make_unique<HandTrackingKeypointDataEvent>();
             // add_keypoints appends one keypoint, and a single entry is enough for the repeated
             // field to travel and be compared.
             HandTrackingKeypoint* keypoint = event->add_keypoints();
             keypoint->set_index(3);
             SetTransform(keypoint->mutable_transform());
             return event;
         }},
        {"Hand Tracking Data",
         [] {
             auto event = std::make_unique<HandTrackingDataEvent>();
             // Different values for the two hands (0.25 and 0.5) make a swap of first and second
             // hand visible in the serialized bytes.
             SetHand(event->mutable_data()->mutable_first_hand(), 0.25f);
             SetHand(event->mutable_data()->mutable_second_hand(), 0.5f);
             return event;
         }},
        {"Input Controller",
         [] {
             auto event = std::make_unique<InputControllerDataEvent>();
             qz::sd::QZInputControllerState* state = event->mutable_input_controller_state();
             state->set_controller_id(1);
             state->set_value(2);
             // Every field of the controller and of its touchpad gesture is written. Numeric
             // fields get chosen values, while type, direction, gesture state and dof are assigned
             // to themselves, so the nested messages are complete at every depth.
             qz::sd::QZInputControllerState::Controller* controller = state->mutable_controller();
             controller->set_value_4(0.5f);
             controller->set_flag_6(true);
             controller->set_flag_7(false);
             controller->set_flag_8(false);
             controller->set_flag_9(true);
             controller->set_flag_11(false);
             qz::sd::QZInputControllerTouchpadGesture* gesture = controller->mutable_touchpad_gesture();
             SetVec3(gesture->mutable_vector(), 0, 0, 1);
             gesture->set_type(gesture->type());
             gesture->set_direction(gesture->direction());
             gesture->set_value_4(4);
             gesture->set_value_5(5);
             gesture->set_value_6(6);
             gesture->set_value_7(7);
             gesture->set_value_8(8);
             controller->set_touchpad_gesture_state(controller->touchpad_gesture_state());
             controller->set_type(controller->type());
             controller->set_dof(controller->dof());
             controller->set_value_16(16);
             return event;
         }},
        {"Lifecycle Event",
         [] {
             auto event = std::make_unique<LifecycleDataEvent>();
             // The event type is set explicitly, and it is the only field of this event set here.
             event->set_event_type(LifecycleDataEvent::LIFECYCLE_DATA_EVENT_TYPE_3);
             return event;
         }},
        {"Feature", [] { return std::make_unique<FeatureChannelDataEvent>(); }},
        {"Image Target Result",
         [] {
             auto event = std::make_unique<ImageTargetResultDataEvent>();
             // The status is read through the const accessor result() and written through
             // mutable_result(), which creates the result sub-message and marks status set with
             // its default value.
             event->mutable_result()->set_status(event->result().status());
             event->mutable_target_frame()->add_data(11);
             return event;
         }},
        {"Raycast Results",
         [] {
             auto event = std::make_unique<RaycastResultsDataEvent>();
             event->mutable_request_handle()->set_handle(5);
             qz::sd::QZRaycastResult* result = event->mutable_result();
             SetVec3(result->mutable_vector_1(), 1, 0, 0);
             SetVec3(result->mutable_vector_2(), 0, 1, 0);
             result->set_value(2.5f);
             result->set_state(result->state());
             return event;
         }},
        {"Mesh",
         [] {
             auto event = std::make_unique<MeshDataEvent>();
             event->set_result(0);
             event->mutable_request_handle()->set_handle(8);
             // meshing_result is marked set with its default value, while result, handle and
             // timestamp get chosen values.
             event->set_meshing_result(event->meshing_result());
             event->set_timestamp(99);
             return event;
         }},
        {"Mesh Info",
         [] {
             auto event = std::make_unique<MeshInfoDataEvent>();
             event->set_result(1);
             event->mutable_request_handle()->set_handle(9);
             event->set_timestamp(100);
             return event;
         }},
        {"Planes",
         [] {
             auto event = std::make_unique<PlaneDataEvent>();
             event->set_result(2);
             event->mutable_request_handle()->set_handle(10);
             return event;
         }},
        {"Pcf",
         [] {
             auto event = std::make_unique<PcfDataEvent>();
             // Calling mutable_pcf with no setter after it creates an empty pcf sub-message, so
             // the field is present; the rows test checks that this is enough for IsInitialized.
             event->mutable_pcf();
             return event;
         }},
        {"Controller System State",
         [] {
             auto event = std::make_unique<ControllerSystemStateDataEvent>();
             // Same pattern as the image target row: the state sub-message is created and
             // calib_accuracy is marked set with its default value.
             event->mutable_state()->set_calib_accuracy(event->state().calib_accuracy());
             return event;
         }},
        {"Keyboard Data",
         [] {
             auto event = std::make_unique<KeyboardDataEvent>();
             event->set_character('q');
             return event;
         }},
    };
    // Returns a reference to the static, which stays valid for the rest of the program.
    return rows;
}

}  // namespace channeltest
