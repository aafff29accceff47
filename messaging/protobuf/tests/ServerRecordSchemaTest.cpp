// Wire behaviour of the server's shared records, descriptions, events and shared-memory
// configuration: exact encodings, required fields, the two oneofs, enum ranges and numbers the
// schemas leave unassigned.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WireBytes.h"
#include "descriptors.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmemorymanager.pb.h"
#include "tsy.pb.h"
#include "tsyevents.pb.h"

namespace {

using google::protobuf::MessageLite;
using namespace wirebytes;

using MessagePtr = std::shared_ptr<MessageLite>;

// Builds a default message and hands it to the callback to fill. Callers name M explicitly,
// because a generic lambda cannot deduce M through a std::function parameter. Once M is fixed, the
// lambda converts.
template <class M>
std::shared_ptr<M> Make(const std::function<void(M&)>& fill) {
    auto message = std::make_shared<M>();
    fill(*message);
    return message;
}

// Fills every required member of a portable configuration: value 7, a transmission block with
// chunk size 4096 and compression on, and flat chosen in the method oneof. kConfigurationBytes is
// the exact encoding of this call, so the two must change together.
void SetConfiguration(qz::tsy::PortableSharedMemoryConfiguration* configuration) {
    configuration->set_value(7);
    configuration->mutable_transmission()->set_max_chunk_size(4096);
    configuration->mutable_transmission()->set_compress(true);
    // Asking for the empty flat record is enough to select flat in the oneof. It then goes out as
    // a zero-length field 10, the trailing 52 00.
    configuration->mutable_transmission()->mutable_flat();
}

// Members come out in field-number order: value as field 1, then the settings nested as field 2.
// Inside the settings, 4096 is field 1, the compress flag 1 is field 2, and the empty flat record
// follows.
const std::string kConfigurationBytes =
    VarintField(1, 7) + LengthField(2, VarintField(1, 4096) + VarintField(2, 1) + FromHex("52 00"));

// Sets every member of an application description, several of them to empty or false. Set members
// are written even when empty, so launch_command shows up as 12 00 and remote_device as 4A 00 in
// the registered-application bytes. Other tests clear one member of this to make the description
// incomplete.
void SetApplication(qz::descriptors::data::DeviceApplicationDescription* d) {
    d->set_name("app");
    d->set_launch_command("");
    d->add_arguments("app");
    d->set_auto_launch(false);
    d->set_user_visible(true);
    d->set_single_instance(false);
    d->set_pid(42);
    d->set_launched_by_server(true);
    // remote_device is required: the started-application case clears it and the whole event
    // becomes incomplete.
    d->set_remote_device("");
}

// Each case must be complete and serialize to exactly the expected bytes. Those bytes must then
// parse and re-serialize unchanged, so each string fixes both what a sender writes and what a
// receiver accepts.
TEST(ServerRecordSchema, EncodesExactBytesAndParsesThemBack) {
    struct Case {
        const char* name;
        MessagePtr message;
        std::string expected;
    };
    // Field numbers can be read off the tag bytes as number times 8 plus wire type, so 38 is field
    // 7 as a varint and 5A is field 11 as a length-delimited record.
    const std::vector<Case> cases = {
        {"empty record", std::make_shared<qz::tsy::Empty>(), ""},
        {"error with empty text", Make<qz::tsy::Error>([](auto& m) { m.set_message(""); }), FromHex("0A 00")},
        {"heartbeat with empty address", Make<qz::tsy::ServerHeartbeat>([](auto& m) { m.set_address(""); }),
         FromHex("0A 00")},
        {"hello banner", Make<qz::tsy::HelloEvent>([](auto& m) { m.set_banner("CODE:NEXT"); }),
         FromHex("0A 09 43 4F 44 45 3A 4E 45 58 54")},
        {"server started", Make<qz::tsy::ServerStartedEvent>([](auto& m) { m.set_address("IPC:/tmp/s"); }),
         LengthField(1, "IPC:/tmp/s")},
        {"device info without channels", Make<qz::tsy::DeviceInfo>([](auto& m) {
             // The flags are written as fields 7 and 8 and the two application ids as 11 and 12.
             // Numbers 9 and 10 are unassigned, as the pass-through test shows.
             m.set_id(1);
             m.set_name("d");
             m.set_label("D");
             m.set_type("Generic");
             m.set_registered(true);
             m.set_initialized(false);
             // A zero id that was set is still written (58 00). The refusal test shows that
             // leaving out the SDK id makes the record incomplete.
             m.set_device_application_id(0);
             m.set_sdk_application_id(3);
         }),
         VarintField(1, 1) + LengthField(2, "d") + LengthField(3, "D") + LengthField(4, "Generic") +
             FromHex("38 01 40 00 58 00 60 03")},
        {"channel info", Make<qz::tsy::ChannelInfo>([](auto& m) {
             m.set_id(0);
             m.set_name("n");
             m.set_label("n");
             m.set_type("Vec3");
             // The empty default producer goes out as a zero-length field 5 (2A 00). Resizable,
             // visible and mixer follow as fields 6, 7 and 8.
             m.set_default_producer("");
             m.set_resizable(false);
             m.set_user_visible(true);
             m.set_has_mixer(true);
         }),
         VarintField(1, 0) + LengthField(2, "n") + LengthField(3, "n") + LengthField(4, "Vec3") + FromHex("2A 00") +
             FromHex("30 00 38 01 40 01")},
        {"statistics entry", Make<qz::tsy::DeviceStatEntry>([](auto& m) {
             m.set_device_name("d");
             // Creating the empty statistics writes them as an empty field 2 (12 00). That
             // presence is what the entry needs to be complete.
             m.mutable_stats();
         }),
         LengthField(1, "d") + FromHex("12 00")},
        {"property information", Make<qz::tsy::DevicePropertyInfo>([](auto& m) {
             // A version of UINT64_MAX checks that all 64 bits survive the round trip.
             m.set_version(UINT64_MAX);
             // The empty common bundle is required: without it the refusal test reports the record
             // incomplete. It is written as 12 00.
             m.mutable_common();
             // Struct type groups are field 5, each holding its name as field 1 and label as field
             // 2. A group lacking its label makes the record incomplete.
             qz::cfg::DevicePropertyGroup* group = m.add_struct_types();
             group->set_name("s");
             group->set_label("S");
         }),
         UnsignedField(1, UINT64_MAX) + FromHex("12 00") + LengthField(5, LengthField(1, "s") + LengthField(2, "S"))},
        {"device registered: numbers ordered although id is declared first",
         Make<qz::tsy::DeviceRegisteredEvent>([](auto& m) {
             // Set order and declaration order do not matter. Bytes follow field numbers: name 1,
             // type 2, then id 3.
             m.set_id(4);
             m.set_name("d");
             m.set_type("Generic");
         }),
         LengthField(1, "d") + LengthField(2, "Generic") + VarintField(3, 4)},
        {"device unregistered", Make<qz::tsy::DeviceUnregisteredEvent>([](auto& m) {
             m.set_id(4);
             m.set_name("d");
         }),
         LengthField(1, "d") + VarintField(2, 4)},
        {"device event with empty type and data", Make<qz::tsy::DeviceEvent>([](auto& m) {
             m.set_device_name("d");
             m.set_event_type("");
             m.set_data("");
         }),
         LengthField(1, "d") + FromHex("12 00 1A 00")},
        {"observer channel registered", Make<qz::tsy::ChannelRegisteredEvent>([](auto& m) {
             m.set_device_name("d");
             m.set_channel_name("c");
             // Observer is role value 1, written as field 3 (18 01).
             m.set_role(qz::ch::CHANNEL_ROLE_OBSERVER);
         }),
         LengthField(1, "d") + LengthField(2, "c") + FromHex("18 01")},
        {"last producer removed", Make<qz::tsy::ChannelMappingChangedEvent>([](auto& m) {
             m.set_channel_name("c");
             // Only the old-devices list is filled, so apart from the channel name only one
             // field-2 entry goes out.
             m.add_old_devices("A");
         }),
         LengthField(1, "c") + LengthField(2, "A")},
        {"application crashed", Make<qz::tsy::DeviceApplicationCrashedEvent>([](auto& m) {
             m.set_application_id(2);
             m.set_message("exit code 0xc0000005");
         }),
         VarintField(1, 2) + LengthField(2, "exit code 0xc0000005")},
        {"application registered", Make<qz::tsy::DeviceApplicationRegisteredEvent>([](auto& m) {
             m.set_application_id(1);
             // The nested description's bytes run through fields 1 to 9 in order, with pid 42
             // encoded as 38 2A.
             SetApplication(m.mutable_description());
         }),
         VarintField(1, 1) + LengthField(2, LengthField(1, "app") + FromHex("12 00") + LengthField(3, "app") +
                                                FromHex("20 00 28 01 30 00 38 2A 40 01 4A 00"))},
        {"SDK application registered", Make<qz::tsy::QZSDKApplicationRegisteredEvent>([](auto& m) {
             m.set_application_id(77);
             // This description sets only name and pid, written as fields 1 and 2. The refusal
             // test shows pid cannot be dropped.
             m.mutable_description()->set_name("sdk");
             m.mutable_description()->set_pid(77);
         }),
         VarintField(1, 77) + LengthField(2, LengthField(1, "sdk") + VarintField(2, 77))},
        {"block without portable configuration", Make<qz::tsy::ServerSharedMemoryChangedEvent>([](auto& m) {
             m.set_name("b");
             m.set_size(0);
             m.set_resizable(true);
             // not_portable is one member of the portability oneof. It is written as field 4 (20
             // 01) and the configuration is absent.
             m.set_not_portable(true);
         }),
         LengthField(1, "b") + FromHex("10 00 18 01 20 01")},
        {"block with portable configuration", Make<qz::tsy::ServerSharedMemoryChangedEvent>([](auto& m) {
             m.set_name("b");
             // 2^33 needs more than 32 bits, so the size is checked across the full 64-bit range.
             m.set_size(1ULL << 33);
             m.set_resizable(false);
             // Choosing the configuration member of the oneof means not_portable is never written.
             // The configuration appears as field 5 after resizable.
             SetConfiguration(m.mutable_configuration());
         }),
         LengthField(1, "b") + UnsignedField(2, 1ULL << 33) + FromHex("18 00") + LengthField(5, kConfigurationBytes)},
        {"flat method", std::make_shared<qz::tsy::TransmissionMethodFlat>(), ""},
        {"settings without method", Make<qz::tsy::TransmissionSettings>([](auto& m) {
             // No method is chosen, yet the settings are complete: the method oneof itself is not
             // required.
             m.set_max_chunk_size(0);
             m.set_compress(false);
         }),
         FromHex("08 00 10 00")},
        {"settings with delta 1 set explicitly", Make<qz::tsy::TransmissionSettings>([](auto& m) {
             m.set_max_chunk_size(1);
             m.set_compress(false);
             // METHOD_1 is set explicitly so it is written (5A 02 08 01). A fresh delta also reads
             // METHOD_1 but writes nothing, as the enum test shows.
             m.mutable_delta()->set_method(qz::tsy::TransmissionMethodDelta::METHOD_1);
         }),
         FromHex("08 01 10 00 5A 02 08 01")},
        {"modified range beyond 32 bits", Make<qz::tsy::SharedMemoryModifiedEvent>([](auto& m) {
             m.set_name("b");
             // Generation 2^32+1, offset 2^40 and size UINT64_MAX each need more than 32 bits.
             m.set_generation((1ULL << 32) + 1);
             m.set_offset(1ULL << 40);
             m.set_size(UINT64_MAX);
         }),
         LengthField(1, "b") + UnsignedField(2, (1ULL << 32) + 1) + UnsignedField(3, 1ULL << 40) +
             UnsignedField(4, UINT64_MAX)},
        {"sparse device description", Make<qz::descriptors::data::SparseDeviceDescription>([](auto& m) {
             m.set_name("d");
             m.set_label("D");
             m.set_type("Headpose");
             m.set_device_application_id(0);
             // The application ids are fields 9 and 10 here (48 00 50 09). Numbers 4 to 8 are
             // unassigned in this message.
             m.set_sdk_application_id(9);
         }),
         LengthField(1, "d") + LengthField(2, "D") + LengthField(3, "Headpose") + FromHex("48 00 50 09")},
        {"producer channel description", Make<qz::descriptors::data::ChannelDescription>([](auto& m) {
             m.set_name("c");
             m.set_type("Vec3");
             m.set_default_producer("");
             m.set_resizable(false);
             m.set_user_visible(true);
             // Producer is role 0, written as field 6 (30 00). The role is required, so it must be
             // set even at its zero value.
             m.set_role(qz::ch::CHANNEL_ROLE_PRODUCER);
         }),
         LengthField(1, "c") + LengthField(2, "Vec3") + FromHex("1A 00 20 00 28 01 30 00")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.message->IsInitialized()) << c.name;
        // Comparing the Hex forms makes a failure print readable bytes rather than raw binary.
        EXPECT_EQ(Hex(c.expected), Hex(c.message->SerializeAsString())) << c.name;
        // New() creates an empty instance of the same concrete type through the MessageLite
        // interface. The unique_ptr owns it.
        std::unique_ptr<MessageLite> parsed(c.message->New());
        // ASSERT stops the test here, since re-serializing after a failed parse would only add
        // noise.
        ASSERT_TRUE(parsed->ParseFromString(c.expected)) << c.name;
        EXPECT_EQ(Hex(c.expected), Hex(parsed->SerializeAsString())) << c.name;
    }
}

// For each case, IsInitialized and a full parse of the case's own partial bytes must both agree
// with the expected completeness. Required fields missing at any nesting depth are therefore
// caught on the sending and the receiving side alike.
TEST(ServerRecordSchema, IncompleteRecordsAreRefused) {
    // A wrapper around SetApplication so the capturing lambdas below can reuse it.
    auto description = [](qz::descriptors::data::DeviceApplicationDescription* d) { SetApplication(d); };
    struct Case {
        const char* name;
        MessagePtr message;
        // true marks cases where the absent member is optional, repeated or part of a oneof.
        bool complete;
    };
    const std::vector<Case> cases = {
        {"error without text", std::make_shared<qz::tsy::Error>(), false},
        {"unregistered application without id", std::make_shared<qz::tsy::DeviceApplicationUnregisteredEvent>(), false},
        {"unregistered SDK application without id", std::make_shared<qz::tsy::QZSDKApplicationUnregisteredEvent>(),
         false},
        {"started application whose description lacks its remote device",
         Make<qz::tsy::DeviceApplicationStartedEvent>([&](auto& m) {
             m.set_application_id(1);
             description(m.mutable_description());
             m.mutable_description()->clear_remote_device();
         }),
         false},
        {"application description without arguments", Make<qz::descriptors::data::DeviceApplicationDescription>(
                                                           [&](auto& m) {
                                                               description(&m);
                                                               // arguments is repeated, so emptying it leaves the
                                                               // description complete.
                                                               m.clear_arguments();
                                                           }),
         true},
        {"SDK application whose description lacks its pid", Make<qz::tsy::QZSDKApplicationRegisteredEvent>([](auto& m) {
             m.set_application_id(1);
             // The description has a name but no pid. That one missing required member inside it
             // spoils the event.
             m.mutable_description()->set_name("s");
         }),
         false},
        {"changed event with neither portability member", Make<qz::tsy::ServerSharedMemoryChangedEvent>([](auto& m) {
             // Neither portability member is set and the event is still complete: the oneof does
             // not require a choice.
             m.set_name("b");
             m.set_size(1);
             m.set_resizable(false);
         }),
         true},
        {"changed event whose configuration lacks its settings",
         Make<qz::tsy::ServerSharedMemoryChangedEvent>([](auto& m) {
             m.set_name("b");
             m.set_size(1);
             m.set_resizable(false);
             // A configuration holding only its value lacks the required transmission settings.
             m.mutable_configuration()->set_value(1);
         }),
         false},
        {"configuration without value", Make<qz::tsy::PortableSharedMemoryConfiguration>([](auto& m) {
             SetConfiguration(&m);
             m.clear_value();
         }),
         false},
        {"settings without compress flag", Make<qz::tsy::PortableSharedMemoryConfiguration>([](auto& m) {
             SetConfiguration(&m);
             // Clearing compress inside the nested settings makes the outer configuration
             // incomplete.
             m.mutable_transmission()->clear_compress();
         }),
         false},
        {"settings with a fresh delta", Make<qz::tsy::TransmissionSettings>([](auto& m) {
             m.set_max_chunk_size(1);
             m.set_compress(true);
             // The delta record exists but has no method. Its missing required member makes the
             // settings incomplete.
             m.mutable_delta();
         }),
         false},
        {"fresh delta", std::make_shared<qz::tsy::TransmissionMethodDelta>(), false},
        {"modified event without size", Make<qz::tsy::SharedMemoryModifiedEvent>([](auto& m) {
             m.set_name("b");
             m.set_generation(1);
             m.set_offset(0);
         }),
         false},
        {"heartbeat event without text", std::make_shared<qz::tsy::HeartbeatEvent>(), false},
        {"device info without SDK owner", Make<qz::tsy::DeviceInfo>([](auto& m) {
             m.set_id(1);
             m.set_name("d");
             m.set_label("D");
             m.set_type("Generic");
             m.set_registered(true);
             m.set_initialized(true);
             // Identical to the complete device info except that sdk_application_id is never set.
             m.set_device_application_id(0);
         }),
         false},
        {"statistics entry whose counter is incomplete", Make<qz::tsy::DeviceStatEntry>([](auto& m) {
             m.set_device_name("d");
             // A counter with only its name is incomplete, and that propagates up through the
             // statistics to the entry.
             m.mutable_stats()->add_counters()->set_name("c");
         }),
         false},
        {"property information without its bundle",
         Make<qz::tsy::DevicePropertyInfo>([](auto& m) { m.set_version(1); }), false},
        {"property information whose group lacks its label", Make<qz::tsy::DevicePropertyInfo>([](auto& m) {
             m.set_version(1);
             m.mutable_common();
             // The group has a name but no label, which the complete property case supplies.
             m.add_property_groups()->set_name("g");
         }),
         false},
        {"property information whose mapping lacks its name", Make<qz::tsy::DevicePropertyInfo>([](auto& m) {
             m.set_version(1);
             m.mutable_common();
             // A default-constructed mapping has no name.
             m.add_message_property_mappings();
         }),
         false},
        {"absolute data whose named data lacks its channel",
         Make<qz::tsy::ChannelAbsoluteDataChangedEvent>([](auto& m) { m.mutable_data()->set_data("x"); }), false},
        {"channel description without role", Make<qz::descriptors::data::ChannelDescription>([](auto& m) {
             m.set_name("c");
             m.set_type("Vec3");
             m.set_default_producer("");
             m.set_resizable(false);
             // Every member but the role is set, and the role is required.
             m.set_user_visible(true);
         }),
         false},
        {"mapping pair without channel",
         Make<qz::tsy::DeviceAndChannel>([](auto& m) { m.set_device_name("d"); }), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.complete, c.message->IsInitialized()) << c.name;
        std::unique_ptr<MessageLite> parsed(c.message->New());
        // The partial serializer writes whatever is set, whereas the plain one expects a complete
        // message. ParseFromString reports false whenever required fields are missing, so its
        // result must equal the completeness flag.
        EXPECT_EQ(c.complete, parsed->ParseFromString(c.message->SerializePartialAsString())) << c.name;
    }
}

// An enum value outside its set is not stored: it is kept as an unknown field. When the enum field
// is required, that leaves the message incomplete.
TEST(ServerRecordSchema, EnumValuesOutsideTheirSetLeaveTheFieldUnset) {
    // Device and channel names. The role is appended as field 3.
    const std::string channel = LengthField(1, "d") + LengthField(2, "c");
    // A channel description with everything but its role. The role is appended as field 6.
    const std::string description = LengthField(1, "c") + LengthField(2, "Vec3") + FromHex("1A 00 20 00 28 01");
    struct Case {
        const char* name;
        const MessageLite* prototype;
        std::string bytes;
        // accepted is whether the full parse succeeds, which happens only when the value lies in
        // the enum's set, for example role 0 or 1 and method 1 to 3.
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"registered with role 1", &qz::tsy::ChannelRegisteredEvent::default_instance(), channel + VarintField(3, 1),
         true},
        {"registered with role 2", &qz::tsy::ChannelRegisteredEvent::default_instance(), channel + VarintField(3, 2),
         false},
        {"unregistered with role -1", &qz::tsy::ChannelUnregisteredEvent::default_instance(),
         channel + VarintField(3, -1), false},
        {"description with role 2", &qz::descriptors::data::ChannelDescription::default_instance(),
         description + VarintField(6, 2), false},
        {"description with role 0", &qz::descriptors::data::ChannelDescription::default_instance(),
         description + VarintField(6, 0), true},
        {"delta method 0", &qz::tsy::TransmissionMethodDelta::default_instance(), VarintField(1, 0), false},
        {"delta method 3", &qz::tsy::TransmissionMethodDelta::default_instance(), VarintField(1, 3), true},
        {"delta method 4", &qz::tsy::TransmissionMethodDelta::default_instance(), VarintField(1, 4), false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MessageLite> parsed(c.prototype->New());
        // An out-of-range value leaves the required field unset, so the full parse fails. The
        // partial parse skips that check and must succeed either way.
        EXPECT_EQ(c.accepted, parsed->ParseFromString(c.bytes)) << c.name;
        ASSERT_TRUE(parsed->ParsePartialFromString(c.bytes)) << c.name;
        // The value stored or not, it goes out again; here it is the last field either way.
        EXPECT_EQ(Hex(c.bytes), Hex(parsed->SerializePartialAsString())) << c.name;
    }

    // A role of 2 lies outside the set, so the field reads as never set.
    qz::descriptors::data::ChannelDescription unknownRole;
    ASSERT_TRUE(unknownRole.ParsePartialFromString(description + VarintField(6, 2)));
    EXPECT_FALSE(unknownRole.has_role());

    // A fresh delta reads METHOD_1 yet writes nothing, because nothing was set. It becomes
    // complete only once the method is set explicitly.
    qz::tsy::TransmissionMethodDelta delta;
    EXPECT_EQ(qz::tsy::TransmissionMethodDelta::METHOD_1, delta.method());
    EXPECT_EQ("", delta.SerializePartialAsString());
    delta.set_method(qz::tsy::TransmissionMethodDelta::METHOD_1);
    EXPECT_TRUE(delta.IsInitialized());
}

// When both members of a oneof arrive, the one that comes later on the wire wins and the earlier
// one is discarded.
TEST(ServerRecordSchema, PortabilityAndMethodHoldOneMember) {
    // Name, size 1 and resizable 0: the required head of every changed event below.
    const std::string head = LengthField(1, "b") + VarintField(2, 1) + VarintField(3, 0);

    qz::tsy::ServerSharedMemoryChangedEvent event;
    // The configuration comes first and not_portable after it, so not_portable is what remains.
    ASSERT_TRUE(event.ParseFromString(head + LengthField(5, kConfigurationBytes) + VarintField(4, 1)));
    EXPECT_EQ(qz::tsy::ServerSharedMemoryChangedEvent::kNotPortable, event.portability_case());
    EXPECT_TRUE(event.not_portable());
    // Reading the member that is not set yields its default.
    EXPECT_EQ(0u, event.configuration().value());
    // The reversed order leaves the configuration, with its value of 7 readable again.
    ASSERT_TRUE(event.ParseFromString(head + VarintField(4, 1) + LengthField(5, kConfigurationBytes)));
    EXPECT_EQ(qz::tsy::ServerSharedMemoryChangedEvent::kConfiguration, event.portability_case());
    EXPECT_EQ(7u, event.configuration().value());
    EXPECT_FALSE(event.not_portable());
    // An incomplete configuration spoils the whole event.
    EXPECT_FALSE(event.ParseFromString(head + LengthField(5, VarintField(1, 7))));

    // Selecting flat and then delta leaves only delta: has_flat turns false.
    qz::tsy::TransmissionSettings settings;
    settings.set_max_chunk_size(1);
    settings.set_compress(false);
    settings.mutable_flat();
    settings.mutable_delta()->set_method(qz::tsy::TransmissionMethodDelta::METHOD_2);
    EXPECT_EQ(qz::tsy::TransmissionSettings::kDelta, settings.method_case());
    EXPECT_FALSE(settings.has_flat());
    // Clearing the oneof keeps the settings complete, since chunk size and compress are still set.
    settings.clear_method();
    EXPECT_EQ(qz::tsy::TransmissionSettings::METHOD_NOT_SET, settings.method_case());
    EXPECT_TRUE(settings.IsInitialized());

    // Bytes for chunk size 1, compress 0, an empty flat record, then a delta with method 3. The
    // delta comes last and wins.
    ASSERT_TRUE(settings.ParseFromString(FromHex("08 01 10 00 52 00 5A 02 08 03")));
    EXPECT_EQ(qz::tsy::TransmissionSettings::kDelta, settings.method_case());
    EXPECT_EQ(qz::tsy::TransmissionMethodDelta::METHOD_3, settings.delta().method());
    // The same two members in the opposite order leave flat selected.
    ASSERT_TRUE(settings.ParseFromString(FromHex("08 01 10 00 5A 02 08 03 52 00")));
    EXPECT_EQ(qz::tsy::TransmissionSettings::kFlat, settings.method_case());
}

// Field numbers a message does not declare are kept on parse. They are written back after all
// known fields, in the order they arrived.
TEST(ServerRecordSchema, UnassignedNumbersSurviveAPassThrough) {
    struct Case {
        const char* name;
        const MessageLite* prototype;
        std::string input;
        std::string output;
    };
    // A complete device info, with its flags as fields 7 and 8 and ids as 11 and 12, leaving 9 and
    // 10 free.
    const std::string deviceInfo = VarintField(1, 1) + LengthField(2, "d") + LengthField(3, "D") +
                                   LengthField(4, "Generic") + FromHex("38 01 40 01 58 00 60 00");
    const std::string sparseDevice =
        LengthField(1, "d") + LengthField(2, "D") + LengthField(3, "Generic") + FromHex("48 00 50 00");
    const std::vector<Case> cases = {
        {"device info with fields 9 and 10", &qz::tsy::DeviceInfo::default_instance(),
         VarintField(9, 1) + deviceInfo + LengthField(10, "x"), deviceInfo + VarintField(9, 1) + LengthField(10, "x")},
        {"sparse device description with fields 4 to 8", &qz::descriptors::data::SparseDeviceDescription::default_instance(),
         LengthField(4, "a") + sparseDevice + VarintField(8, 2), sparseDevice + LengthField(4, "a") + VarintField(8, 2)},
        {"settings with a field in the unassigned gap", &qz::tsy::TransmissionSettings::default_instance(),
         FromHex("08 01") + VarintField(5, 1) + FromHex("10 00"), FromHex("08 01 10 00") + VarintField(5, 1)},
        {"empty record with a field", &qz::tsy::Empty::default_instance(), VarintField(1, 1), VarintField(1, 1)},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MessageLite> parsed(c.prototype->New());
        ASSERT_TRUE(parsed->ParseFromString(c.input)) << c.name;
        EXPECT_EQ(Hex(c.output), Hex(parsed->SerializeAsString())) << c.name;
    }
}

}  // namespace
