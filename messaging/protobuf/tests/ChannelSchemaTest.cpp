// Wire behaviour of the channel payloads, the hello event and the timestamp: the server decodes
// and re-encodes payloads it does not read, so exact encodings, defaults that do not travel,
// completeness down into embedded device messages, oneofs, enum ranges and undeclared data all
// have to survive a pass through it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WireBytes.h"
#include "channels.pb.h"
#include "timestamp.pb.h"

namespace {

using google::protobuf::MessageLite;
using namespace wirebytes;

using MessagePtr = std::shared_ptr<MessageLite>;

// Builds a message of type M on the heap and lets `fill` set its fields, so each case below can
// build its message inline. The result is held through MessageLite, which lets messages of
// different types share one case list.
template <class M>
std::shared_ptr<M> Make(const std::function<void(M&)>& fill) {
    auto message = std::make_shared<M>();
    fill(*message);
    return message;
}

// Embedded device-interface messages are written by field number so these tests depend only on
// their wire form.
std::string Vec3Bytes(float x = 0, float y = 0, float z = 0) {
    // The defaults are zero, so Vec3Bytes() still writes all three fields, each with the value 0.
    // A field written with its default value is present on the wire, and the completeness checks
    // rely on that.
    return FloatField(1, x) + FloatField(2, y) + FloatField(3, z);
}

// A transform record: a rotation under number 1, written with the same four floats as
// QuaternionBytes, and a zero vector under number 2.
std::string TransformBytes() {
    const std::string rotation = FloatField(1, 0) + FloatField(2, 0) + FloatField(3, 0) + FloatField(4, 1);
    return LengthField(1, rotation) + LengthField(2, Vec3Bytes());
}

// Four floats under numbers 1 to 4, the last one set to 1.
std::string QuaternionBytes() {
    return FloatField(1, 0) + FloatField(2, 0) + FloatField(3, 0) + FloatField(4, 1);
}

// Four floats under numbers 1 to 4, the last two set to 1. It serves as the viewport of the
// graphics contract's cameras.
std::string RectBytes() { return FloatField(1, 0) + FloatField(2, 0) + FloatField(3, 1) + FloatField(4, 1); }

// One varint under number 1. The default of 5 is what every HandleBytes() call below writes.
std::string HandleBytes(uint64_t handle = 5) { return UnsignedField(1, handle); }

// Gives an embedded message its content from raw bytes rather than through its setters.
// ParseFromString fails when a required field is missing, so `bytes` must be complete. ASSERT_TRUE
// here only leaves Fill, not the test, but gtest still marks the test as failed, and the type name
// says which message was refused.
template <class M>
void Fill(M* message, const std::string& bytes) {
    ASSERT_TRUE(message->ParseFromString(bytes)) << message->GetTypeName();
}

// Writes the block fields by setter. mutable_id() makes the id present with no content, so it goes
// out as an empty record under number 2. In the expected mesh bytes, meshing_result, id, level and
// flags appear under numbers 1, 2, 3 and 4.
void SetBlockHeader(qz::ch::MeshDataEvent_Block* block) {
    block->set_meshing_result(qz::sd::QZMeshingResult(3));
    block->mutable_id();
    block->set_level(1);
    block->set_flags(2);
}

// The delivery fields fill numbers 1 to 4 in this order: result, request handle, meshing result
// and timestamp. The expected bytes of the mesh case follow that order.
void SetMeshHeader(qz::ch::MeshDataEvent& mesh) {
    mesh.set_result(0);
    Fill(mesh.mutable_request_handle(), HandleBytes());
    mesh.set_meshing_result(qz::sd::QZMeshingResult(0));
    mesh.set_timestamp(10);
}

// Every case is checked three ways: its message must be complete, it must encode to exactly
// `expected`, and `expected` must parse back and re-encode to the same bytes. This is the round
// trip the server performs on payloads it does not read.
TEST(ChannelSchema, EncodesExactBytesAndParsesThemBack) {
    // `name` labels a failure. `message` is held as MessageLite so that cases of different types
    // fit in one vector.
    struct Case {
        const char* name;
        MessagePtr message;
        std::string expected;
    };
    // An expected value of "" means the message has no required fields and nothing was set. Such a
    // message encodes to no bytes at all.
    const std::vector<Case> cases = {
        {"feature event is its type name alone", std::make_shared<qz::ch::FeatureChannelDataEvent>(), ""},
        {"vector with its flag left at the default", Make<qz::ch::Vec3ChannelDataEvent>([](auto& m) {
             // The flag is never set, so it stays absent from the encoding even though its getter
             // reads true.
             m.set_x(1);
             m.set_y(2);
             m.set_z(3);
         }),
         FloatField(1, 1) + FloatField(2, 2) + FloatField(3, 3)},
        {"vector with its flag cleared", Make<qz::ch::Vec3ChannelDataEvent>([](auto& m) {
             m.set_x(0);
             m.set_y(0);
             m.set_z(0);
             // Once the flag is set explicitly it is present and is written. The zero coordinates
             // are written too, because they were set.
             m.set_flag(false);
         }),
         Vec3Bytes() + FromHex("20 00")},
        {"quaternion", Make<qz::ch::QuatChannelDataEvent>([](auto& m) {
             m.set_x(0);
             m.set_y(0);
             m.set_z(0);
             m.set_w(1);
             // w = 1 and flag = true match the defaults that the defaults test reads. They are
             // written anyway, because being set, not being different from the default, is what
             // puts a field on the wire.
             m.set_flag(true);
         }),
         QuaternionBytes() + FromHex("28 01")},
        {"transform with only its transform", Make<qz::ch::TransformChannelDataEvent>([](auto& m) {
             // The embedded transform must be complete, because Fill goes through ParseFromString.
             Fill(m.mutable_transform(), TransformBytes());
         }),
         LengthField(1, TransformBytes())},
        {"transform with flags and contributors", Make<qz::ch::TransformChannelDataEvent>([](auto& m) {
             Fill(m.mutable_transform(), TransformBytes());
             // Setting flag_2 to false and flag_5 to true writes both of them, whatever their
             // defaults are.
             m.set_flag_2(false);
             m.set_flag_5(true);
             qz::ch::ContributorInfo* contributor = m.add_contributors();
             // A negative value in a varint field is sign-extended to 64 bits. That makes it ten
             // bytes long, as the "integer -1" case also shows.
             contributor->set_value_1(-1);
             contributor->set_value_2(2);
         }),
         LengthField(1, TransformBytes()) + FromHex("10 00 28 01") +
             LengthField(6, VarintField(1, -1) + VarintField(2, 2))},
        {"indexed transform with an empty frame id", Make<qz::ch::IndexedTransformChannelDataEvent>([](auto& m) {
             Fill(m.mutable_transform_event()->mutable_transform(), TransformBytes());
             // mutable_uid() alone makes the frame id present and empty. Without this call the
             // message would be incomplete, as the matching incompleteness case shows.
             m.mutable_uid();
         }),
         LengthField(1, LengthField(1, TransformBytes())) + FromHex("12 00")},
        {"integer -1 takes ten bytes", Make<qz::ch::IntegerChannelDataEvent>([](auto& m) { m.set_value(-1); }),
         VarintField(1, -1)},
        {"timestamp payload", Make<qz::ch::TimestampChannelDataEvent>([](auto& m) {
             // The value goes inside an embedded timestamp under number 1, so the payload is a
             // length-delimited record that holds the timestamp's own varint.
             m.mutable_timestamp()->set_value(5);
         }),
         FromHex("0A 02 08 05")},
        {"timestamp 0 is present", Make<qz::time::timestamp>([](auto& m) { m.set_value(0); }), FromHex("08 00")},
        {"largest timestamp", Make<qz::time::timestamp>([](auto& m) { m.set_value(UINT64_MAX); }),
         FromHex("08 FF FF FF FF FF FF FF FF FF 01")},
        {"hello with an empty body", Make<qz::ch::HelloDataEvent>([](auto& m) { m.set_body(""); }), FromHex("0A 00")},
        {"hello of a device", Make<qz::ch::HelloDataEvent>([](auto& m) {
             m.set_body("hi");
             m.set_device_id(3);
         }),
         FromHex("0A 02 68 69 10 03")},
        {"audio buffer without frames", std::make_shared<qz::ch::AudioBufferChannelDataEvent>(), ""},
        {"audio buffer", Make<qz::ch::AudioBufferChannelDataEvent>([](auto& m) { m.set_frames(std::string("\0\1", 2)); }),
         FromHex("12 02 00 01")},
        {"audio status without member", std::make_shared<qz::ch::AudioOutputStatusChannelDataEvent>(), ""},
        {"audio level 0.0 is a member", Make<qz::ch::AudioOutputStatusChannelDataEvent>([](auto& m) {
             // Setting a member to 0.0 still makes it the present member, so its four zero bytes
             // are written.
             m.set_level(0);
         }),
         FromHex("15 00 00 00 00")},
        {"audio output device", Make<qz::ch::AudioOutputStatusChannelDataEvent>([](auto& m) {
             m.set_current_output_device(qz::sd::QZAudioOutputDevice(1));
         }),
         FromHex("18 01")},
        {"head tracking state", Make<qz::ch::HeadTrackingStateDataEvent>([](auto& m) {
             // mode and confidence are set to 1, which matches their defaults, and they are
             // written all the same. extra_value = UINT64_MAX takes the longest varint, ten bytes.
             m.set_mode(qz::sd::QZHeadTrackingMode(1));
             m.set_confidence(1);
             m.set_error(qz::sd::QZHeadTrackingError(0));
             m.set_extra_value(UINT64_MAX);
         }),
         FromHex("08 01 15 00 00 80 3F 18 00 20 FF FF FF FF FF FF FF FF FF 01")},
        {"keypoint event without keypoints", std::make_shared<qz::ch::HandTrackingKeypointDataEvent>(), ""},
        {"keypoint event", Make<qz::ch::HandTrackingKeypointDataEvent>([](auto& m) {
             qz::ch::HandTrackingKeypoint* keypoint = m.add_keypoints();
             keypoint->set_index(2);
             Fill(keypoint->mutable_transform(), TransformBytes());
         }),
         LengthField(3, VarintField(1, 2) + LengthField(2, TransformBytes()))},
        {"keyboard without member", std::make_shared<qz::ch::KeyboardDataEvent>(), ""},
        {"keyboard character", Make<qz::ch::KeyboardDataEvent>([](auto& m) { m.set_character(65); }), FromHex("08 41")},
        {"keyboard key", Make<qz::ch::KeyboardDataEvent>([](auto& m) {
             qz::ch::KeyboardDataEvent_KeyUpDownData* key = m.mutable_key_up_down();
             // 280 is inside the key-code enum's set. The enum test shows that 281 is not.
             // key_down and modifiers are set to their zero values so that they are present.
             key->set_key_code(qz::sd::QZKeyCode(280));
             key->set_key_down(false);
             key->set_modifiers(0);
         }),
         FromHex("12 07 08 98 02 10 00 18 00")},
        {"graphics contract without optional parts", Make<qz::ch::GraphicsContractChannelDataEvent>([](auto& m) {
             m.set_contract_id(9);
             // virtual_cameras must hold both of its fields, because the incompleteness cases
             // refuse cameras that lack a viewport. The optional parts of the contract are left
             // out.
             Fill(m.mutable_virtual_cameras(), VarintField(1, 0) + LengthField(2, RectBytes()));
         }),
         VarintField(1, 9) + LengthField(2, VarintField(1, 0) + LengthField(2, RectBytes()))},
        {"lifecycle kind 9", Make<qz::ch::LifecycleDataEvent>([](auto& m) {
             // 9 is accepted here, while the enum test refuses 0 and 10.
             m.set_event_type(qz::ch::LifecycleDataEvent::LIFECYCLE_DATA_EVENT_TYPE_9);
         }),
         FromHex("08 09")},
        {"shared buffer update", Make<qz::ch::SharedBufferChannelDataUpdatedEvent>([](auto& m) {
             m.set_name("b");
             // The buffer descriptor is given a single varint under number 6, which is what makes
             // it complete.
             Fill(m.mutable_buffer_descriptor(), VarintField(6, 1));
             m.set_generation(2);
             m.set_updated_offset(3);
             // UINT64_MAX again writes a ten-byte varint, this time as the last field.
             m.set_updated_size(UINT64_MAX);
         }),
         FromHex("0A 01 62 12 02 30 01 18 02 20 03 28 FF FF FF FF FF FF FF FF FF 01")},
        {"mesh block lists are unpacked", Make<qz::ch::MeshDataEvent>([](auto& m) {
             SetMeshHeader(m);
             qz::ch::MeshDataEvent_Block* block = m.add_blocks();
             SetBlockHeader(block);
             // Each index and each confidence is written as its own record under numbers 6 and 8,
             // not as one packed run, as the expected bytes show. The value 300 needs a two-byte
             // varint.
             block->add_indices(0);
             block->add_indices(1);
             block->add_indices(300);
             block->add_confidence(0.5f);
             block->add_confidence(1.0f);
         }),
         VarintField(1, 0) + LengthField(2, HandleBytes()) + VarintField(3, 0) + VarintField(4, 10) +
             LengthField(5, VarintField(1, 3) + FromHex("12 00") + VarintField(3, 1) + VarintField(4, 2) +
                                VarintField(6, 0) + VarintField(6, 1) + VarintField(6, 300) + FloatField(8, 0.5f) +
                                FloatField(8, 1.0f))},
        {"mesh info block", Make<qz::ch::MeshInfoDataEvent>([](auto& m) {
             m.set_result(1);
             Fill(m.mutable_request_handle(), HandleBytes());
             m.set_timestamp(2);
             qz::ch::MeshInfoDataEvent_BlockInfo* block = m.add_blocks();
             // The block id is present and empty, which gives the leading empty record under
             // number 1 inside the block bytes.
             block->mutable_id();
             Fill(block->mutable_extents(),
                  LengthField(1, Vec3Bytes()) + LengthField(2, QuaternionBytes()) + LengthField(3, Vec3Bytes()));
             block->set_timestamp(3);
             // The timestamp and the state take numbers 3 and 4 inside the block.
             block->set_state(qz::sd::QZMeshingMeshState(3));
         }),
         VarintField(1, 1) + LengthField(2, HandleBytes()) + VarintField(3, 2) +
             LengthField(4, FromHex("0A 00") +
                                LengthField(2, LengthField(1, Vec3Bytes()) + LengthField(2, QuaternionBytes()) +
                                                   LengthField(3, Vec3Bytes())) +
                                VarintField(3, 3) + VarintField(4, 3))},
        {"plane delivery", Make<qz::ch::PlaneDataEvent>([](auto& m) {
             m.set_result(0);
             Fill(m.mutable_request_handle(), HandleBytes(1));
             // A plane needs its id, position, rotation, width, height and flags. The
             // incompleteness case "plane without flags" leaves out only the flags.
             qz::ch::PlaneDataEvent_Plane* plane = m.add_planes();
             Fill(plane->mutable_id(), HandleBytes(2));
             Fill(plane->mutable_position(), Vec3Bytes(1, 2, 3));
             Fill(plane->mutable_rotation(), QuaternionBytes());
             plane->set_width(1);
             plane->set_height(2);
             plane->set_flags(4);
             qz::ch::PlaneDataEvent_PlaneBoundaries* boundaries = m.add_plane_boundaries();
             Fill(boundaries->mutable_id(), HandleBytes(2));
             // Three levels of embedding: a boundary set holds a boundary, the boundary holds a
             // polygon, and the polygon holds a vertex. Each vertex must be complete, so Vec3Bytes
             // writes all three coordinates.
             Fill(boundaries->add_boundaries()->mutable_polygon()->add_vertices(), Vec3Bytes());
         }),
         VarintField(1, 0) + LengthField(2, HandleBytes(1)) +
             LengthField(3, LengthField(1, HandleBytes(2)) + LengthField(2, Vec3Bytes(1, 2, 3)) +
                                LengthField(3, QuaternionBytes()) + FloatField(4, 1) + FloatField(5, 2) +
                                VarintField(6, 4)) +
             LengthField(4, LengthField(1, HandleBytes(2)) + LengthField(2, LengthField(1, LengthField(1, Vec3Bytes()))))},
        {"coordinate frames", Make<qz::ch::PcfDataEvent>([](auto& m) { m.mutable_pcf(); }), FromHex("1A 00")},
        {"image target with an empty frame id", Make<qz::ch::ImageTargetResultDataEvent>([](auto& m) {
             Fill(m.mutable_result(), VarintField(1, 1));
             // As with the indexed transform, the empty frame id is present and makes the result
             // complete.
             m.mutable_target_frame();
         }),
         LengthField(1, VarintField(1, 1)) + FromHex("12 00")},
    };
    for (const Case& c : cases) {
        // The completeness check comes first, so a case that misses a required field is reported
        // under its name before its bytes are compared.
        EXPECT_TRUE(c.message->IsInitialized()) << c.name;
        EXPECT_EQ(Hex(c.expected), Hex(c.message->SerializeAsString())) << c.name;
        // New() gives an empty message of the case's own type, so the bytes are parsed with the
        // right schema through the MessageLite pointer.
        std::unique_ptr<MessageLite> parsed(c.message->New());
        // ASSERT stops the whole test at the first case whose expected bytes do not parse, because
        // re-encoding a failed parse would prove nothing.
        ASSERT_TRUE(parsed->ParseFromString(c.expected)) << c.name;
        EXPECT_EQ(Hex(c.expected), Hex(parsed->SerializeAsString())) << c.name;
    }
}

TEST(ChannelSchema, DefaultsReadButNeverCountAsSet) {
    qz::ch::Vec3ChannelDataEvent vec;
    // The getter reads the declared default, true, while nothing has been set.
    EXPECT_TRUE(vec.flag());

    qz::ch::QuatChannelDataEvent quat;
    EXPECT_EQ(1.0f, quat.w());
    EXPECT_EQ(0.0f, quat.x());
    EXPECT_TRUE(quat.flag());
    quat.set_x(0);
    quat.set_y(0);
    quat.set_z(0);
    // w is required. Its default of 1 can be read, but it does not count as set, so x, y and z
    // alone leave the message incomplete.
    EXPECT_FALSE(quat.IsInitialized());
    quat.set_w(1);
    EXPECT_TRUE(quat.IsInitialized());
    quat.set_w(0.5f);
    // Clear() drops the set value 0.5, and the getter falls back to the default of 1 again.
    quat.Clear();
    EXPECT_EQ(1.0f, quat.w());

    qz::ch::TransformChannelDataEvent transform;
    EXPECT_TRUE(transform.flag_2());
    EXPECT_TRUE(transform.flag_3());
    EXPECT_FALSE(transform.flag_4());
    EXPECT_FALSE(transform.flag_5());

    qz::ch::HeadTrackingStateDataEvent head;
    head.set_error(qz::sd::QZHeadTrackingError(2));
    EXPECT_EQ(1, head.mode());
    EXPECT_EQ(1.0f, head.confidence());
    // error is set, but mode and confidence are only read from their defaults, so the required
    // ones still count as missing.
    EXPECT_FALSE(head.IsInitialized());

    qz::ch::LifecycleDataEvent lifecycle;
    // When the kind is unset it reads as the first value of its enum, yet the message is
    // incomplete.
    EXPECT_EQ(qz::ch::LifecycleDataEvent::LIFECYCLE_DATA_EVENT_TYPE_1, lifecycle.event_type());
    EXPECT_FALSE(lifecycle.IsInitialized());

    qz::time::timestamp time;
    EXPECT_FALSE(time.IsInitialized());
    // A partial encoding of an empty timestamp writes nothing. The default is never put on the
    // wire.
    EXPECT_EQ("", time.SerializePartialAsString());
}

// Shows that ParseFromString refuses the whole payload when any required field is missing, even
// one deep inside an embedded message, a repeated entry or a oneof member. ParsePartialFromString
// reads the same bytes and leaves the message incomplete.
TEST(ChannelSchema, IncompletePayloadsAreRefusedWhole) {
    // A vertex with only its first two coordinates. It is placed four levels down in the last
    // plane case.
    const std::string vertexWithoutZ = FloatField(1, 0) + FloatField(2, 0);
    struct Case {
        const char* name;
        const MessageLite* prototype;
        std::string bytes;
        bool complete;
    };
    // `complete` is true only where every required field is there. Empty repeated lists, as in the
    // mesh delivery without blocks or the polygon without vertices, do not make a message
    // incomplete.
    const std::vector<Case> cases = {
        {"hello without body", &qz::ch::HelloDataEvent::default_instance(), VarintField(2, 1), false},
        {"named data with only its channel", &qz::ch::NamedChannelData::default_instance(), LengthField(1, "c"), true},
        {"named data without channel", &qz::ch::NamedChannelData::default_instance(), LengthField(2, "qz.ch.X"), false},
        {"transform event without transform", &qz::ch::TransformChannelDataEvent::default_instance(), FromHex("10 00"),
         false},
        {"transform event whose transform lacks its position", &qz::ch::TransformChannelDataEvent::default_instance(),
         LengthField(1, LengthField(1, QuaternionBytes())), false},
        {"indexed transform without frame id", &qz::ch::IndexedTransformChannelDataEvent::default_instance(),
         LengthField(1, LengthField(1, TransformBytes())), false},
        {"timestamp payload whose time lacks its value", &qz::ch::TimestampChannelDataEvent::default_instance(),
         FromHex("0A 00"), false},
        {"contributor with one number", &qz::ch::TransformChannelDataEvent::default_instance(),
         LengthField(1, TransformBytes()) + LengthField(6, VarintField(1, 1)), false},
        {"shared buffer update whose descriptor lacks its value",
         &qz::ch::SharedBufferChannelDataUpdatedEvent::default_instance(),
         LengthField(1, "b") + FromHex("12 00") + VarintField(3, 1) + VarintField(4, 0) + VarintField(5, 0), false},
        {"graphics contract without cameras", &qz::ch::GraphicsContractChannelDataEvent::default_instance(),
         VarintField(1, 1) + VarintField(3, 1), false},
        {"graphics contract whose cameras lack their viewport",
         &qz::ch::GraphicsContractChannelDataEvent::default_instance(),
         VarintField(1, 1) + LengthField(2, VarintField(1, 0)), false},
        {"keypoint without transform", &qz::ch::HandTrackingKeypointDataEvent::default_instance(),
         LengthField(3, VarintField(1, 0)), false},
        {"key without key code", &qz::ch::KeyboardDataEvent::default_instance(),
         LengthField(2, VarintField(2, 1) + VarintField(3, 0)), false},
        {"mesh delivery without blocks", &qz::ch::MeshDataEvent::default_instance(),
         VarintField(1, 0) + LengthField(2, HandleBytes()) + VarintField(3, 0) + VarintField(4, 0), true},
        {"mesh delivery whose handle lacks its value", &qz::ch::MeshDataEvent::default_instance(),
         VarintField(1, 0) + FromHex("12 00") + VarintField(3, 0) + VarintField(4, 0), false},
        {"mesh block without level", &qz::ch::MeshDataEvent::default_instance(),
         VarintField(1, 0) + LengthField(2, HandleBytes()) + VarintField(3, 0) + VarintField(4, 0) +
             LengthField(5, VarintField(1, 0) + FromHex("12 00") + VarintField(4, 0)),
         false},
        {"mesh info block without extents", &qz::ch::MeshInfoDataEvent::default_instance(),
         VarintField(1, 0) + LengthField(2, HandleBytes()) + VarintField(3, 0) +
             LengthField(4, FromHex("0A 00") + VarintField(3, 0) + VarintField(4, 0)),
         false},
        {"boundary set with its id and no boundaries", &qz::ch::PlaneDataEvent_PlaneBoundaries::default_instance(),
         LengthField(1, HandleBytes()), true},
        {"boundary set without id", &qz::ch::PlaneDataEvent_PlaneBoundaries::default_instance(),
         LengthField(2, FromHex("0A 00")), false},
        {"boundary with holes but no polygon", &qz::ch::PlaneDataEvent_PlaneBoundary::default_instance(),
         LengthField(2, ""), false},
        {"boundary whose polygon has no vertices", &qz::ch::PlaneDataEvent_PlaneBoundary::default_instance(),
         FromHex("0A 00"), true},
        {"delivery holding a vertex without z", &qz::ch::PlaneDataEvent::default_instance(),
         VarintField(1, 0) + LengthField(2, HandleBytes()) +
             LengthField(4, LengthField(1, HandleBytes()) +
                                LengthField(2, LengthField(1, LengthField(1, vertexWithoutZ)))),
         false},
        {"plane without flags", &qz::ch::PlaneDataEvent::default_instance(),
         VarintField(1, 0) + LengthField(2, HandleBytes()) +
             LengthField(3, LengthField(1, HandleBytes()) + LengthField(2, Vec3Bytes()) +
                                LengthField(3, QuaternionBytes()) + FloatField(4, 1) + FloatField(5, 1)),
         false},
        {"frames without their list", &qz::ch::PcfDataEvent::default_instance(), "", false},
        {"frames whose entry lacks its transform", &qz::ch::PcfDataEvent::default_instance(),
         LengthField(3, LengthField(1, FromHex("0A 00"))), false},
        {"raycast result without handle", &qz::ch::RaycastResultsDataEvent::default_instance(), FromHex("12 00"), false},
        {"image target without frame id", &qz::ch::ImageTargetResultDataEvent::default_instance(),
         LengthField(1, VarintField(1, 1)), false},
        {"eye tracking without state", &qz::ch::EyeTrackingStateDataEvent::default_instance(), "", false},
        {"hand tracking without data", &qz::ch::HandTrackingDataEvent::default_instance(), "", false},
        {"input controller without state", &qz::ch::InputControllerDataEvent::default_instance(), "", false},
        {"controller system without state", &qz::ch::ControllerSystemStateDataEvent::default_instance(), "", false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MessageLite> parsed(c.prototype->New());
        // A well-formed payload must give the same answer from ParseFromString as from
        // IsInitialized after a partial parse. That shows that a missing field is the only reason
        // for a refusal.
        EXPECT_EQ(c.complete, parsed->ParseFromString(c.bytes)) << c.name;
        // The partial parse must succeed, because every payload here is well formed.
        ASSERT_TRUE(parsed->ParsePartialFromString(c.bytes)) << c.name;
        EXPECT_EQ(c.complete, parsed->IsInitialized()) << c.name;
    }
}

// Shows what happens to an enum value outside its declared set. The value is not stored in its
// field; it is kept as undeclared data and written again after the stored fields. When the field
// is required, the value then counts as missing, and the strict parse refuses the payload.
TEST(ChannelSchema, EnumValuesOutsideTheirSetAreKeptButNotStored) {
    // A complete delivery prefix: result under 1 and a handle under 2.
    const std::string meshHeader = VarintField(1, 0) + LengthField(2, HandleBytes());
    // The key fields after the code: key_down under 2 and modifiers under 3.
    const std::string keyRest = VarintField(2, 1) + VarintField(3, 0);
    // The head-tracking fields after the mode: confidence under 2 and error under 3.
    const std::string headRest = FloatField(2, 1) + VarintField(3, 0);
    // output is what goes out again: a value that was not stored follows the stored fields.
    struct Case {
        const char* name;
        const MessageLite* prototype;
        std::string bytes;
        bool accepted;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"lifecycle kind 0", &qz::ch::LifecycleDataEvent::default_instance(), VarintField(1, 0), false,
         VarintField(1, 0)},
        {"lifecycle kind 1", &qz::ch::LifecycleDataEvent::default_instance(), VarintField(1, 1), true,
         VarintField(1, 1)},
        {"lifecycle kind 10", &qz::ch::LifecycleDataEvent::default_instance(), VarintField(1, 10), false,
         VarintField(1, 10)},
        {"lifecycle without kind", &qz::ch::LifecycleDataEvent::default_instance(), "", false, ""},
        {"key code 280", &qz::ch::KeyboardDataEvent::default_instance(), LengthField(2, VarintField(1, 280) + keyRest),
         true, LengthField(2, VarintField(1, 280) + keyRest)},
        {"key code 281", &qz::ch::KeyboardDataEvent::default_instance(), LengthField(2, VarintField(1, 281) + keyRest),
         false, LengthField(2, keyRest + VarintField(1, 281))},
        {"meshing result 3", &qz::ch::MeshDataEvent::default_instance(),
         meshHeader + VarintField(3, 3) + VarintField(4, 0), true, meshHeader + VarintField(3, 3) + VarintField(4, 0)},
        {"meshing result 4", &qz::ch::MeshDataEvent::default_instance(),
         meshHeader + VarintField(3, 4) + VarintField(4, 0), false, meshHeader + VarintField(4, 0) + VarintField(3, 4)},
        {"head tracking mode 2", &qz::ch::HeadTrackingStateDataEvent::default_instance(),
         VarintField(1, 2) + headRest, false, headRest + VarintField(1, 2)},
        {"head tracking error 4", &qz::ch::HeadTrackingStateDataEvent::default_instance(),
         VarintField(1, 1) + FloatField(2, 1) + VarintField(3, 4), false,
         VarintField(1, 1) + FloatField(2, 1) + VarintField(3, 4)},
        // An optional oneof member simply stays absent.
        {"audio event 7", &qz::ch::AudioOutputStatusChannelDataEvent::default_instance(), VarintField(1, 7), true,
         VarintField(1, 7)},
        {"output device -1", &qz::ch::AudioOutputStatusChannelDataEvent::default_instance(), VarintField(3, -1), true,
         VarintField(3, -1)},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MessageLite> parsed(c.prototype->New());
        // `accepted` is false exactly where the refused value falls in a required field.
        EXPECT_EQ(c.accepted, parsed->ParseFromString(c.bytes)) << c.name;
        ASSERT_TRUE(parsed->ParsePartialFromString(c.bytes)) << c.name;
        // The partial encoding is needed because refused payloads are incomplete. It shows where
        // the kept value lands. For "head tracking error 4" the order does not change, because the
        // error is already the last field.
        EXPECT_EQ(Hex(c.output), Hex(parsed->SerializePartialAsString())) << c.name;
    }

    qz::ch::AudioOutputStatusChannelDataEvent status;
    ASSERT_TRUE(status.ParseFromString(VarintField(1, 7)));
    // 7 is outside the audio-event set, so no member of the status oneof is set, although the
    // parse succeeded.
    EXPECT_EQ(qz::ch::AudioOutputStatusChannelDataEvent::STATUS_NOT_SET, status.status_case());
    ASSERT_TRUE(status.ParseFromString(VarintField(1, 6)));
    // 6 is inside the set, so the same record does make audio_event the present member.
    EXPECT_EQ(qz::ch::AudioOutputStatusChannelDataEvent::kAudioEvent, status.status_case());
}

TEST(ChannelSchema, KeyboardInputHoldsOneMember) {
    const std::string keyDown = LengthField(2, VarintField(1, 5) + VarintField(2, 1) + VarintField(3, 1));
    const std::string modifiersOnly = LengthField(2, VarintField(3, 2));

    // Setting one member of the input oneof clears the other. The getters show this through
    // has_*() and input_case().
    qz::ch::KeyboardDataEvent keyboard;
    keyboard.set_character(65);
    keyboard.mutable_key_up_down()->set_key_down(true);
    EXPECT_EQ(qz::ch::KeyboardDataEvent::kKeyUpDown, keyboard.input_case());
    EXPECT_FALSE(keyboard.has_character());
    keyboard.set_character(66);
    EXPECT_EQ(qz::ch::KeyboardDataEvent::kCharacter, keyboard.input_case());
    EXPECT_FALSE(keyboard.has_key_up_down());
    keyboard.clear_input();
    EXPECT_EQ(qz::ch::KeyboardDataEvent::INPUT_NOT_SET, keyboard.input_case());

    // When both members appear on the wire, the one that comes last wins, whatever order the field
    // numbers are in.
    ASSERT_TRUE(keyboard.ParseFromString(VarintField(1, 65) + keyDown));
    EXPECT_EQ(qz::ch::KeyboardDataEvent::kKeyUpDown, keyboard.input_case());
    ASSERT_TRUE(keyboard.ParseFromString(keyDown + VarintField(1, 65)));
    EXPECT_EQ(qz::ch::KeyboardDataEvent::kCharacter, keyboard.input_case());
    EXPECT_EQ(65u, keyboard.character());
    // Only the present member is encoded. The key record that was read first is gone.
    EXPECT_EQ(Hex(VarintField(1, 65)), Hex(keyboard.SerializeAsString()));

    // A second record of the same member merges into the first.
    ASSERT_TRUE(keyboard.ParseFromString(keyDown + modifiersOnly));
    // The key code and key_down come from the first record, the modifiers from the second. The
    // second record does not replace the first.
    EXPECT_EQ(5, keyboard.key_up_down().key_code());
    EXPECT_TRUE(keyboard.key_up_down().key_down());
    EXPECT_EQ(2u, keyboard.key_up_down().modifiers());
}

// Shows that undeclared fields, and declared numbers sent with the wrong wire type, survive
// parsing and a copy. Declared fields come out in number order, followed by the kept data in the
// order it arrived.
TEST(ChannelSchema, UndeclaredAndReorderedDataIsReencodedInNumberOrder) {
    struct Case {
        const char* name;
        const MessageLite* prototype;
        std::string input;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"fields out of order with an unknown one between", &qz::ch::Vec3ChannelDataEvent::default_instance(),
         FloatField(3, 3) + VarintField(9, 1) + FloatField(1, 1) + FloatField(2, 2),
         FloatField(1, 1) + FloatField(2, 2) + FloatField(3, 3) + VarintField(9, 1)},
        {"frames with data under numbers 1 and 2", &qz::ch::PcfDataEvent::default_instance(),
         VarintField(1, 1) + LengthField(2, "x") + FromHex("1A 00"), FromHex("1A 00") + VarintField(1, 1) + LengthField(2, "x")},
        {"audio buffer with data under number 1", &qz::ch::AudioBufferChannelDataEvent::default_instance(),
         LengthField(2, "f") + VarintField(1, 4), LengthField(2, "f") + VarintField(1, 4)},
        {"keypoints with data under number 1", &qz::ch::HandTrackingKeypointDataEvent::default_instance(),
         VarintField(1, 4), VarintField(1, 4)},
        {"hello with a field of the wrong wire type", &qz::ch::HelloDataEvent::default_instance(),
         LengthField(2, "x") + LengthField(1, "b"), LengthField(1, "b") + LengthField(2, "x")},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MessageLite> parsed(c.prototype->New());
        ASSERT_TRUE(parsed->ParseFromString(c.input)) << c.name;
        std::unique_ptr<MessageLite> copy(c.prototype->New());
        // The data is copied into a fresh message, so the test shows that kept data survives a
        // copy as well as a parse.
        copy->CheckTypeAndMergeFrom(*parsed);
        EXPECT_EQ(Hex(c.output), Hex(copy->SerializeAsString())) << c.name;
    }

