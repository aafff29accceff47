// Wire behaviour of the requests a sparse device answers and of the playback and recorder
// commands: empty payloads of field-less messages, the typed errors, exact encodings, the
// completeness that decides whether an answer counts, and status values without a 0.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WireBytes.h"
#include "playbackcommands.pb.h"
#include "recordercommands.pb.h"
#include "sparsedevicerequests.pb.h"

namespace {

using google::protobuf::MessageLite;
using namespace wirebytes;

using MessagePtr = std::shared_ptr<MessageLite>;

// Builds a default message and lets the callback fill it. M is given explicitly at each call
// because a generic lambda cannot deduce it through std::function.
template <class M>
std::shared_ptr<M> Make(const std::function<void(M&)>& fill) {
    auto message = std::make_shared<M>();
    fill(*message);
    return message;
}

// A setting nests its integer inside the value record. With name "rate" and 30 this gives name as
// field 1 and value as field 9 holding 30 as field 2, matching the setting strings below.
void SetSetting(qz::cfg::ConfigurationSetting* setting, const std::string& name, int64_t value) {
    setting->set_name(name);
    setting->mutable_value()->set_integer(value);
}

// Both name and address are required: a pipe lacking either makes any request carrying it
// incomplete.
void SetPipe(qz::sd::SparseDeviceRequestReplyPipe* pipe, const std::string& name, const std::string& address) {
    pipe->set_device_name(name);
    pipe->set_address(address);
}

// Messages without declared members must encode to zero bytes, parse from zero bytes, and keep
// unknown fields unchanged.
TEST(SparseDeviceCommandSchema, FieldlessMessagesTravelAsEmptyPayloads) {
    // The default instances serve only as prototypes; each is cloned empty with New().
    const std::vector<const MessageLite*> fieldless = {
        &qz::sd::GetLogParameters::default_instance(),
        &qz::sd::SetLogParameters_Reply::default_instance(),
        &qz::sd::RefreshDevice::default_instance(),
        &qz::sd::RefreshDevice_Reply::default_instance(),
        &qz::sd::QuitDevice::default_instance(),
        &qz::sd::QuitDevice_Reply::default_instance(),
        &qz::sd::QuitApplication::default_instance(),
        &qz::sd::QuitApplication_Reply::default_instance(),
        &qz::sd::NotifyServerStopping::default_instance(),
        &qz::sd::NotifyServerStopping_Reply::default_instance(),
        &qz::sd::GetConfigurationPropertyInfo::default_instance(),
        &qz::sd::SetDeviceConfiguration_Reply::default_instance(),
        &qz::sd::ResetDeviceConfiguration_Reply::default_instance(),
        &qz::sd::GetDeviceConfiguration::default_instance(),
        &qz::sd::SetDeviceMaximumUpdateRate_Reply::default_instance(),
        &qz::sd::GetDeviceMaximumUpdateRate::default_instance(),
        &qz::sd::StartRecording_Reply::default_instance(),
        &qz::sd::StartPlayback_Reply::default_instance(),
        &qz::sd::RequestStats::default_instance(),
        &qz::sd::EnableAutomaticStatsCollection_Reply::default_instance(),
        &qz::sd::GetPlaybackStatus::default_instance(),
        &qz::sd::GetPlaybackArchivePath::default_instance(),
        &qz::sd::UnloadPlaybackArchive::default_instance(),
        &qz::sd::StopPlaybackArchive::default_instance(),
        &qz::sd::GetRecordingStatus::default_instance(),
        &qz::sd::GetRecordingArchivePath::default_instance(),
        &qz::sd::StartRecordingArchive_Reply::default_instance(),
        &qz::sd::StopRecordingArchive::default_instance(),
    };
    for (const MessageLite* prototype : fieldless) {
        std::unique_ptr<MessageLite> message(prototype->New());
        // Nothing is required, so a fresh instance is already complete.
        EXPECT_TRUE(message->IsInitialized()) << prototype->GetTypeName();
        EXPECT_EQ("", message->SerializeAsString()) << prototype->GetTypeName();
        EXPECT_TRUE(message->ParseFromString("")) << prototype->GetTypeName();
        // A newer device may add fields; they pass through.
        ASSERT_TRUE(message->ParseFromString(VarintField(5, 1))) << prototype->GetTypeName();
        // The unknown field 5 is written back byte for byte.
        EXPECT_EQ(Hex(VarintField(5, 1)), Hex(message->SerializeAsString())) << prototype->GetTypeName();
    }
}

// Every typed error carries one required text: it counts as received only when the text is
// there, even an empty one.
TEST(SparseDeviceCommandSchema, TypedErrorsNeedTheirText) {
    // The error types share one rule: a single required text as field 1.
    const std::vector<const MessageLite*> errors = {
        &qz::sd::QuitDevice_Error::default_instance(),
        &qz::sd::QuitApplication_Error::default_instance(),
        &qz::sd::NotifyServerStopping_Error::default_instance(),
        &qz::sd::GetConfigurationPropertyInfo_Error::default_instance(),
        &qz::sd::SetDeviceConfiguration_Error::default_instance(),
        &qz::sd::ResetDeviceConfiguration_Error::default_instance(),
        &qz::sd::GetDeviceConfiguration_Error::default_instance(),
        &qz::sd::StartRecording_Error::default_instance(),
        &qz::sd::StopRecording_Error::default_instance(),
        &qz::sd::StartPlayback_Error::default_instance(),
        &qz::sd::StopPlayback_Error::default_instance(),
        &qz::sd::RequestStats_Error::default_instance(),
        &qz::sd::EnableAutomaticStatsCollection_Error::default_instance(),
        &qz::sd::LoadPlaybackArchive_Error::default_instance(),
        &qz::sd::UnloadPlaybackArchive_Error::default_instance(),
        &qz::sd::StartPlaybackArchive_Error::default_instance(),
        &qz::sd::StopPlaybackArchive_Error::default_instance(),
        &qz::sd::StartRecordingArchive_Error::default_instance(),
        &qz::sd::StopRecordingArchive_Error::default_instance(),
    };
    for (const MessageLite* prototype : errors) {
        std::unique_ptr<MessageLite> message(prototype->New());
        // A fresh error lacks its text, so it is incomplete and an empty payload cannot parse into
        // it.
        EXPECT_FALSE(message->IsInitialized()) << prototype->GetTypeName();
        EXPECT_FALSE(message->ParseFromString("")) << prototype->GetTypeName();
        // A zero-length field 1 supplies an empty text, which is enough to complete the error.
        EXPECT_TRUE(message->ParseFromString(LengthField(1, ""))) << prototype->GetTypeName();
        EXPECT_EQ("0A 00", Hex(message->SerializeAsString())) << prototype->GetTypeName();
    }

    // The text accessor is error() here but message() below. Both read field 1.
    qz::sd::RequestStats_Error statsError;
    ASSERT_TRUE(statsError.ParseFromString(LengthField(1, "busy")));
    EXPECT_EQ("busy", statsError.error());
    qz::sd::LoadPlaybackArchive_Error loadError;
    ASSERT_TRUE(loadError.ParseFromString(LengthField(1, "no archive")));
    EXPECT_EQ("no archive", loadError.message());
}

// Each case must be complete, produce exactly the expected bytes, and round-trip through a parse
// unchanged.
TEST(SparseDeviceCommandSchema, EncodesExactBytesAndParsesThemBack) {
    // A setting for "rate" with integer 30, built the same way SetSetting builds it.
    const std::string setting = LengthField(1, "rate") + LengthField(9, VarintField(2, 30));
    struct Case {
        const char* name;
        MessagePtr message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"statistics switched off still sends the flag",
         Make<qz::sd::EnableAutomaticStatsCollection>([](auto& m) { m.set_enable(false); }), FromHex("08 00")},
        {"log parameters keep their order", Make<qz::sd::SetLogParameters>([](auto& m) {
             // Repeated strings keep their order, each as its own field-1 record.
             m.add_parameters("-V");
             m.add_parameters("5");
             m.add_parameters("--log-file");
         }),
         LengthField(1, "-V") + LengthField(1, "5") + LengthField(1, "--log-file")},
        {"no log parameters", std::make_shared<qz::sd::SetLogParameters>(), ""},
        {"device log parameters", Make<qz::sd::GetLogParameters_Reply>([](auto& m) { m.add_parameters("-q"); }),
         LengthField(1, "-q")},
        {"update rate", Make<qz::sd::SetDeviceMaximumUpdateRate>([](auto& m) { m.set_update_rate(60.0f); }),
         FromHex("0D 00 00 70 42")},
        {"statistics reply with empty statistics",
         Make<qz::sd::RequestStats_Reply>([](auto& m) { m.mutable_stats(); }), FromHex("0A 00")},
        {"pipe with an empty device name", Make<qz::sd::SparseDeviceRequestReplyPipe>([](auto& m) {
             // The empty device name is still written, as 0A 00, because it was set.
             SetPipe(&m, "", "IPC:/tmp/d?dev");
         }),
         FromHex("0A 00") + LengthField(2, "IPC:/tmp/d?dev")},
        {"stop recording reply, flag first then paths", Make<qz::sd::StopRecording_Reply>([](auto& m) {
             // The flag goes out as field 1 ahead of the paths, and each path is its own field-2
             // record.
             m.set_stopped(false);
             m.add_archive_paths("a");
             m.add_archive_paths("b");
             m.add_archive_paths("c");
         }),
         FromHex("08 00 12 01 61 12 01 62 12 01 63")},
        {"start playback without archives", Make<qz::sd::StartPlayback>([](auto& m) { m.set_device_name("p"); }),
         LengthField(2, "p")},
        {"two settings to apply, nothing as field 1", Make<qz::sd::SetDeviceConfiguration>([](auto& m) {
             // Two identical settings remain two records, each as field 2. Field 1 is undeclared
             // in this request.
             SetSetting(m.add_settings(), "rate", 30);
             SetSetting(m.add_settings(), "rate", 30);
         }),
         LengthField(2, setting) + LengthField(2, setting)},
        {"reset without names or flag", std::make_shared<qz::sd::ResetDeviceConfiguration>(), ""},
        {"reset with the flag off", Make<qz::sd::ResetDeviceConfiguration>([](auto& m) { m.set_flag(false); }),
         FromHex("10 00")},
        {"serialize: type, settings, then name", Make<qz::sd::SerializeDeviceConfiguration>([](auto& m) {
             // Setting order does not matter: output follows field numbers, type 1, settings 2,
             // name 3.
             m.set_device_name("N");
             SetSetting(m.add_settings(), "rate", 30);
             m.set_device_type("T");
         }),
         LengthField(1, "T") + LengthField(2, setting) + LengthField(3, "N")},
        {"multi-device record: type, name, then settings", Make<qz::sd::DeviceConfigurationData>([](auto& m) {
             // In this record the numbers are type 1, name 2, settings 3, even though the settings
             // are filled first.
             SetSetting(m.add_settings(), "rate", 30);
             m.set_device_name("N");
             m.set_device_type("T");
         }),
         LengthField(1, "T") + LengthField(2, "N") + LengthField(3, setting)},
        {"device configuration without settings", std::make_shared<qz::sd::GetDeviceConfiguration_Reply>(), ""},
        {"playing status", Make<qz::sd::GetPlaybackStatus_Reply>([](auto& m) {
             // Playing is status value 2, written as 08 02.
             m.set_status(qz::sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING);
         }),
         FromHex("08 02")},
        {"recording status", Make<qz::sd::GetRecordingStatus_Reply>([](auto& m) {
             m.set_status(qz::sd::GetRecordingStatus::RECORDING_STATUS_RECORDING);
         }),
         FromHex("08 02")},
        {"loaded archive with time 0", Make<qz::sd::LoadPlaybackArchive_Reply>([](auto& m) {
             m.set_archive_path("a");
             // A time value of 0 is still written inside the nested record (12 02 08 00). The flag
             // follows as field 3.
             m.mutable_archive_time()->set_value(0);
             m.set_archive_flag(true);
         }),
         FromHex("0A 01 61 12 02 08 00 18 01")},
        {"started archive", Make<qz::sd::StartPlaybackArchive_Reply>([](auto& m) {
             m.set_archive_path("a");
             // 300 is encoded as the varint AC 02: the low seven bits with the continuation bit
             // set, then 300 shifted right by 7, which is 2.
             m.mutable_archive_time()->set_value(300);
             m.set_archive_flag(false);
         }),
         FromHex("0A 01 61 12 03 08 AC 02 18 00")},
        {"unload reply", Make<qz::sd::UnloadPlaybackArchive_Reply>([](auto& m) {
             m.set_archive_path("a");
             // The unloaded flag is field 2, written as 10 00 even when false.
             m.set_unloaded(false);
         }),
         FromHex("0A 01 61 10 00")},
        {"stop playback reply saying nothing stopped",
         Make<qz::sd::StopPlaybackArchive_Reply>([](auto& m) { m.set_stopped(false); }), FromHex("08 00")},
        {"start playback with no other device", Make<qz::sd::StartPlaybackArchive>([](auto& m) {
             // With no other device, only the path is sent.
             m.set_archive_path("a");
         }),
         FromHex("0A 01 61")},
        {"start playback naming the other devices in order", Make<qz::sd::StartPlaybackArchive>([](auto& m) {
             m.set_archive_path("a");
             // Pipes keep the order they were added, each as a nested field-2 record of name then
             // address.
             SetPipe(m.add_pipes(), "one", "IPC:1");
             SetPipe(m.add_pipes(), "two", "IPC:2");
             SetPipe(m.add_pipes(), "three", "SOCKET:tcp://127.0.0.1:5000?three");
         }),
         LengthField(1, "a") + LengthField(2, LengthField(1, "one") + LengthField(2, "IPC:1")) +
             LengthField(2, LengthField(1, "two") + LengthField(2, "IPC:2")) +
             LengthField(2, LengthField(1, "three") + LengthField(2, "SOCKET:tcp://127.0.0.1:5000?three"))},
        {"start recording with no other device",
         Make<qz::sd::StartRecordingArchive>([](auto& m) { m.set_archive_path("r"); }), FromHex("0A 01 72")},
        {"stop recording archive reply", Make<qz::sd::StopRecordingArchive_Reply>([](auto& m) {
             // The flag is written first (08 01), then the one path as field 2.
             m.set_stopped(true);
             m.add_archive_paths("x");
         }),
         FromHex("08 01 12 01 78")},
    };
    for (const Case& c : cases) {
        // A case that is not complete would trip here before its bytes are even compared.
        EXPECT_TRUE(c.message->IsInitialized()) << c.name;
        EXPECT_EQ(Hex(c.expected), Hex(c.message->SerializeAsString())) << c.name;
        std::unique_ptr<MessageLite> parsed(c.message->New());
        ASSERT_TRUE(parsed->ParseFromString(c.expected)) << c.name;
        EXPECT_EQ(Hex(c.expected), Hex(parsed->SerializeAsString())) << c.name;
    }

