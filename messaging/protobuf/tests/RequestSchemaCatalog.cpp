/*
 * Builds a catalog of the qz.tsy request, reply and error messages. Each entry is paired with its
 * prototype and a list of field cases, each naming a field number, label and wire type, a setter
 * that stores one sample value, and a check that the field reads as unset. The field macros
 * generate those cases and assert at compile time that each getter returns the expected C++ type.
 * Message-valued fields are filled through Fill overloads, most of which parse hand-built wire
 * bytes. RequestSchemaMessages builds the table once and hands out one shared reference.
 */
#include "RequestSchemaCatalog.h"

#include <cstdint>
#include <type_traits>

#include "RequestWire.h"
#include "channels.pb.h"
#include "descriptors.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace requestschema {
namespace {

using google::protobuf::MessageLite;
using requestwire::kLengthDelimited;
using requestwire::kVarint;
using requestwire::Wire;
using namespace qz::tsy;
namespace dd = qz::descriptors::data;

// Returns the generated prototype of T. The catalog stores a pointer to this function per message,
// so an entry yields its type's default instance on demand, from which an empty instance of the
// right type can be made with New().
template <class T>
const MessageLite& Instance() {
    return T::default_instance();
}

// Records of the imported schemas are built from their field numbers, so these tests depend on
// what those schemas put on the wire and not on their generated names. Each holds every
// required field.
template <class T>
void ParseInto(T& message, const Wire& wire) {
    // Partial parsing skips the required-field check. Like any Parse call it clears the message
    // first, so Fill replaces whatever the target held. The parse result is not examined.
    message.ParsePartialFromString(wire.str());
}

// A device record at field numbers 1 to 12, leaving out 6, 9 and 10. Field 1 is written through
// Signed, strings go at 2 to 5, and varints at 7, 8, 11 and 12.
void Fill(DeviceInfo& m) {
    // Reached through the devices list of GetDeviceInfos.Reply and the single device of
    // GetDeviceInfo.Reply. "Headpose1" is the device name the catalog's requests use throughout.
    ParseInto(m, Wire()
                     .Signed(1, 4)
                     .Bytes(2, "Headpose1")
                     .Bytes(3, "Head pose")
                     .Bytes(4, "Headpose")
                     .Bytes(5, "pose")
                     .Varint(7, 1)
                     .Varint(8, 0)
                     .Varint(11, 2)
                     .Varint(12, 0));
}

// A channel record: field 1 through Signed, four strings at 2 to 5, and varints 0, 1, 0 at 6 to 8.
// Its strings "pose" and "transform" match the channel name and type used by the channel requests.
void Fill(ChannelInfo& m) {
    // Reached through the channels list of GetChannelInfos.Reply.
    ParseInto(m, Wire()
                     .Signed(1, 0)
                     .Bytes(2, "pose")
                     .Bytes(3, "Pose")
                     .Bytes(4, "transform")
                     .Bytes(5, "undefined")
                     .Varint(6, 0)
                     .Varint(7, 1)
                     .Varint(8, 0));
}

// A pair of two strings, device name then channel name. It fills the mapping and observer lists
// and the failed_mappings lists of the channel-mapping messages.
void Fill(DeviceAndChannel& m) {
    ParseInto(m, Wire().Bytes(1, "Headpose1").Bytes(2, "pose"));
}

// Fills the entries list of GetDeviceStats.Reply.
void Fill(DeviceStatEntry& m) {
    // Field 2 is written as an empty nested record, which still marks that field present.
    ParseInto(m, Wire().Bytes(1, "Headpose1").Message(2, Wire()));
}

// Fills the info of GetDevicePropertyInfo.Reply.
void Fill(DevicePropertyInfo& m) {
    // Field 1 holds a 64-bit value with its top bit set, which takes ten bytes as a standard
    // varint; field 2 is an empty nested record.
    ParseInto(m, Wire().Varint(1, 0xCBF29CE484222325ull).Message(2, Wire()));
}

// Fills the configuration of SetPortableSharedMemoryConfiguration and
// GetPortableSharedMemoryConfiguration.Reply, and the configuration oneof member of
// FindServerSharedMemory.Reply.
void Fill(PortableSharedMemoryConfiguration& m) {
    // Field 2 nests a record holding 65536 at 1, 1 at 2 and an empty record at 10. Since 65536 is
    // 2^16 and needs 17 bits, it takes three varint bytes.
    ParseInto(m, Wire().Varint(1, 9).Message(2, Wire().Varint(1, 65536).Varint(2, 1).Message(10, Wire())));
}

// Fills the description sent with RegisterSparseDevice.
void Fill(dd::SparseDeviceDescription& m) {
    // Three strings at fields 1 to 3 and varints 0 and 7 at 9 and 10; fields 4 to 8 are not
    // written.
    ParseInto(m, Wire().Bytes(1, "Headpose1").Bytes(2, "Head pose").Bytes(3, "Headpose").Varint(9, 0).Varint(10, 7));
}

// Fills each element of the channels list of RegisterSparseDeviceChannels.
void Fill(dd::ChannelDescription& m) {
    // Strings at 1 to 3, the third repeating the device name "Headpose1", then varints 0, 1, 0 at
    // 4 to 6.
    ParseInto(m, Wire()
                     .Bytes(1, "pose")
                     .Bytes(2, "transform")
                     .Bytes(3, "Headpose1")
                     .Varint(4, 0)
                     .Varint(5, 1)
                     .Varint(6, 0));
}

// Fills the description nested in DeviceApplicationInfo.
void Fill(dd::DeviceApplicationDescription& m) {
    // Field 9 is written as an empty string, which still sends a zero-length record and marks the
    // field present. Field 7 carries 4321, the same number the registration cases use as a pid.
    ParseInto(m, Wire()
                     .Bytes(1, "app")
                     .Bytes(2, "app --flag")
                     .Bytes(3, "app")
                     .Varint(4, 0)
                     .Varint(5, 1)
                     .Varint(6, 0)
                     .Signed(7, 4321)
                     .Varint(8, 1)
                     .Bytes(9, ""));
}

// Fills the description nested in QZSDKApplicationInfo.
void Fill(dd::QZSDKApplicationDescription& m) {
    // A name at field 1 and the number 4321 through Signed at field 2.
    ParseInto(m, Wire().Bytes(1, "sdkapp").Signed(2, 4321));
}

// Fills the channel_data list of GetLatestChannelData.Reply and the data of SetAbsoluteChannelData
// and GetAbsoluteChannelData.Reply.
void Fill(qz::ch::NamedChannelData& m) {
    // Field 3 carries, as a byte string, the encoded bytes of a one-field record. Field 2 names
    // the message type of that record.
    ParseInto(m, Wire().Bytes(1, "pose").Bytes(2, "qz.ch.IntegerChannelDataEvent").Bytes(3, Wire().Signed(1, 5)));
}

// Fills the stats of SparseDeviceStatsUpdate.
void Fill(qz::st::StatsCollection& m) {
    // Clearing leaves an empty collection. The field holding it is still present, because the
    // MESSAGE setter reached it through the mutable accessor.
    m.Clear();
}

// Fills the duration of LoadPlaybackArchive.Reply and StartPlayback.Reply.
void Fill(qz::time::timestamp& m) {
    // A single varint at field 1; 1500000000 fits in 31 bits.
    ParseInto(m, Wire().Varint(1, 1500000000));
}

// Built through the generated setters, since its type is one of the catalog's own messages. The
// values repeat those of the catalog's DeviceApplicationInfo entry, id 3 and sparse device 5. It
// fills the applications list of GetDeviceApplicationInfos.Reply.
void Fill(DeviceApplicationInfo& m) {
    m.set_application_id(3);
    // The nested description comes from the DeviceApplicationDescription overload above; going
    // through the mutable accessor marks it present.
    Fill(*m.mutable_description());
    m.set_initialized(true);
    // Required fields id, description and initialized are all set, so the element is complete.
    m.add_sparse_device_ids(5);
}

// The SDK application record, matching its catalog entry with id 4321 and sparse device 6. It
// fills the applications list of GetQZSDKApplicationInfos.Reply.
void Fill(QZSDKApplicationInfo& m) {
    m.set_application_id(4321);
    // The description comes from the QZSDKApplicationDescription overload and is marked present by
    // the mutable accessor.
    Fill(*m.mutable_description());
    m.add_sparse_device_ids(6);
}

// Each macro checks at compile time that the generated getter has the expected C++ type.
#define CHECK_TYPE(Msg, field, Type, expression) \
    static_assert(std::is_same<std::decay_t<decltype(expression)>, Type>::value, #Msg "." #field " has the wrong type")

// A varint field case. The setter downcasts the message to Msg, so it must only be given an
// instance of that type; it checks the getter's type and stores value. The unset check wants has_
// false and the getter reading Type(), which is zero or false, so a field declaring any other
// default would fail it. Samples of 0 or false, such as major, still mark the field present once
// set.
#define SCALAR(Msg, number, label, field, Type, value)                \
    FieldCase {                                                       \
        number, Label::label, kVarint,                                \
            [](MessageLite& m) {                                      \
                auto& t = static_cast<Msg&>(m);                       \
                CHECK_TYPE(Msg, field, Type, t.field());              \
                t.set_##field(value);                                 \
            },                                                        \
            [](const MessageLite& m) {                                \
                auto& t = static_cast<const Msg&>(m);                 \
                return !t.has_##field() && t.field() == Type();       \
            }                                                         \
    }

// The same as SCALAR for a length-delimited string field, whose unset value is empty. A sample may
// hold any bytes, including the embedded NUL of the event data below.
#define STRING(Msg, number, label, field, value)                      \
    FieldCase {                                                       \
        number, Label::label, kLengthDelimited,                       \
            [](MessageLite& m) {                                      \
                auto& t = static_cast<Msg&>(m);                       \
                CHECK_TYPE(Msg, field, std::string, t.field());       \
                t.set_##field(value);                                 \
            },                                                        \
            [](const MessageLite& m) {                                \
                auto& t = static_cast<const Msg&>(m);                 \
                return !t.has_##field() && t.field().empty();         \
            }                                                         \
    }

// An unset message field reads as its type's default instance.
#define MESSAGE(Msg, number, label, field, Type)                                    \
    FieldCase {                                                                     \
        number, Label::label, kLengthDelimited,                                     \
            [](MessageLite& m) {                                                    \
                auto& t = static_cast<Msg&>(m);                                     \
                CHECK_TYPE(Msg, field, Type, t.field());                            \
                Fill(*t.mutable_##field());                                         \
            },                                                                      \
            [](const MessageLite& m) {                                              \
                auto& t = static_cast<const Msg&>(m);                               \
                return !t.has_##field() && &t.field() == &Type::default_instance(); \
            }                                                                       \
    }

// Repeated numbers and enums go out unpacked: one tag per element.
#define REPEATED(Msg, number, field, Type, value)                     \
    FieldCase {                                                       \
        number, Label::Repeated, kVarint,                             \
            [](MessageLite& m) {                                      \
                auto& t = static_cast<Msg&>(m);                       \
                CHECK_TYPE(Msg, field, Type, t.field(0));             \
                t.add_##field(value);                                 \
            },                                                        \
            [](const MessageLite& m) {                                \
                return static_cast<const Msg&>(m).field##_size() == 0; \
            }                                                         \
    }

// A case for a repeated string. The setter appends one element, and the unset check only asks that
// the list be empty. t.field(0) sits inside decltype, which does not evaluate it, so element 0 of
// an empty list is never read at run time.
#define REPEATED_STRING(Msg, number, field, value)                    \
    FieldCase {                                                       \
        number, Label::Repeated, kLengthDelimited,                    \
            [](MessageLite& m) {                                      \
                auto& t = static_cast<Msg&>(m);                       \
                CHECK_TYPE(Msg, field, std::string, t.field(0));      \
                t.add_##field(value);                                 \
            },                                                        \
            [](const MessageLite& m) {                                \
                return static_cast<const Msg&>(m).field##_size() == 0; \
            }                                                         \
    }

// Appends one element and fills it through the Fill overload chosen by its type, so a repeated
// message type without an overload stops the build. CHECK_TYPE decays the const reference the
// getter returns before comparing it with Type.
#define REPEATED_MESSAGE(Msg, number, field, Type)                    \
    FieldCase {                                                       \
        number, Label::Repeated, kLengthDelimited,                    \
            [](MessageLite& m) {                                      \
                auto& t = static_cast<Msg&>(m);                       \
                CHECK_TYPE(Msg, field, Type, t.field(0));             \
                Fill(*t.add_##field());                               \
            },                                                        \
            [](const MessageLite& m) {                                \
                return static_cast<const Msg&>(m).field##_size() == 0; \
            }                                                         \
    }

// The one-line typed error that most failing requests carry.
#define ERROR_MESSAGE(Msg) STRING(Msg, 1, Required, message, "failed")

// Lists every message under its full protobuf name, nested types joined by a dot (Ping.Reply for
// the generated Ping_Reply), followed by its prototype and one case per field. An empty list marks
// a message with no fields. Each request is followed by its Reply and, where one exists, an Error
// or NotPortable message. Field number and label restate the schema, while the wire type comes
// from the macro, so every SCALAR case claims a varint field.
std::vector<MessageCase> BuildCatalog() {
    // Several samples sit at range edges. prune_spinup is 4294967295, the largest uint32. The
    // sizes of 1ull << 33 need 34 bits, the pid of 4000000000 exceeds the int32 range, and major
    // in SetQZSDKCompatibilityVersion is -1. The event data is built with an explicit length of 3
    // so its leading NUL byte is kept. FindServerSharedMemory.Reply marks fields 7 and 8 as OneOf,
    // and SetAbsoluteChannelData jumps from field 1 to field 4.
    return {
        {"qz.tsy.Ping", &Instance<Ping>, {}},
        {"qz.tsy.Ping.Reply", &Instance<Ping_Reply>, {}},

        {"qz.tsy.GetDataPath", &Instance<GetDataPath>, {}},
        {"qz.tsy.GetDataPath.Reply", &Instance<GetDataPath_Reply>,
         {STRING(GetDataPath_Reply, 1, Required, path, "/opt/tessary/data/")}},

        {"qz.tsy.GetVersion", &Instance<GetVersion>, {}},
        {"qz.tsy.GetVersion.Reply", &Instance<GetVersion_Reply>,
         {SCALAR(GetVersion_Reply, 1, Required, protocol_version, int32_t, 12),
          SCALAR(GetVersion_Reply, 2, Optional, major, int32_t, 0),
          SCALAR(GetVersion_Reply, 3, Optional, minor, int32_t, 23),
          SCALAR(GetVersion_Reply, 4, Optional, patch, int32_t, 0)}},

        {"qz.tsy.GetProtocolVersion", &Instance<GetProtocolVersion>, {}},
        {"qz.tsy.GetProtocolVersion.Reply", &Instance<GetProtocolVersion_Reply>,
         {SCALAR(GetProtocolVersion_Reply, 1, Required, protocol_version, int32_t, 12),
          SCALAR(GetProtocolVersion_Reply, 2, Required, minimum_protocol_version, int32_t, 12)}},

        {"qz.tsy.GetQZSDKCompatibilityVersion", &Instance<GetQZSDKCompatibilityVersion>, {}},
        {"qz.tsy.GetQZSDKCompatibilityVersion.Reply", &Instance<GetQZSDKCompatibilityVersion_Reply>,
         {SCALAR(GetQZSDKCompatibilityVersion_Reply, 1, Optional, major, int32_t, 0),
          SCALAR(GetQZSDKCompatibilityVersion_Reply, 2, Optional, minor, int32_t, 23),
          SCALAR(GetQZSDKCompatibilityVersion_Reply, 3, Optional, patch, int32_t, 0),
          SCALAR(GetQZSDKCompatibilityVersion_Reply, 4, Optional, build, int32_t, 7)}},

        {"qz.tsy.SetQZSDKCompatibilityVersion", &Instance<SetQZSDKCompatibilityVersion>,
         {SCALAR(SetQZSDKCompatibilityVersion, 1, Optional, major, int32_t, -1),
          SCALAR(SetQZSDKCompatibilityVersion, 2, Optional, minor, int32_t, 24),
          SCALAR(SetQZSDKCompatibilityVersion, 3, Optional, patch, int32_t, 1),
          SCALAR(SetQZSDKCompatibilityVersion, 4, Optional, build, int32_t, 8)}},
        {"qz.tsy.SetQZSDKCompatibilityVersion.Reply", &Instance<SetQZSDKCompatibilityVersion_Reply>, {}},

        {"qz.tsy.KillServer", &Instance<KillServer>, {}},
        {"qz.tsy.KillServer.Reply", &Instance<KillServer_Reply>, {}},

        {"qz.tsy.ConnectRemoteDevice", &Instance<ConnectRemoteDevice>,
         {STRING(ConnectRemoteDevice, 1, Required, device_id, "SERIAL01"),
          SCALAR(ConnectRemoteDevice, 2, Required, port, int32_t, 50051)}},
        {"qz.tsy.ConnectRemoteDevice.Reply", &Instance<ConnectRemoteDevice_Reply>, {}},

        {"qz.tsy.DisconnectRemoteDevice", &Instance<DisconnectRemoteDevice>,
         {STRING(DisconnectRemoteDevice, 1, Required, device_id, "SERIAL01")}},
        {"qz.tsy.DisconnectRemoteDevice.Reply", &Instance<DisconnectRemoteDevice_Reply>, {}},

        {"qz.tsy.GetLogParameters", &Instance<GetLogParameters>, {}},
        {"qz.tsy.GetLogParameters.Reply", &Instance<GetLogParameters_Reply>,
         {REPEATED_STRING(GetLogParameters_Reply, 1, parameters, "--logfile")}},

        {"qz.tsy.SetLogParameters", &Instance<SetLogParameters>,
         {REPEATED_STRING(SetLogParameters, 1, parameters, "-V")}},
        {"qz.tsy.SetLogParameters.Reply", &Instance<SetLogParameters_Reply>, {}},

        {"qz.tsy.GetDeviceInfos", &Instance<GetDeviceInfos>, {}},
        {"qz.tsy.GetDeviceInfos.Reply", &Instance<GetDeviceInfos_Reply>,
         {REPEATED_MESSAGE(GetDeviceInfos_Reply, 1, devices, DeviceInfo)}},

        {"qz.tsy.GetDeviceInfo", &Instance<GetDeviceInfo>,
         {STRING(GetDeviceInfo, 1, Required, device_name, "Headpose1")}},
        {"qz.tsy.GetDeviceInfo.Reply", &Instance<GetDeviceInfo_Reply>,
         {MESSAGE(GetDeviceInfo_Reply, 1, Required, device, DeviceInfo)}},
        {"qz.tsy.GetDeviceInfo.Error", &Instance<GetDeviceInfo_Error>, {ERROR_MESSAGE(GetDeviceInfo_Error)}},

        {"qz.tsy.GetDevicesOfType", &Instance<GetDevicesOfType>,
         {STRING(GetDevicesOfType, 1, Required, type, "Recorder")}},
        {"qz.tsy.GetDevicesOfType.Reply", &Instance<GetDevicesOfType_Reply>,
         {REPEATED_STRING(GetDevicesOfType_Reply, 1, device_names, "Recorder1")}},

        {"qz.tsy.GetChannelsOfType", &Instance<GetChannelsOfType>,
         {STRING(GetChannelsOfType, 1, Required, type, "transform"),
          SCALAR(GetChannelsOfType, 2, Optional, with_producer_only, bool, true)}},
        {"qz.tsy.GetChannelsOfType.Reply", &Instance<GetChannelsOfType_Reply>,
         {REPEATED_STRING(GetChannelsOfType_Reply, 1, channel_names, "pose")}},

        {"qz.tsy.GetChannelInfos", &Instance<GetChannelInfos>, {}},
        {"qz.tsy.GetChannelInfos.Reply", &Instance<GetChannelInfos_Reply>,
         {REPEATED_MESSAGE(GetChannelInfos_Reply, 1, channels, ChannelInfo)}},

        {"qz.tsy.GetChannelMappings", &Instance<GetChannelMappings>, {}},
        {"qz.tsy.GetChannelMappings.Reply", &Instance<GetChannelMappings_Reply>,
         {REPEATED_MESSAGE(GetChannelMappings_Reply, 1, mappings, DeviceAndChannel),
          REPEATED_MESSAGE(GetChannelMappings_Reply, 2, observers, DeviceAndChannel)}},

        {"qz.tsy.GetAvailableDeviceApplications", &Instance<GetAvailableDeviceApplications>, {}},
        {"qz.tsy.GetAvailableDeviceApplications.Reply", &Instance<GetAvailableDeviceApplications_Reply>,
         {REPEATED_STRING(GetAvailableDeviceApplications_Reply, 1, application_names, "app")}},

        {"qz.tsy.LaunchDeviceApplication", &Instance<LaunchDeviceApplication>,
         {STRING(LaunchDeviceApplication, 1, Required, application_name, "app"),
          STRING(LaunchDeviceApplication, 2, Optional, label, "App"),
          SCALAR(LaunchDeviceApplication, 3, Required, no_auto_mapping, bool, true)}},
        {"qz.tsy.LaunchDeviceApplication.Reply", &Instance<LaunchDeviceApplication_Reply>,
         {SCALAR(LaunchDeviceApplication_Reply, 1, Required, pid, int64_t, 4000000000)}},
        {"qz.tsy.LaunchDeviceApplication.Error", &Instance<LaunchDeviceApplication_Error>,
         {ERROR_MESSAGE(LaunchDeviceApplication_Error)}},

        {"qz.tsy.KillDeviceApplication", &Instance<KillDeviceApplication>,
         {SCALAR(KillDeviceApplication, 1, Required, application_id, uint32_t, 3)}},
        {"qz.tsy.KillDeviceApplication.Reply", &Instance<KillDeviceApplication_Reply>, {}},
        {"qz.tsy.KillDeviceApplication.Error", &Instance<KillDeviceApplication_Error>,
         {ERROR_MESSAGE(KillDeviceApplication_Error)}},

        {"qz.tsy.AddChannelMappings", &Instance<AddChannelMappings>,
         {REPEATED_MESSAGE(AddChannelMappings, 1, mappings, DeviceAndChannel)}},
        {"qz.tsy.AddChannelMappings.Reply", &Instance<AddChannelMappings_Reply>, {}},
        {"qz.tsy.AddChannelMappings.Error", &Instance<AddChannelMappings_Error>,
         {REPEATED_MESSAGE(AddChannelMappings_Error, 1, failed_mappings, DeviceAndChannel)}},

        {"qz.tsy.RemoveChannelMappings", &Instance<RemoveChannelMappings>,
         {REPEATED_MESSAGE(RemoveChannelMappings, 1, mappings, DeviceAndChannel)}},
        {"qz.tsy.RemoveChannelMappings.Reply", &Instance<RemoveChannelMappings_Reply>, {}},
        {"qz.tsy.RemoveChannelMappings.Error", &Instance<RemoveChannelMappings_Error>,
         {REPEATED_MESSAGE(RemoveChannelMappings_Error, 1, failed_mappings, DeviceAndChannel)}},

        {"qz.tsy.ClearChannelMappings", &Instance<ClearChannelMappings>, {}},
        {"qz.tsy.ClearChannelMappings.Reply", &Instance<ClearChannelMappings_Reply>, {}},

        {"qz.tsy.GetDeviceRequestReplyAddress", &Instance<GetDeviceRequestReplyAddress>,
         {STRING(GetDeviceRequestReplyAddress, 1, Required, device_name, "Headpose1"),
          SCALAR(GetDeviceRequestReplyAddress, 2, Required, for_server, bool, true),
          STRING(GetDeviceRequestReplyAddress, 3, Optional, logical_name, "requests")}},
        {"qz.tsy.GetDeviceRequestReplyAddress.Reply", &Instance<GetDeviceRequestReplyAddress_Reply>,
         {STRING(GetDeviceRequestReplyAddress_Reply, 1, Required, address, "SOCKET:localhost:5555")}},

        {"qz.tsy.PruneDevice", &Instance<PruneDevice>, {STRING(PruneDevice, 1, Required, device_name, "Headpose1")}},
        {"qz.tsy.PruneDevice.Reply", &Instance<PruneDevice_Reply>, {}},
        {"qz.tsy.PruneDevice.Error", &Instance<PruneDevice_Error>, {ERROR_MESSAGE(PruneDevice_Error)}},

        {"qz.tsy.SetDevicePruneSettings", &Instance<SetDevicePruneSettings>,
         {SCALAR(SetDevicePruneSettings, 1, Required, prune_spinup, uint32_t, 4294967295u),
          SCALAR(SetDevicePruneSettings, 2, Required, prune_threshold, uint32_t, 0)}},
        {"qz.tsy.SetDevicePruneSettings.Reply", &Instance<SetDevicePruneSettings_Reply>, {}},

        {"qz.tsy.GetDevicePruneSettings", &Instance<GetDevicePruneSettings>, {}},
        {"qz.tsy.GetDevicePruneSettings.Reply", &Instance<GetDevicePruneSettings_Reply>,
         {SCALAR(GetDevicePruneSettings_Reply, 1, Required, prune_spinup, uint32_t, 7500),
          SCALAR(GetDevicePruneSettings_Reply, 2, Required, prune_threshold, uint32_t, 5000)}},

        {"qz.tsy.GetServerEventAddress", &Instance<GetServerEventAddress>, {}},
        {"qz.tsy.GetServerEventAddress.Reply", &Instance<GetServerEventAddress_Reply>,
         {STRING(GetServerEventAddress_Reply, 1, Required, address, "SOCKET:localhost:5556")}},

        {"qz.tsy.GetServerDataEventBroadcastAddress", &Instance<GetServerDataEventBroadcastAddress>, {}},
        {"qz.tsy.GetServerDataEventBroadcastAddress.Reply", &Instance<GetServerDataEventBroadcastAddress_Reply>,
         {STRING(GetServerDataEventBroadcastAddress_Reply, 1, Required, address, "SOCKET:localhost:5557")}},

        {"qz.tsy.GetServerHeartbeatEventAddress", &Instance<GetServerHeartbeatEventAddress>, {}},
        {"qz.tsy.GetServerHeartbeatEventAddress.Reply", &Instance<GetServerHeartbeatEventAddress_Reply>,
         {STRING(GetServerHeartbeatEventAddress_Reply, 1, Required, address, "SOCKET:localhost:5558")}},

        {"qz.tsy.CreateServerDataEventListenerAddress", &Instance<CreateServerDataEventListenerAddress>,
         {SCALAR(CreateServerDataEventListenerAddress, 1, Optional, device_id, int32_t, 4)}},
        {"qz.tsy.CreateServerDataEventListenerAddress.Reply", &Instance<CreateServerDataEventListenerAddress_Reply>,
         {STRING(CreateServerDataEventListenerAddress_Reply, 1, Required, address, "SOCKET:localhost:5559")}},

        {"qz.tsy.CreateServerSharedMemory", &Instance<CreateServerSharedMemory>,
         {STRING(CreateServerSharedMemory, 1, Required, name, "block"),
          SCALAR(CreateServerSharedMemory, 2, Required, size, uint64_t, 1ull << 33),
          SCALAR(CreateServerSharedMemory, 3, Required, resizable, bool, true)}},
        {"qz.tsy.CreateServerSharedMemory.Reply", &Instance<CreateServerSharedMemory_Reply>,
         {STRING(CreateServerSharedMemory_Reply, 1, Required, memory_name, "block_file.mem"),
          STRING(CreateServerSharedMemory_Reply, 2, Required, generation_name, "block_file.gen"),
          STRING(CreateServerSharedMemory_Reply, 3, Required, mutex_name, "block_file.mux"),
          SCALAR(CreateServerSharedMemory_Reply, 4, Required, size, uint64_t, 1ull << 33),
          SCALAR(CreateServerSharedMemory_Reply, 5, Required, resizable, bool, true)}},

        {"qz.tsy.DeleteServerSharedMemory", &Instance<DeleteServerSharedMemory>,
         {STRING(DeleteServerSharedMemory, 1, Required, name, "block")}},
        {"qz.tsy.DeleteServerSharedMemory.Reply", &Instance<DeleteServerSharedMemory_Reply>, {}},

        {"qz.tsy.FindServerSharedMemory", &Instance<FindServerSharedMemory>,
         {STRING(FindServerSharedMemory, 1, Required, name, "block")}},
        {"qz.tsy.FindServerSharedMemory.Reply", &Instance<FindServerSharedMemory_Reply>,
         {SCALAR(FindServerSharedMemory_Reply, 1, Required, exists, bool, true),
          STRING(FindServerSharedMemory_Reply, 2, Required, memory_name, "block_unknown.mem"),
          STRING(FindServerSharedMemory_Reply, 3, Required, generation_name, "block_unknown.gen"),
          STRING(FindServerSharedMemory_Reply, 4, Required, mutex_name, "block_unknown.mux"),
          SCALAR(FindServerSharedMemory_Reply, 5, Required, size, uint64_t, 4096),
          SCALAR(FindServerSharedMemory_Reply, 6, Required, resizable, bool, false),
          SCALAR(FindServerSharedMemory_Reply, 7, OneOf, not_portable, bool, true),
          MESSAGE(FindServerSharedMemory_Reply, 8, OneOf, configuration, PortableSharedMemoryConfiguration)}},

        {"qz.tsy.ResizeServerSharedMemory", &Instance<ResizeServerSharedMemory>,
         {STRING(ResizeServerSharedMemory, 1, Required, name, "block"),
          SCALAR(ResizeServerSharedMemory, 2, Required, size, uint64_t, 8192)}},
        {"qz.tsy.ResizeServerSharedMemory.Reply", &Instance<ResizeServerSharedMemory_Reply>,
         {STRING(ResizeServerSharedMemory_Reply, 1, Required, memory_name, "block_file.mem"),
          STRING(ResizeServerSharedMemory_Reply, 2, Required, generation_name, "block_file.gen"),
          STRING(ResizeServerSharedMemory_Reply, 3, Required, mutex_name, "block_file.mux"),
          SCALAR(ResizeServerSharedMemory_Reply, 4, Required, size, uint64_t, 8192)}},

        {"qz.tsy.SetPortableSharedMemoryConfiguration", &Instance<SetPortableSharedMemoryConfiguration>,
         {STRING(SetPortableSharedMemoryConfiguration, 1, Required, name, "block"),
          MESSAGE(SetPortableSharedMemoryConfiguration, 2, Required, configuration,
                  PortableSharedMemoryConfiguration)}},
        {"qz.tsy.SetPortableSharedMemoryConfiguration.Reply",
         &Instance<SetPortableSharedMemoryConfiguration_Reply>, {}},

        {"qz.tsy.ClearPortableSharedMemoryConfiguration", &Instance<ClearPortableSharedMemoryConfiguration>,
         {STRING(ClearPortableSharedMemoryConfiguration, 1, Required, name, "block")}},
        {"qz.tsy.ClearPortableSharedMemoryConfiguration.Reply",
         &Instance<ClearPortableSharedMemoryConfiguration_Reply>, {}},

        {"qz.tsy.GetPortableSharedMemoryConfiguration", &Instance<GetPortableSharedMemoryConfiguration>,
         {STRING(GetPortableSharedMemoryConfiguration, 1, Required, name, "block")}},
        {"qz.tsy.GetPortableSharedMemoryConfiguration.Reply",
         &Instance<GetPortableSharedMemoryConfiguration_Reply>,
         {MESSAGE(GetPortableSharedMemoryConfiguration_Reply, 1, Required, configuration,
                  PortableSharedMemoryConfiguration)}},
        {"qz.tsy.GetPortableSharedMemoryConfiguration.NotPortable",
         &Instance<GetPortableSharedMemoryConfiguration_NotPortable>, {}},

        {"qz.tsy.MapRemotePort", &Instance<MapRemotePort>,
         {SCALAR(MapRemotePort, 1, Required, port, int32_t, 6000),
          SCALAR(MapRemotePort, 2, Required, host_role, bool, true)}},
        {"qz.tsy.MapRemotePort.Reply", &Instance<MapRemotePort_Reply>,
         {SCALAR(MapRemotePort_Reply, 1, Required, local_port, int32_t, 40123)}},

        {"qz.tsy.RegisterSparseDevice", &Instance<RegisterSparseDevice>,
         {MESSAGE(RegisterSparseDevice, 1, Required, description, dd::SparseDeviceDescription),
          STRING(RegisterSparseDevice, 2, Required, address, "SOCKET:localhost:6001")}},
        {"qz.tsy.RegisterSparseDevice.Reply", &Instance<RegisterSparseDevice_Reply>,
         {SCALAR(RegisterSparseDevice_Reply, 1, Required, device_id, int32_t, 4),
          SCALAR(RegisterSparseDevice_Reply, 2, Required, auto_stats_enabled, bool, true)}},

        {"qz.tsy.RegisterSparseDeviceChannels", &Instance<RegisterSparseDeviceChannels>,
         {SCALAR(RegisterSparseDeviceChannels, 1, Required, device_id, int32_t, 4),
          REPEATED_MESSAGE(RegisterSparseDeviceChannels, 2, channels, dd::ChannelDescription),
          SCALAR(RegisterSparseDeviceChannels, 3, Optional, auto_map, bool, true)}},
        {"qz.tsy.RegisterSparseDeviceChannels.Reply", &Instance<RegisterSparseDeviceChannels_Reply>,
         {REPEATED(RegisterSparseDeviceChannels_Reply, 1, channel_ids, int32_t, 5)}},

        {"qz.tsy.ReportSparseDeviceInitialized", &Instance<ReportSparseDeviceInitialized>,
         {SCALAR(ReportSparseDeviceInitialized, 1, Required, device_id, int32_t, 4)}},
        {"qz.tsy.ReportSparseDeviceInitialized.Reply", &Instance<ReportSparseDeviceInitialized_Reply>, {}},

        {"qz.tsy.UnregisterSparseDevice", &Instance<UnregisterSparseDevice>,
         {SCALAR(UnregisterSparseDevice, 1, Required, device_id, int32_t, 4),
          STRING(UnregisterSparseDevice, 2, Required, device_name, "Headpose1")}},
        {"qz.tsy.UnregisterSparseDevice.Reply", &Instance<UnregisterSparseDevice_Reply>, {}},

        {"qz.tsy.UnregisterSparseDeviceChannels", &Instance<UnregisterSparseDeviceChannels>,
         {SCALAR(UnregisterSparseDeviceChannels, 1, Required, device_id, int32_t, 4),
          REPEATED(UnregisterSparseDeviceChannels, 2, channel_ids, int32_t, 5)}},
        {"qz.tsy.UnregisterSparseDeviceChannels.Reply", &Instance<UnregisterSparseDeviceChannels_Reply>, {}},

        {"qz.tsy.SparseDeviceStatsUpdate", &Instance<SparseDeviceStatsUpdate>,
         {SCALAR(SparseDeviceStatsUpdate, 1, Required, device_id, int32_t, 4),
          STRING(SparseDeviceStatsUpdate, 2, Required, device_name, "Headpose1"),
          MESSAGE(SparseDeviceStatsUpdate, 3, Required, stats, qz::st::StatsCollection)}},
        {"qz.tsy.SparseDeviceStatsUpdate.Reply", &Instance<SparseDeviceStatsUpdate_Reply>, {}},
        {"qz.tsy.SparseDeviceStatsUpdate.Error", &Instance<SparseDeviceStatsUpdate_Error>,
         {ERROR_MESSAGE(SparseDeviceStatsUpdate_Error)}},

        {"qz.tsy.SendSparseDeviceEvent", &Instance<SendSparseDeviceEvent>,
         {SCALAR(SendSparseDeviceEvent, 1, Required, device_id, int32_t, 4),
          STRING(SendSparseDeviceEvent, 2, Required, event_type, "button"),
          STRING(SendSparseDeviceEvent, 3, Required, data, std::string("\x00\xff\x01", 3))}},
        {"qz.tsy.SendSparseDeviceEvent.Reply", &Instance<SendSparseDeviceEvent_Reply>, {}},
        {"qz.tsy.SendSparseDeviceEvent.Error", &Instance<SendSparseDeviceEvent_Error>,
         {ERROR_MESSAGE(SendSparseDeviceEvent_Error)}},

        {"qz.tsy.GetRecordingStatus", &Instance<GetRecordingStatus>,
         {STRING(GetRecordingStatus, 1, Optional, device_name, "Recorder1")}},
        {"qz.tsy.GetRecordingStatus.Reply", &Instance<GetRecordingStatus_Reply>,
         {REPEATED_STRING(GetRecordingStatus_Reply, 1, device_names, "Recorder1"),
          REPEATED(GetRecordingStatus_Reply, 2, statuses, GetRecordingStatus_RecordingStatus,
                   GetRecordingStatus::RECORDING)}},

        {"qz.tsy.GetPlaybackStatus", &Instance<GetPlaybackStatus>,
         {STRING(GetPlaybackStatus, 1, Optional, device_name, "Playback1")}},
        {"qz.tsy.GetPlaybackStatus.Reply", &Instance<GetPlaybackStatus_Reply>,
         {REPEATED_STRING(GetPlaybackStatus_Reply, 1, device_names, "Playback1"),
          REPEATED(GetPlaybackStatus_Reply, 2, statuses, GetPlaybackStatus_PlaybackStatus,
                   GetPlaybackStatus::PLAYING)}},

        {"qz.tsy.GetRecordingArchivePath", &Instance<GetRecordingArchivePath>,
         {STRING(GetRecordingArchivePath, 1, Optional, device_name, "Recorder1")}},
        {"qz.tsy.GetRecordingArchivePath.Reply", &Instance<GetRecordingArchivePath_Reply>,
         {REPEATED_STRING(GetRecordingArchivePath_Reply, 1, device_names, "Recorder1"),
          REPEATED_STRING(GetRecordingArchivePath_Reply, 2, archive_paths, "/tmp/a.rec")}},

        {"qz.tsy.GetPlaybackArchivePath", &Instance<GetPlaybackArchivePath>,
         {STRING(GetPlaybackArchivePath, 1, Optional, device_name, "Playback1")}},
        {"qz.tsy.GetPlaybackArchivePath.Reply", &Instance<GetPlaybackArchivePath_Reply>,
         {REPEATED_STRING(GetPlaybackArchivePath_Reply, 1, device_names, "Playback1"),
          REPEATED_STRING(GetPlaybackArchivePath_Reply, 2, archive_paths, "/tmp/a.rec")}},

        {"qz.tsy.StartRecording", &Instance<StartRecording>,
         {STRING(StartRecording, 1, Required, archive_path, "/tmp/a.rec"),
          STRING(StartRecording, 2, Optional, device_name, "Recorder1")}},
        {"qz.tsy.StartRecording.Reply", &Instance<StartRecording_Reply>, {}},
        {"qz.tsy.StartRecording.Error", &Instance<StartRecording_Error>, {ERROR_MESSAGE(StartRecording_Error)}},

        {"qz.tsy.StopRecording", &Instance<StopRecording>,
         {STRING(StopRecording, 1, Optional, device_name, "Recorder1")}},
        {"qz.tsy.StopRecording.Reply", &Instance<StopRecording_Reply>,
         {REPEATED_STRING(StopRecording_Reply, 1, archive_paths, "/tmp/a.rec")}},
        {"qz.tsy.StopRecording.Error", &Instance<StopRecording_Error>, {ERROR_MESSAGE(StopRecording_Error)}},

        {"qz.tsy.LoadPlaybackArchive", &Instance<LoadPlaybackArchive>,
         {STRING(LoadPlaybackArchive, 1, Required, archive_path, "/tmp/a.rec"),
          STRING(LoadPlaybackArchive, 2, Optional, device_name, "Playback1")}},
        {"qz.tsy.LoadPlaybackArchive.Reply", &Instance<LoadPlaybackArchive_Reply>,
         {STRING(LoadPlaybackArchive_Reply, 1, Required, device_name, "Playback1"),
          STRING(LoadPlaybackArchive_Reply, 2, Required, archive_path, "/tmp/a.rec"),
          MESSAGE(LoadPlaybackArchive_Reply, 3, Required, duration, qz::time::timestamp),
          SCALAR(LoadPlaybackArchive_Reply, 4, Required, loop, bool, true)}},
        {"qz.tsy.LoadPlaybackArchive.Error", &Instance<LoadPlaybackArchive_Error>,
         {ERROR_MESSAGE(LoadPlaybackArchive_Error)}},

        {"qz.tsy.UnloadPlaybackArchive", &Instance<UnloadPlaybackArchive>,
         {STRING(UnloadPlaybackArchive, 1, Optional, device_name, "Playback1")}},
        {"qz.tsy.UnloadPlaybackArchive.Reply", &Instance<UnloadPlaybackArchive_Reply>,
         {SCALAR(UnloadPlaybackArchive_Reply, 1, Required, unloaded, bool, true)}},
        {"qz.tsy.UnloadPlaybackArchive.Error", &Instance<UnloadPlaybackArchive_Error>,
         {ERROR_MESSAGE(UnloadPlaybackArchive_Error)}},

        {"qz.tsy.StartPlayback", &Instance<StartPlayback>,
         {STRING(StartPlayback, 1, Required, archive_path, "/tmp/a.rec"),
          STRING(StartPlayback, 2, Optional, device_name, "Playback1")}},
        {"qz.tsy.StartPlayback.Reply", &Instance<StartPlayback_Reply>,
         {STRING(StartPlayback_Reply, 1, Required, device_name, "Playback1"),
          STRING(StartPlayback_Reply, 2, Required, archive_path, "/tmp/a.rec"),
          MESSAGE(StartPlayback_Reply, 3, Required, duration, qz::time::timestamp),
          SCALAR(StartPlayback_Reply, 4, Required, loop, bool, true)}},
        {"qz.tsy.StartPlayback.Error", &Instance<StartPlayback_Error>, {ERROR_MESSAGE(StartPlayback_Error)}},

        {"qz.tsy.StopPlayback", &Instance<StopPlayback>,
         {STRING(StopPlayback, 1, Optional, device_name, "Playback1")}},
        {"qz.tsy.StopPlayback.Reply", &Instance<StopPlayback_Reply>,
         {SCALAR(StopPlayback_Reply, 1, Required, stopped, bool, true)}},
        {"qz.tsy.StopPlayback.Error", &Instance<StopPlayback_Error>, {ERROR_MESSAGE(StopPlayback_Error)}},

        {"qz.tsy.GetDeviceStats", &Instance<GetDeviceStats>,
         {REPEATED_STRING(GetDeviceStats, 1, device_names, "Headpose1")}},
        {"qz.tsy.GetDeviceStats.Reply", &Instance<GetDeviceStats_Reply>,
         {REPEATED_MESSAGE(GetDeviceStats_Reply, 1, entries, DeviceStatEntry)}},
        {"qz.tsy.GetDeviceStats.Error", &Instance<GetDeviceStats_Error>, {ERROR_MESSAGE(GetDeviceStats_Error)}},

        {"qz.tsy.EnableAutomaticStatsCollection", &Instance<EnableAutomaticStatsCollection>,
         {SCALAR(EnableAutomaticStatsCollection, 1, Required, enable, bool, true)}},
        {"qz.tsy.EnableAutomaticStatsCollection.Reply", &Instance<EnableAutomaticStatsCollection_Reply>, {}},
        {"qz.tsy.EnableAutomaticStatsCollection.Error", &Instance<EnableAutomaticStatsCollection_Error>,
         {ERROR_MESSAGE(EnableAutomaticStatsCollection_Error)}},

        {"qz.tsy.ResendLatestChannelData", &Instance<ResendLatestChannelData>, {}},
        {"qz.tsy.ResendLatestChannelData.Reply", &Instance<ResendLatestChannelData_Reply>, {}},

        {"qz.tsy.GetLatestChannelData", &Instance<GetLatestChannelData>,
         {REPEATED_STRING(GetLatestChannelData, 1, channel_names, "pose")}},
        {"qz.tsy.GetLatestChannelData.Reply", &Instance<GetLatestChannelData_Reply>,
         {REPEATED_MESSAGE(GetLatestChannelData_Reply, 1, channel_data, qz::ch::NamedChannelData)}},

        {"qz.tsy.SetAbsoluteChannelData", &Instance<SetAbsoluteChannelData>,
         {MESSAGE(SetAbsoluteChannelData, 1, Required, data, qz::ch::NamedChannelData),
          SCALAR(SetAbsoluteChannelData, 4, Optional, merge, bool, true)}},
        {"qz.tsy.SetAbsoluteChannelData.Reply", &Instance<SetAbsoluteChannelData_Reply>, {}},
        {"qz.tsy.SetAbsoluteChannelData.Error", &Instance<SetAbsoluteChannelData_Error>,
         {ERROR_MESSAGE(SetAbsoluteChannelData_Error)}},

        {"qz.tsy.GetAbsoluteChannelData", &Instance<GetAbsoluteChannelData>,
         {STRING(GetAbsoluteChannelData, 1, Required, channel_name, "pose")}},
        {"qz.tsy.GetAbsoluteChannelData.Reply", &Instance<GetAbsoluteChannelData_Reply>,
         {MESSAGE(GetAbsoluteChannelData_Reply, 1, Required, data, qz::ch::NamedChannelData)}},
        {"qz.tsy.GetAbsoluteChannelData.Error", &Instance<GetAbsoluteChannelData_Error>,
         {ERROR_MESSAGE(GetAbsoluteChannelData_Error)}},

        {"qz.tsy.ResetAbsoluteChannelData", &Instance<ResetAbsoluteChannelData>,
         {STRING(ResetAbsoluteChannelData, 1, Required, channel_name, "pose")}},
        {"qz.tsy.ResetAbsoluteChannelData.Reply", &Instance<ResetAbsoluteChannelData_Reply>, {}},
        {"qz.tsy.ResetAbsoluteChannelData.Error", &Instance<ResetAbsoluteChannelData_Error>,
         {ERROR_MESSAGE(ResetAbsoluteChannelData_Error)}},

        {"qz.tsy.RegisterDeviceApplication", &Instance<RegisterDeviceApplication>,
         {STRING(RegisterDeviceApplication, 1, Required, application_name, "app"),
          STRING(RegisterDeviceApplication, 2, Required, launch_command, "app --flag"),
          SCALAR(RegisterDeviceApplication, 3, Required, pid, int64_t, 4321),
          SCALAR(RegisterDeviceApplication, 4, Optional, remote, bool, true)}},
        {"qz.tsy.RegisterDeviceApplication.Reply", &Instance<RegisterDeviceApplication_Reply>,
         {SCALAR(RegisterDeviceApplication_Reply, 1, Required, application_id, uint32_t, 3)}},
        {"qz.tsy.RegisterDeviceApplication.Error", &Instance<RegisterDeviceApplication_Error>,
         {ERROR_MESSAGE(RegisterDeviceApplication_Error)}},

        {"qz.tsy.ReportDeviceApplicationInitialized", &Instance<ReportDeviceApplicationInitialized>,
         {SCALAR(ReportDeviceApplicationInitialized, 1, Required, application_id, uint32_t, 3)}},
        {"qz.tsy.ReportDeviceApplicationInitialized.Reply", &Instance<ReportDeviceApplicationInitialized_Reply>, {}},
        {"qz.tsy.ReportDeviceApplicationInitialized.Error", &Instance<ReportDeviceApplicationInitialized_Error>,
         {ERROR_MESSAGE(ReportDeviceApplicationInitialized_Error)}},

        {"qz.tsy.UnregisterDeviceApplication", &Instance<UnregisterDeviceApplication>,
         {SCALAR(UnregisterDeviceApplication, 1, Required, application_id, uint32_t, 3)}},
        {"qz.tsy.UnregisterDeviceApplication.Reply", &Instance<UnregisterDeviceApplication_Reply>, {}},

        {"qz.tsy.DeviceApplicationInfo", &Instance<DeviceApplicationInfo>,
         {SCALAR(DeviceApplicationInfo, 1, Required, application_id, uint32_t, 3),
          MESSAGE(DeviceApplicationInfo, 2, Required, description, dd::DeviceApplicationDescription),
          SCALAR(DeviceApplicationInfo, 3, Required, initialized, bool, true),
          REPEATED(DeviceApplicationInfo, 4, sparse_device_ids, int32_t, 5)}},

        {"qz.tsy.GetDeviceApplicationInfos", &Instance<GetDeviceApplicationInfos>, {}},
        {"qz.tsy.GetDeviceApplicationInfos.Reply", &Instance<GetDeviceApplicationInfos_Reply>,
         {REPEATED_MESSAGE(GetDeviceApplicationInfos_Reply, 1, applications, DeviceApplicationInfo)}},

        {"qz.tsy.GetDevicePropertyInfo", &Instance<GetDevicePropertyInfo>, {}},
        {"qz.tsy.GetDevicePropertyInfo.Reply", &Instance<GetDevicePropertyInfo_Reply>,
         {MESSAGE(GetDevicePropertyInfo_Reply, 1, Required, info, DevicePropertyInfo)}},
        {"qz.tsy.GetDevicePropertyInfo.Error", &Instance<GetDevicePropertyInfo_Error>,
         {ERROR_MESSAGE(GetDevicePropertyInfo_Error)}},

        {"qz.tsy.RegisterQZSDKApplication", &Instance<RegisterQZSDKApplication>,
         {STRING(RegisterQZSDKApplication, 1, Required, application_name, "sdkapp"),
          SCALAR(RegisterQZSDKApplication, 2, Required, pid, uint64_t, 4321)}},
        {"qz.tsy.RegisterQZSDKApplication.Reply", &Instance<RegisterQZSDKApplication_Reply>,
         {SCALAR(RegisterQZSDKApplication_Reply, 1, Required, application_id, uint32_t, 4321)}},
        {"qz.tsy.RegisterQZSDKApplication.Error", &Instance<RegisterQZSDKApplication_Error>,
         {ERROR_MESSAGE(RegisterQZSDKApplication_Error)}},

        {"qz.tsy.UnregisterQZSDKApplication", &Instance<UnregisterQZSDKApplication>,
         {SCALAR(UnregisterQZSDKApplication, 1, Required, application_id, uint32_t, 4321)}},
        {"qz.tsy.UnregisterQZSDKApplication.Reply", &Instance<UnregisterQZSDKApplication_Reply>, {}},

        {"qz.tsy.QZSDKApplicationInfo", &Instance<QZSDKApplicationInfo>,
         {SCALAR(QZSDKApplicationInfo, 1, Required, application_id, uint32_t, 4321),
          MESSAGE(QZSDKApplicationInfo, 2, Required, description, dd::QZSDKApplicationDescription),
          REPEATED(QZSDKApplicationInfo, 3, sparse_device_ids, int32_t, 6)}},

        {"qz.tsy.GetQZSDKApplicationInfos", &Instance<GetQZSDKApplicationInfos>, {}},
        {"qz.tsy.GetQZSDKApplicationInfos.Reply", &Instance<GetQZSDKApplicationInfos_Reply>,
         {REPEATED_MESSAGE(GetQZSDKApplicationInfos_Reply, 1, applications, QZSDKApplicationInfo)}},
    };
}

}  // namespace

// Returns the catalog, built on the first call. A function-local static is initialized exactly
// once even if first calls race, and every call returns the same vector, so the reference stays
// valid for the rest of the program.
const std::vector<MessageCase>& RequestSchemaMessages() {
    static const std::vector<MessageCase> catalog = BuildCatalog();
    return catalog;
}

}  // namespace requestschema