    qz::ch::HelloDataEvent hello;
    ASSERT_TRUE(hello.ParseFromString(LengthField(2, "x") + LengthField(1, "b")));
    EXPECT_FALSE(hello.has_device_id());
}

TEST(ChannelSchema, MeshBlockListsAcceptThePackedForm) {
    // Block fields under numbers 1 to 4, with an empty id under 2, so that the block is complete.
    const std::string header = VarintField(1, 0) + FromHex("12 00") + VarintField(3, 1) + VarintField(4, 2);
    const std::string unpacked =
        header + VarintField(6, 0) + VarintField(6, 1) + VarintField(6, 300) + FloatField(8, 0.5f) + FloatField(8, 1.0f);
    // Packed form: all the indices in one length-delimited run under 6, and the confidences as
    // 32-bit floats in one run under 8.
    const std::string packed = header + LengthField(6, Varint(0) + Varint(1) + Varint(300)) +
                               LengthField(8, Fixed32(0.5f) + Fixed32(1.0f));

    qz::ch::MeshDataEvent_Block fromPacked;
    ASSERT_TRUE(fromPacked.ParseFromString(packed));
    ASSERT_EQ(3, fromPacked.indices_size());
    EXPECT_EQ(300u, fromPacked.indices(2));
    ASSERT_EQ(2, fromPacked.confidence_size());
    // Input in the packed form is accepted, but it is written again in the unpacked form, one
    // record per element.
    EXPECT_EQ(Hex(unpacked), Hex(fromPacked.SerializeAsString()));

    // Packed and unpacked runs of one field append in arrival order.
    qz::ch::MeshDataEvent_Block mixed;
    // One unpacked index and a packed run of two give three indices in arrival order: 7, 8, 9.
    ASSERT_TRUE(mixed.ParseFromString(header + VarintField(6, 7) + LengthField(6, Varint(8) + Varint(9))));
    ASSERT_EQ(3, mixed.indices_size());
    EXPECT_EQ(7u, mixed.indices(0));
    EXPECT_EQ(9u, mixed.indices(2));
}

}  // namespace