    // A path-only request parses to an empty pipe list.
    qz::sd::StartPlaybackArchive start;
    ASSERT_TRUE(start.ParseFromString(FromHex("0A 01 61")));
    EXPECT_EQ(0, start.pipes_size());
}

// Completeness is checked on both the sending side (IsInitialized) and the receiving side (a full
// parse of the partial bytes).
TEST(SparseDeviceCommandSchema, IncompleteAnswersAndRequestsAreRefused) {
    // Fills all seven counter members. Clearing any one, as min is cleared below, makes the whole
    // statistics incomplete.
    auto counter = [](qz::st::CounterData* c) {
        c->set_name("c");
        c->set_id(1);
        c->set_total(1);
        c->set_count(1);
        c->set_min(1);
        c->set_max(1);
        c->set_last(1);
    };
    // withName false leaves out the required device name, so the record is incomplete.
    auto record = [](qz::sd::DeviceConfigurationData* r, bool withName) {
        r->set_device_type("T");
        if (withName) {
            r->set_device_name("N");
        }
    };
    struct Case {
        const char* name;
        MessagePtr message;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"statistics switch without its value", std::make_shared<qz::sd::EnableAutomaticStatsCollection>(), false},
        {"statistics reply without statistics", std::make_shared<qz::sd::RequestStats_Reply>(), false},
        {"statistics reply with a complete counter", Make<qz::sd::RequestStats_Reply>([&](auto& m) {
             // A single complete counter is enough to complete the reply.
             counter(m.mutable_stats()->add_counters());
         }),
         true},
        {"statistics reply whose counter lacks a field", Make<qz::sd::RequestStats_Reply>([&](auto& m) {
             counter(m.mutable_stats()->add_counters());
             // mutable_counters(0) reaches the counter just added, so that min can be removed from
             // it.
             m.mutable_stats()->mutable_counters(0)->clear_min();
         }),
         false},
        {"update rate request without rate", std::make_shared<qz::sd::SetDeviceMaximumUpdateRate>(), false},
        {"update rate reply without rate", std::make_shared<qz::sd::GetDeviceMaximumUpdateRate_Reply>(), false},
        {"start playback with archives but no device name", Make<qz::sd::StartPlayback>([](auto& m) {
             // Archive paths alone do not complete the request, because the device name is
             // required.
             m.add_archive_paths("a");
         }),
         false},
        {"start recording without device name",
         Make<qz::sd::StartRecording>([](auto& m) { m.set_archive_path("a"); }), false},
        {"stop recording reply without its flag",
         Make<qz::sd::StopRecording_Reply>([](auto& m) { m.add_archive_paths("a"); }), false},
        {"stop playback reply without its flag", std::make_shared<qz::sd::StopPlayback_Reply>(), false},
        {"pipe without address",
         Make<qz::sd::SparseDeviceRequestReplyPipe>([](auto& m) { m.set_device_name("d"); }), false},
        {"serialize request without device name", Make<qz::sd::SerializeDeviceConfiguration>([](auto& m) {
             m.set_device_type("T");
         }),
         false},
        {"multi-device reply whose second record lacks its name",
         Make<qz::sd::DeserializeMultiDeviceConfiguration_Reply>([&](auto& m) {
             record(m.add_devices(), true);
             // The first record is complete and the second lacks its name; one bad element spoils
             // the whole reply.
             record(m.add_devices(), false);
         }),
         false},
        {"multi-device request of complete records",
         Make<qz::sd::SerializeMultiDeviceConfiguration>([&](auto& m) { record(m.add_devices(), true); }), true},
        {"settings to apply, one without value", Make<qz::sd::SetDeviceConfiguration>([](auto& m) {
             // The setting has a name but no value.
             m.add_settings()->set_name("s");
         }),
         false},
        {"deserialized configuration without its strings",
         std::make_shared<qz::sd::DeserializeDeviceConfiguration_Reply>(), false},
        {"property description reply without description",
         std::make_shared<qz::sd::GetConfigurationPropertyInfo_Reply>(), false},
        {"property description without its bundle",
         Make<qz::sd::GetConfigurationPropertyInfo_Reply>([](auto& m) { m.mutable_info(); }), false},
        {"property description with an empty bundle", Make<qz::sd::GetConfigurationPropertyInfo_Reply>([](auto& m) {
             // The info record needs its common bundle. An empty bundle satisfies it, whereas
             // mutable_info alone does not.
             m.mutable_info()->mutable_common();
         }),
         true},
        {"fresh playback status reply", std::make_shared<qz::sd::GetPlaybackStatus_Reply>(), false},
        {"fresh recording status reply", std::make_shared<qz::sd::GetRecordingStatus_Reply>(), false},
        {"archive path reply without path", std::make_shared<qz::sd::GetPlaybackArchivePath_Reply>(), false},
        {"load request without path", std::make_shared<qz::sd::LoadPlaybackArchive>(), false},
        {"loaded archive whose time lacks its value", Make<qz::sd::LoadPlaybackArchive_Reply>([](auto& m) {
             m.set_archive_path("a");
             // The time record exists but its value is missing, so the reply is incomplete.
             m.mutable_archive_time();
             m.set_archive_flag(true);
         }),
         false},
        {"started archive without its flag", Make<qz::sd::StartPlaybackArchive_Reply>([](auto& m) {
             m.set_archive_path("a");
             // Path and time are present, but the required flag is not.
             m.mutable_archive_time()->set_value(1);
         }),
         false},
        {"unload reply without its flag",
         Make<qz::sd::UnloadPlaybackArchive_Reply>([](auto& m) { m.set_archive_path("a"); }), false},
        {"start playback whose pipe lacks its address", Make<qz::sd::StartPlaybackArchive>([](auto& m) {
             m.set_archive_path("a");
             SetPipe(m.add_pipes(), "one", "IPC:1");
             // The second pipe has no address. Even with a complete first pipe, the request is
             // refused.
             m.add_pipes()->set_device_name("two");
         }),
         false},
        {"start recording whose pipe lacks its name", Make<qz::sd::StartRecordingArchive>([](auto& m) {
             m.set_archive_path("a");
             // This pipe carries an address but no device name.
             m.add_pipes()->set_address("IPC:1");
         }),
         false},
        {"start recording without path", std::make_shared<qz::sd::StartRecordingArchive>(), false},
        {"recorder stop reply with paths but no flag", Make<qz::sd::StopRecordingArchive_Reply>([](auto& m) {
             // Paths are repeated and optional, but the stopped flag is required.
             m.add_archive_paths("a");
         }),
         false},
        {"recorder stop reply with the flag and no paths",
         Make<qz::sd::StopRecordingArchive_Reply>([](auto& m) { m.set_stopped(true); }), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.complete, c.message->IsInitialized()) << c.name;
        std::unique_ptr<MessageLite> parsed(c.message->New());
        // The partial serializer writes whatever is set, and the full parse fails exactly when
        // required members are missing.
        EXPECT_EQ(c.complete, parsed->ParseFromString(c.message->SerializePartialAsString())) << c.name;
    }
}

