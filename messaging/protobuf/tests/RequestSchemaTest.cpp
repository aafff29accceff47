// Exact bytes and decoding rules of the client protocol's request, reply and error messages, as
// peers on the wire see them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <google/protobuf/stubs/logging.h>

#include "RequestWire.h"
#include "channels.pb.h"
#include "descriptors.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "timestamp.pb.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

using google::protobuf::MessageLite;
using requestwire::FromHex;
using requestwire::Hex;
using namespace qz::tsy;

// Builds a T on the heap, lets the lambda fill it and returns it as MessageLite, so cases of
// different generated types can share one vector. Naming T explicitly lets each generic lambda's
// auto& bind to the concrete class.
template <class T>
std::unique_ptr<MessageLite> Make(const std::function<void(T&)>& fill) {
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
}

// Sets the outer value and the transmission's chunk size and compress flag, then calls
// mutable_flat only to mark that empty member present. In the expected bytes it shows as "52 00"
// (field 10, length 0) closing the eight-byte transmission "12 08 08 80 80 04 10 01 52 00", where
// 65536 = 2^16 encodes as 80 80 04.
void FillConfiguration(PortableSharedMemoryConfiguration& configuration) {
    configuration.set_value(9);
    configuration.mutable_transmission()->set_max_chunk_size(65536);
    configuration.mutable_transmission()->set_compress(true);
    configuration.mutable_transmission()->mutable_flat();
}

// One exact-bytes case: a label for SCOPED_TRACE, the owned message, and the expected bytes in
// Hex's form (uppercase pairs, single spaces), which the loop compares as text.
struct ExactCase {
    const char* what;
    std::unique_ptr<MessageLite> message;
    const char* hex;
};

TEST(RequestSchemaBytes, MessagesEncodeToExactBytesAndDecodeBack) {
    std::vector<ExactCase> cases;
    // Tags 08, 10, 18 and 20 are fields 1 to 4 as varints, and 23 is 0x17. An explicit set marks
    // even 0 present, so it is written as its tag followed by 00.
    cases.push_back({"version reply sends all four numbers, zeros included",
                     Make<GetVersion_Reply>([](auto& m) {
                         m.set_protocol_version(12);
                         m.set_major(0);
                         m.set_minor(23);
                         m.set_patch(0);
                     }),
                     "08 0C 10 00 18 17 20 00"});
    cases.push_back({"protocol versions",
                     Make<GetProtocolVersion_Reply>([](auto& m) {
                         m.set_protocol_version(12);
                         m.set_minimum_protocol_version(12);
                     }),
                     "08 0C 10 0C"});
    cases.push_back({"SDK compatibility version at start",
                     Make<GetQZSDKCompatibilityVersion_Reply>([](auto& m) {
                         m.set_major(0);
                         m.set_minor(23);
                         m.set_patch(0);
                         m.set_build(7);
                     }),
                     "08 00 10 17 18 00 20 07"});
    // -1 is sign-extended to 64 bits, so its varint is nine FF bytes and a final 01; the unset
    // minor, patch and build add nothing.
    cases.push_back({"negative int32 takes ten bytes, absent fields nothing",
                     Make<SetQZSDKCompatibilityVersion>([](auto& m) { m.set_major(-1); }),
                     "08 FF FF FF FF FF FF FF FF FF 01"});
    // 4294967295 needs 32 bits, so five 7-bit groups: four FF bytes and a closing 0F.
    cases.push_back({"uint32 of 2^32-1 and a zero that is present",
                     Make<SetDevicePruneSettings>([](auto& m) {
                         m.set_prune_spinup(4294967295u);
                         m.set_prune_threshold(0);
                     }),
                     "08 FF FF FF FF 0F 10 00"});
    cases.push_back({"negative port and a bool",
                     Make<MapRemotePort>([](auto& m) {
                         m.set_port(-1);
                         m.set_host_role(true);
                     }),
                     "08 FF FF FF FF FF FF FF FF FF 01 10 01"});
    // 2^33 has 33 low zero bits. Four 80 bytes carry 28 of them, and the fifth byte is 0x20, which
    // is bit 5 of the last group.
    cases.push_back({"uint64 size beyond 32 bits",
                     Make<CreateServerSharedMemory>([](auto& m) {
                         m.set_name("b");
                         m.set_size(1ull << 33);
                         m.set_resizable(true);
                     }),
                     "0A 01 62 10 80 80 80 80 20 18 01"});
    // Every field is set, so each empty string is a tag with length 00 and each false or zero is a
    // tag with 00; not_portable is field 7, tag 38.
    cases.push_back({"block not found: empty names and not_portable",
                     Make<FindServerSharedMemory_Reply>([](auto& m) {
                         m.set_exists(false);
                         m.set_memory_name("");
                         m.set_generation_name("");
                         m.set_mutex_name("");
                         m.set_size(0);
                         m.set_resizable(false);
                         m.set_not_portable(true);
                     }),
                     "08 00 12 00 1A 00 22 00 28 00 30 00 38 01"});
    // The configuration is field 8 (tag 42) with 12 bytes of content; size 4096 = 2^12 encodes as
    // 80 20.
    cases.push_back({"block with a portable configuration",
                     Make<FindServerSharedMemory_Reply>([](auto& m) {
                         m.set_exists(true);
                         m.set_memory_name("m");
                         m.set_generation_name("g");
                         m.set_mutex_name("x");
                         m.set_size(4096);
                         m.set_resizable(false);
                         FillConfiguration(*m.mutable_configuration());
                     }),
                     "08 01 12 01 6D 1A 01 67 22 01 78 28 80 20 30 00 "
                     "42 0C 08 09 12 08 08 80 80 04 10 01 52 00"});
    // Each element carries its own tag 08. 300 splits into the low group 0x2C with the
    // continuation bit set (AC), then 2.
    cases.push_back({"repeated int32 goes out unpacked",
                     Make<RegisterSparseDeviceChannels_Reply>([](auto& m) {
                         m.add_channel_ids(1);
                         m.add_channel_ids(300);
                     }),
                     "08 01 08 AC 02"});
    // data is field 1 holding a three-byte nested message. Nothing is written for fields 2 and 3,
    // and merge still goes out as field 4, tag 20.
    cases.push_back({"merge keeps field number 4",
                     Make<SetAbsoluteChannelData>([](auto& m) {
                         m.mutable_data()->set_channel_name("c");
                         m.set_merge(true);
                     }),
                     "0A 03 0A 01 63 20 01"});
    cases.push_back({"playback reply: device name, archive path, duration, loop",
                     Make<LoadPlaybackArchive_Reply>([](auto& m) {
                         m.set_device_name("p");
                         m.set_archive_path("a");
                         m.mutable_duration()->set_value(5);
                         m.set_loop(true);
                     }),
                     "0A 01 70 12 01 61 1A 02 08 05 20 01"});
    // Both reply types number these four fields alike, so the bytes match the load reply's. The
    // duration is field 3 wrapping its own field 1 with value 5.
    cases.push_back({"start-playback reply has the same layout",
                     Make<StartPlayback_Reply>([](auto& m) {
                         m.set_device_name("p");
                         m.set_archive_path("a");
                         m.mutable_duration()->set_value(5);
                         m.set_loop(true);
                     }),
                     "0A 01 70 12 01 61 1A 02 08 05 20 01"});
    // Setting the empty strings makes them present, so each is written as a tag and length 00.
    cases.push_back({"empty event type and data are present",
                     Make<SendSparseDeviceEvent>([](auto& m) {
                         m.set_device_id(1);
                         m.set_event_type("");
                         m.set_data("");
                     }),
                     "08 01 12 00 1A 00"});
    // NO_ANSWER goes out as its enum number 4 under tag 10, field 2 as a plain varint, so the
    // element is unpacked.
    cases.push_back({"status reply",
                     Make<GetRecordingStatus_Reply>([](auto& m) {
                         m.add_device_names("r");
                         m.add_statuses(GetRecordingStatus::NO_ANSWER);
                     }),
                     "0A 01 72 10 04"});
    // 4294967301 is 2^32 + 5. The low group 5 carries the continuation bit (85), three empty
    // groups follow (80), then 2^32 >> 28 = 16 (10).
    cases.push_back({"SDK process id beyond 32 bits",
                     Make<RegisterQZSDKApplication>([](auto& m) {
                         m.set_application_name("s");
                         m.set_pid(4294967301ull);
                     }),
                     "0A 01 73 10 85 80 80 80 10"});
    // 4000000000 exceeds 2^31 yet still fits in five varint bytes.
    cases.push_back({"launched process id",
                     Make<LaunchDeviceApplication_Reply>([](auto& m) { m.set_pid(4000000000); }),
                     "08 80 D0 AC F3 0E"});
    // Pins that the bytes FF FE, which are not UTF-8, are written and decoded exactly as they are.
    cases.push_back({"string bytes that are not UTF-8 pass unchanged",
                     Make<GetDataPath_Reply>([](auto& m) { m.set_path("\xff\xfe"); }), "0A 02 FF FE"});
    // The length byte 25 is 37, the byte count of the message text.
    cases.push_back({"typed error",
                     Make<GetDeviceInfo_Error>([](auto& m) { m.set_message("No device of the given name was found"); }),
                     "0A 25 4E 6F 20 64 65 76 69 63 65 20 6F 66 20 74 68 65 20 67 69 76 65 6E 20 6E 61 6D "
                     "65 20 77 61 73 20 66 6F 75 6E 64"});

    // Each case must be complete and encode to exactly its hex. A fresh message of the same type
    // must then decode that hex back into the same bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.message->IsInitialized());
        EXPECT_EQ(Hex(c.message->SerializeAsString()), c.hex);

        // New() returns a heap message of the same type that the caller owns, hence the wrapper.
        auto decoded = std::unique_ptr<MessageLite>(c.message->New());
        ASSERT_TRUE(decoded->ParseFromString(FromHex(c.hex)));
        EXPECT_EQ(Hex(decoded->SerializeAsString()), c.hex);
    }
}