// The status enums have no 0: a fresh reply reads 1 but only a status from the wire completes
// it, and a value outside the set leaves the reply incomplete while the value itself survives.
TEST(SparseDeviceCommandSchema, StatusRepliesAcceptOnlyTheirOwnValues) {
    qz::sd::GetPlaybackStatus_Reply playback;
    // With no zero in the set, the first value is what a fresh reply reads.
    EXPECT_EQ(qz::sd::GetPlaybackStatus::PLAYBACK_STATUS_1, playback.status());
    playback.set_status(qz::sd::GetPlaybackStatus::PLAYBACK_STATUS_4);
    // Clear() drops the set status: the reply reads 1 again and is no longer complete.
    playback.Clear();
    EXPECT_EQ(qz::sd::GetPlaybackStatus::PLAYBACK_STATUS_1, playback.status());
    EXPECT_FALSE(playback.IsInitialized());
    qz::sd::GetRecordingStatus_Reply recording;
    EXPECT_EQ(qz::sd::GetRecordingStatus::RECORDING_STATUS_1, recording.status());

    struct Case {
        const MessageLite* prototype;
        int64_t status;
        bool accepted;
    };
    // The playback set covers values 1 to 4 and the recording set 1 to 3. Zero, negatives and
    // values past the end are rejected.
    const std::vector<Case> cases = {
        {&qz::sd::GetPlaybackStatus_Reply::default_instance(), 0, false},
        {&qz::sd::GetPlaybackStatus_Reply::default_instance(), 1, true},
        {&qz::sd::GetPlaybackStatus_Reply::default_instance(), 2, true},
        {&qz::sd::GetPlaybackStatus_Reply::default_instance(), 4, true},
        {&qz::sd::GetPlaybackStatus_Reply::default_instance(), 5, false},
        {&qz::sd::GetPlaybackStatus_Reply::default_instance(), -1, false},
        {&qz::sd::GetRecordingStatus_Reply::default_instance(), 0, false},
        {&qz::sd::GetRecordingStatus_Reply::default_instance(), 3, true},
        {&qz::sd::GetRecordingStatus_Reply::default_instance(), 4, false},
    };
    for (const Case& c : cases) {
        // The status is the reply's only field, number 1.
        const std::string bytes = VarintField(1, c.status);
        std::unique_ptr<MessageLite> parsed(c.prototype->New());
        EXPECT_EQ(c.accepted, parsed->ParseFromString(bytes)) << c.prototype->GetTypeName() << " " << c.status;
        // The partial parse ignores the missing required status, and the value outside the set
        // comes back out as the same bytes.
        ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
        EXPECT_EQ(Hex(bytes), Hex(parsed->SerializePartialAsString())) << c.prototype->GetTypeName() << " " << c.status;
    }
}

// Known fields are re-emitted in field-number order, and any undeclared numbers follow them in
// arrival order.
TEST(SparseDeviceCommandSchema, UndeclaredFieldsGoOutAfterTheKnownOnes) {
    // The same setting bytes as in the encoding test.
    const std::string setting = LengthField(1, "rate") + LengthField(9, VarintField(2, 30));
    struct Case {
        const char* name;
        const MessageLite* prototype;
        std::string input;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"field 1 of a set-configuration request", &qz::sd::SetDeviceConfiguration::default_instance(),
         LengthField(1, "x") + LengthField(2, setting), LengthField(2, setting) + LengthField(1, "x")},
        {"a newer field in a stop reply", &qz::sd::StopPlaybackArchive_Reply::default_instance(),
         VarintField(9, 3) + VarintField(1, 1), VarintField(1, 1) + VarintField(9, 3)},
        {"a newer field in a pipe", &qz::sd::SparseDeviceRequestReplyPipe::default_instance(),
         LengthField(2, "IPC:1") + LengthField(3, "z") + LengthField(1, "d"),
         LengthField(1, "d") + LengthField(2, "IPC:1") + LengthField(3, "z")},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MessageLite> parsed(c.prototype->New());
        ASSERT_TRUE(parsed->ParseFromString(c.input)) << c.name;
        // In the first case field 1 is undeclared in this request, so it follows the settings.
        EXPECT_EQ(Hex(c.output), Hex(parsed->SerializeAsString())) << c.name;
    }
}

}  // namespace