TEST(RequestSchemaBytes, DecodedFieldsReadBackTheirValues) {
    GetVersion_Reply version;
    ASSERT_TRUE(version.ParseFromString(FromHex("08 0C 10 00 18 17 20 00")));
    EXPECT_EQ(version.protocol_version(), 12);
    // has_major is true because a decoded explicit zero keeps its presence, unlike the absent
    // fields below.
    EXPECT_TRUE(version.has_major());
    EXPECT_EQ(version.major(), 0);
    EXPECT_EQ(version.minor(), 23);
    EXPECT_TRUE(version.has_patch());

    // Absent optional numbers read as 0 and stay absent.
    SetQZSDKCompatibilityVersion compatibility;
    ASSERT_TRUE(compatibility.ParseFromString(FromHex("08 FF FF FF FF FF FF FF FF FF 01")));
    EXPECT_EQ(compatibility.major(), -1);
    EXPECT_FALSE(compatibility.has_minor());
    EXPECT_EQ(compatibility.minor(), 0);
    EXPECT_EQ(compatibility.build(), 0);

    LoadPlaybackArchive_Reply load;
    ASSERT_TRUE(load.ParseFromString(FromHex("0A 01 70 12 01 61 1A 02 08 05 20 01")));
    EXPECT_EQ(load.device_name(), "p");
    EXPECT_EQ(load.archive_path(), "a");
    EXPECT_EQ(load.duration().value(), 5u);
    EXPECT_TRUE(load.loop());

    // A scalar that arrives twice keeps the last value.
    GetDevicePruneSettings_Reply prune;
    // Field 1 arrives as 1 and then as 3, and the later 3 is the one kept; field 2 reads 2.
    ASSERT_TRUE(prune.ParseFromString(FromHex("08 01 10 02 08 03")));
    EXPECT_EQ(prune.prune_spinup(), 3u);
    EXPECT_EQ(prune.prune_threshold(), 2u);
}

TEST(RequestSchemaBytes, UnrecognisedFieldsAreKeptAndWrittenAfterTheKnownOnes) {
    // Field 100 (tag A2 06) is declared nowhere.
    GetDataPath_Reply reply;
    // Field 100 with wire type 2 gives the tag value 802, whose varint is A2 06. It comes before
    // the known path here but is written after it on re-encoding.
    ASSERT_TRUE(reply.ParseFromString(FromHex("A2 06 01 78 0A 01 70")));
    EXPECT_EQ(reply.path(), "p");
    EXPECT_EQ(Hex(reply.SerializeAsString()), "0A 01 70 A2 06 01 78");

    GetDataPath_Reply merged;
    // MergeFrom carries the unrecognised field across along with path, so the merged bytes keep
    // the same order.
    merged.MergeFrom(reply);
    EXPECT_EQ(Hex(merged.SerializeAsString()), "0A 01 70 A2 06 01 78");

    Ping ping;
    // A payload made only of an unrecognised field survives a decode and re-encode unchanged.
    ASSERT_TRUE(ping.ParseFromString(FromHex("A2 06 01 78")));
    EXPECT_EQ(Hex(ping.SerializeAsString()), "A2 06 01 78");

    // A declared number with another wire type is kept the same way and leaves the field unset,
    // so the required path is missing.
    google::protobuf::LogSilencer quiet;
    GetDataPath_Reply wrongType;
    // The full decode refuses only because path stays missing. The partial decode accepts the same
    // bytes, and the partial encode returns them untouched.
    EXPECT_FALSE(wrongType.ParseFromString(FromHex("08 05")));
    ASSERT_TRUE(wrongType.ParsePartialFromString(FromHex("08 05")));
    EXPECT_FALSE(wrongType.has_path());
    EXPECT_EQ(Hex(wrongType.SerializePartialAsString()), "08 05");

    // Clearing forgets them too.
    reply.Clear();
    EXPECT_FALSE(reply.has_path());
    // Partial encoding is needed because the required path is now unset. The empty result shows
    // the unrecognised field was dropped as well.
    EXPECT_EQ(reply.SerializePartialAsString(), "");
}

TEST(RequestSchemaBytes, MalformedPayloadsFailToDecode) {
    const char* payloads[] = {
        "0A 05 70",                          // length beyond the end
        "08",                                // value missing
        "08 FF FF FF FF FF FF FF FF FF FF 01",  // varint longer than ten bytes
    };
    for (const char* hex : payloads) {
        // Each payload is decoded into a fresh reply, so a failure cannot come from state left by
        // an earlier payload.
        GetDataPath_Reply reply;
        EXPECT_FALSE(reply.ParseFromString(FromHex(hex))) << hex;
    }
}

TEST(RequestSchemaBytes, StatusOutsideItsEnumIsNotStored) {
    // IsValid is checked from 0 to 7, covering every declared number, 0 below both ranges and at
    // least one value above each.
    for (int value = 0; value <= 7; ++value) {
        EXPECT_EQ(GetRecordingStatus_RecordingStatus_IsValid(value), value >= 1 && value <= 5) << value;
        EXPECT_EQ(GetPlaybackStatus_PlaybackStatus_IsValid(value), value >= 1 && value <= 6) << value;
    }
    EXPECT_EQ(GetRecordingStatus::RECORDING, 2);
    EXPECT_EQ(GetRecordingStatus::NO_ANSWER, 4);
    EXPECT_EQ(GetRecordingStatus::UNKNOWN_DEVICE, 5);
    EXPECT_EQ(GetPlaybackStatus::PLAYING, 2);
    EXPECT_EQ(GetPlaybackStatus::UNKNOWN_DEVICE, 5);
    EXPECT_EQ(GetPlaybackStatus::RESERVED, 6);

    // Unpacked: the stray value travels on among the unrecognised fields.
    GetRecordingStatus_Reply recording;
    // 7 lies outside RecordingStatus's 1 to 5, so only RECORDING (2) lands in the list. The stray
    // 10 07 moves from the front of the payload to the end when re-encoded.
    ASSERT_TRUE(recording.ParseFromString(FromHex("10 07 0A 01 72 10 02")));
    ASSERT_EQ(recording.statuses_size(), 1);
    EXPECT_EQ(recording.statuses(0), GetRecordingStatus::RECORDING);
    EXPECT_EQ(Hex(recording.SerializeAsString()), "0A 01 72 10 02 10 07");

    // Packed: the valid values are taken and the stray one never reaches the list.
    GetPlaybackStatus_Reply playback;
    // Tag 12 is field 2 as length-delimited, so 02 07 04 is a packed run of three values. Only 2
    // and 4, valid PlaybackStatus numbers, are stored.
    ASSERT_TRUE(playback.ParseFromString(FromHex("0A 01 70 12 03 02 07 04")));
    ASSERT_EQ(playback.statuses_size(), 2);
    EXPECT_EQ(playback.statuses(0), GetPlaybackStatus::PLAYING);
    EXPECT_EQ(playback.statuses(1), GetPlaybackStatus::NO_ANSWER);
    GetPlaybackStatus_Reply again;
    // Re-encoding and decoding again still gives two elements, so 7 does not come back into the
    // list.
    ASSERT_TRUE(again.ParseFromString(playback.SerializeAsString()));
    EXPECT_EQ(again.statuses_size(), 2);
}

TEST(RequestSchemaBytes, PortabilityHoldsOneMemberAtATime) {
    FindServerSharedMemory_Reply reply;
    FillConfiguration(*reply.mutable_configuration());
    // Filling the configuration selects that member. Setting not_portable then switches the case
    // and drops the configuration, whose getter falls back to the shared default instance.
    EXPECT_EQ(reply.portability_case(), FindServerSharedMemory_Reply::kConfiguration);
    reply.set_not_portable(true);
    EXPECT_EQ(reply.portability_case(), FindServerSharedMemory_Reply::kNotPortable);
    EXPECT_FALSE(reply.has_configuration());
    EXPECT_EQ(&reply.configuration(), &PortableSharedMemoryConfiguration::default_instance());

    // On the wire the later member wins, in either order.
    const std::string fixed = "08 01 12 01 6D 1A 01 67 22 01 78 28 80 20 30 00 ";
    const std::string configuration = "42 0C 08 09 12 08 08 80 80 04 10 01 52 00";
    FindServerSharedMemory_Reply decoded;
    ASSERT_TRUE(decoded.ParseFromString(FromHex(fixed + configuration + " 38 01")));
    EXPECT_EQ(decoded.portability_case(), FindServerSharedMemory_Reply::kNotPortable);
    ASSERT_TRUE(decoded.ParseFromString(FromHex(fixed + "38 01 " + configuration)));
    EXPECT_EQ(decoded.portability_case(), FindServerSharedMemory_Reply::kConfiguration);
    // The configuration read last is decoded in full, chunk size included.
    EXPECT_EQ(decoded.configuration().transmission().max_chunk_size(), 65536u);

    // An incomplete configuration makes the whole reply incomplete.
    decoded.mutable_configuration()->clear_transmission();
    EXPECT_FALSE(decoded.IsInitialized());
}

TEST(RequestSchemaBytes, EmbeddedRecordsMustBeCompleteToo) {
    // Asking for the description to write marks it present, though nothing is in it yet.
    RegisterSparseDevice registration;
    registration.set_address("SOCKET:localhost:6001");
    EXPECT_FALSE(registration.has_description());
    EXPECT_EQ(&registration.description(), &qz::descriptors::data::SparseDeviceDescription::default_instance());
    // mutable_description alone sets has_description, and the still-empty description then fails
    // the completeness check.
    registration.mutable_description();
    EXPECT_TRUE(registration.has_description());
    EXPECT_FALSE(registration.IsInitialized());

    // One incomplete pair in a list is enough.
    AddChannelMappings add;
    add.add_mappings()->set_device_name("Headpose1");
    EXPECT_FALSE(add.IsInitialized());
    // The list's single pair counts as complete only once its second name is set.
    add.mutable_mappings(0)->set_channel_name("pose");
    EXPECT_TRUE(add.IsInitialized());

    // The timestamp of a playback reply needs its value.
    StartPlayback_Reply start;
    start.set_device_name("p");
    start.set_archive_path("a");
    start.set_loop(false);
    start.mutable_duration();
    EXPECT_FALSE(start.IsInitialized());
    // Presence is what counts: once set, a value of 0 completes the timestamp.
    start.mutable_duration()->set_value(0);
    EXPECT_TRUE(start.IsInitialized());
}

TEST(RequestSchemaBytes, CopyAndClearLeaveTheExpectedBytes) {
    MapRemotePort request;
    request.set_port(6000);
    request.set_host_role(false);
    const std::string bytes = request.SerializeAsString();
    // Copying a message into itself leaves its bytes unchanged.
    request.CopyFrom(request);
    EXPECT_EQ(request.SerializeAsString(), bytes);

    MapRemotePort copy;
    copy.set_port(1);
    // The copy's port 1 is replaced and host_role arrives as a present false, so the bytes match
    // exactly.
    copy.CopyFrom(request);
    EXPECT_EQ(copy.SerializeAsString(), bytes);

    // After Clear no field is present, so the bytes equal a fresh message's; partial encoding
    // works whether or not any field is required.
    request.Clear();
    EXPECT_EQ(request.SerializePartialAsString(), MapRemotePort().SerializePartialAsString());
    EXPECT_FALSE(request.has_port());
}

}  // namespace
