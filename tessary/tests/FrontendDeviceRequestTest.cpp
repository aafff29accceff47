// Front-end requests that describe what the server hosts, against the real server: the registered
// devices and the known channels with every field, the device-property model with its version, and
// the address of a device's own request/reply endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TestClient.h"
#include "TestServer.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::TestClient;
using testclient::TestServer;
using testclient::TestSparseDevice;

// Channels of the manifest: one plain, one with every field set.
const char kChannelManifest[] = R"({
  "ManifestType": "TSYChannel",
  "Channels": [
    {"ChannelName": "Counter", "ChannelType": "Integer"},
    {"ChannelName": "Blended", "ChannelLabel": "Blended Counter", "ChannelType": "Integer", "Mixer": "Blend",
     "DefaultProducer": "maker", "Resizable": true, "UserVisible": false}
  ]
})";

// Copies a repeated string field into a vector, keeping its order, so EXPECT_EQ can compare it
// with a vector literal.
template <typename Repeated>
std::vector<std::string> Texts(const Repeated& repeated) {
    return std::vector<std::string>(repeated.begin(), repeated.end());
}

// Linear scan that returns the first device with the given name, or nullptr; the pointer points
// into reply and is valid only while reply lives.
const qz::tsy::DeviceInfo* FindDevice(const qz::tsy::GetDeviceInfos::Reply& reply, const std::string& name) {
    for (const qz::tsy::DeviceInfo& info : reply.devices()) {
        if (info.name() == name) {
            return &info;
        }
    }
    return nullptr;
}

// Same scan as FindDevice, over the reply's channels: first match by name, or nullptr, pointing
// into reply.
const qz::tsy::ChannelInfo* FindChannel(const qz::tsy::GetChannelInfos::Reply& reply, const std::string& name) {
    for (const qz::tsy::ChannelInfo& info : reply.channels()) {
        if (info.name() == name) {
            return &info;
        }
    }
    return nullptr;
}

// 64-bit FNV-1a: the two constants are the standard offset basis and prime. Each byte is XORed in,
// then the value is multiplied, wrapping modulo 2^64. The empty string returns the offset basis
// unchanged.
uint64_t Fnv1a(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ULL;
    // Reading bytes as unsigned char keeps bytes of 0x80 and above from being sign-extended before
    // the XOR.
    for (unsigned char byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

// Registers one fully described device and one bare device over a channel manifest, then checks
// every field of the device, type, channel and channel-by-type queries.
TEST(FrontendDeviceRequestTest, DevicesAndChannelsAreDescribedWithEveryField) {
    TestServer server;
    // Written before Start, so the manifest is in place when the server starts.
    server.GetEnvironment().WriteDataFile("ChannelManifest.json", kChannelManifest);
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());

    // Label and application ids are set before Register so that the registration carries them.
    TestSparseDevice pose(client, "pose", "Headpose");
    pose.label = "Pose Device";
    pose.deviceApplicationId = 7;
    pose.sdkApplicationId = 9;
    ASSERT_TRUE(pose.Register());
    // Producers are registered as zeta before alpha, yet the record below lists alpha first.
    ASSERT_TRUE(pose.RegisterChannels({TestSparseDevice::Producer("zeta", "Integer"),
                                       TestSparseDevice::Producer("alpha", "Integer"),
                                       TestSparseDevice::Observer("beta", "Integer")},
                                      false));
    // Only this device reports initialized; bare does not, and its record must say so.
    ASSERT_TRUE(pose.ReportInitialized());
    // A type name that names no type is the generic type.
    TestSparseDevice bare(client, "bare", "NoSuchType");
    ASSERT_TRUE(bare.Register());

    qz::tsy::GetDeviceInfos::Reply infos;
    ASSERT_TRUE(client.Request(qz::tsy::GetDeviceInfos(), infos));
    // Exactly these two devices; the lookups below then rely only on names, not on order.
    ASSERT_EQ(infos.devices_size(), 2);
    const qz::tsy::DeviceInfo* posed = FindDevice(infos, "pose");
    ASSERT_NE(posed, nullptr);
    EXPECT_EQ(posed->id(), pose.GetId());
    EXPECT_EQ(posed->label(), "Pose Device");
    EXPECT_EQ(posed->type(), "Headpose");
    // Registered as zeta, alpha; the expected order shows the server sorts the names.
    EXPECT_EQ(Texts(posed->producer_channels()), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(Texts(posed->observer_channels()), (std::vector<std::string>{"beta"}));
    EXPECT_TRUE(posed->registered());
    EXPECT_TRUE(posed->initialized());
    EXPECT_EQ(posed->device_application_id(), 7u);
    EXPECT_EQ(posed->sdk_application_id(), 9u);
    const qz::tsy::DeviceInfo* plain = FindDevice(infos, "bare");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->id(), bare.GetId());
    EXPECT_EQ(plain->type(), "Generic");
    // Both sizes are non-negative, so a sum of 0 means both lists are empty.
    EXPECT_EQ(plain->producer_channels_size() + plain->observer_channels_size(), 0);
    EXPECT_TRUE(plain->registered());
    EXPECT_FALSE(plain->initialized());
    // Checks both application ids in one line; neither was set on bare.
    EXPECT_EQ(plain->device_application_id() + plain->sdk_application_id(), 0u);

    // One device by name: the same record; an unknown name is a typed error.
    qz::tsy::GetDeviceInfo one;
    one.set_device_name("pose");
    qz::tsy::GetDeviceInfo::Reply found;
    ASSERT_TRUE(client.Request(one, found));
    // Comparing the serialized forms checks every field of the two records at once.
    EXPECT_EQ(found.device().SerializeAsString(), posed->SerializeAsString());
    one.set_device_name("nobody");
    qz::tsy::GetDeviceInfo::Error missing;
    // Asking with the Error type as the answer expects the server's typed error.
    ASSERT_TRUE(client.Request(one, missing));
    EXPECT_EQ(missing.message(), "No device of the given name was found");

    struct TypeCase {
        const char* type;
        std::vector<std::string> devices;
    };
    // "NotAType" finds bare, like "Generic", because an unknown type was registered as the generic
    // type; "Recorder" matches no device.
    const TypeCase types[] = {
        {"Headpose", {"pose"}}, {"Generic", {"bare"}}, {"NotAType", {"bare"}}, {"Recorder", {}}};
    for (const TypeCase& c : types) {
        qz::tsy::GetDevicesOfType request;
        request.set_type(c.type);
        qz::tsy::GetDevicesOfType::Reply reply;
        ASSERT_TRUE(client.Request(request, reply)) << c.type;
        EXPECT_EQ(Texts(reply.device_names()), c.devices) << c.type;
    }

    qz::tsy::GetChannelInfos::Reply channels;
    ASSERT_TRUE(client.Request(qz::tsy::GetChannelInfos(), channels));
    const qz::tsy::ChannelInfo* blended = FindChannel(channels, "Blended");
    ASSERT_NE(blended, nullptr);
    // Both the manifest channel and the device-defined channel report id 0.
    EXPECT_EQ(blended->id(), 0);
    EXPECT_EQ(blended->label(), "Blended Counter");
    EXPECT_EQ(blended->type(), "Integer");
    EXPECT_EQ(blended->default_producer(), "maker");
    EXPECT_TRUE(blended->resizable());
    EXPECT_FALSE(blended->user_visible());
    // Set by the manifest's "Mixer" entry; the device-defined channel below has none.
    EXPECT_TRUE(blended->has_mixer());
    // A channel that only a device defined is labelled by its name.
    const qz::tsy::ChannelInfo* alpha = FindChannel(channels, "alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->id(), 0);
    // With no manifest entry, the channel takes defaults: label from its name, no default
    // producer, not resizable, visible to users.
    EXPECT_EQ(alpha->label(), "alpha");
    EXPECT_EQ(alpha->default_producer(), "");
    EXPECT_FALSE(alpha->resizable());
    EXPECT_TRUE(alpha->user_visible());
    EXPECT_FALSE(alpha->has_mixer());
    // Counter is only in the manifest, and beta is only observed; both are still listed.
    EXPECT_NE(FindChannel(channels, "Counter"), nullptr);
    EXPECT_NE(FindChannel(channels, "beta"), nullptr);

    // By type: every channel of it, or only those a registered device produces.
    qz::tsy::GetChannelsOfType ofType;
    ofType.set_type("Integer");
    qz::tsy::GetChannelsOfType::Reply all;
    ASSERT_TRUE(client.Request(ofType, all));
    // Sorted first because this test does not rely on the order of the reply.
    std::vector<std::string> names = Texts(all.channel_names());
    std::sort(names.begin(), names.end());
    // All five Integer channels: two from the manifest and three from pose's registration.
    EXPECT_EQ(names, (std::vector<std::string>{"Blended", "Counter", "alpha", "beta", "zeta"}));
    ofType.set_with_producer_only(true);
    qz::tsy::GetChannelsOfType::Reply produced;
    ASSERT_TRUE(client.Request(ofType, produced));
    names = Texts(produced.channel_names());
    std::sort(names.begin(), names.end());
    // Only pose's producers remain: beta is only observed, and the manifest's producer "maker" is
    // no registered device.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));
    ofType.set_type("Transform");
    ASSERT_TRUE(client.Request(ofType, produced));
    // No channel has type Transform, so the list is empty even with the producer filter on.
    EXPECT_EQ(produced.channel_names_size(), 0);
}

// A device-property model of one group; `rate` is its property's default.
std::string PropertyManifest(int rate) {
    // The raw string is split so the default can be inserted; rate 60 ends the text with
    // "Default": 60}}}]}.
    return R"({"ManifestType": "TSYDeviceProperties", "PropertyGroups": [{"Name": "Rates", "PropertySheetName": "Rates",
              "Properties": {"Rate": {"Type": "integer", "Default": )" +
           std::to_string(rate) + "}}}]}";
}

// Starts a server on the model and asks it twice for the model: the two versions, and the model
// of the first answer. The server is stopped again, so that the next one can take the address.
bool AskPropertyModel(int rate, uint64_t versions[2], qz::tsy::DevicePropertyInfo& info) {
    // A fresh server for each call, so two calls compare what separate server runs report for the
    // same or a changed model.
    TestServer server;
    server.GetEnvironment().WriteDataFile("DevicePropertyManifest.json", PropertyManifest(rate));
    // ADD_FAILURE instead of ASSERT_TRUE: gtest's ASSERT macros return void, and this function
    // returns bool.
    if (!server.Start({"-P", "0"})) {
        ADD_FAILURE() << server.ReadStderr();
        return false;
    }
    TestClient client(server.GetAddressText());
    // Asks twice on the same server; versions[0] and versions[1] let the caller check the version
    // stays the same within one run.
    for (int i = 0; i < 2; ++i) {
        qz::tsy::GetDevicePropertyInfo::Reply reply;
        if (!client.Request(qz::tsy::GetDevicePropertyInfo(), reply)) {
            return false;
        }
        versions[i] = reply.info().version();
        if (i == 0) {
            info = reply.info();
        }
    }
    // Succeeds only if the server stops with code 0.
    return server.Stop() == 0;
}

// Structure types named as property types: by a group, by an array type, and by a structure
// listed before the one it names.
const char kStructManifest[] = R"({
  "ManifestType": "TSYDeviceProperties",
  "StructTypes": [
    {"Name": "Rig", "Properties": {"Root": {"Type": "Pose"}}},
    {"Name": "Pose", "Properties": {"Position": {"Type": "vec3"}, "Turn": {"Type": "float", "Default": 0.5}}}
  ],
  "ArrayTypes": [{"Name": "Poses", "ElementType": "Pose"}],
  "PropertyGroups": [{"Name": "Tracking", "Properties": {
    "Hand": {"Type": "Pose", "Default": {"Turn": 2.0}},
    "Head": {"Type": "Pose"},
    "Path": {"Type": "Poses"}}}]
})";

// Returns the common part of the first property with the given name in the group, or nullptr; the
// pointer points into the group.
const qz::cfg::CommonProperty* FindProperty(const qz::cfg::DevicePropertyGroup& group, const std::string& name) {
    for (const qz::cfg::DevicePropertyEntry& entry : group.properties()) {
        if (entry.name() == name) {
            return &entry.property().common_property();
        }
    }
    return nullptr;
}

// Loads a manifest whose properties use structure and array types and checks that the server
// reports them under their structure names, without logging undefined types.
TEST(FrontendDeviceRequestTest, StructTypesAreKnownPropertyTypes) {
    TestServer server;
    server.GetEnvironment().WriteDataFile("DevicePropertyManifest.json", kStructManifest);
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    qz::tsy::GetDevicePropertyInfo::Reply reply;
    ASSERT_TRUE(client.Request(qz::tsy::GetDevicePropertyInfo(), reply));
    const qz::tsy::DevicePropertyInfo& info = reply.info();

    std::vector<std::string> structs;
    for (const qz::cfg::DevicePropertyGroup& group : info.struct_types()) {
        structs.push_back(group.name());
    }
    std::sort(structs.begin(), structs.end());
    // Both structures are reported even though Rig names Pose before Pose is listed.
    EXPECT_EQ(structs, (std::vector<std::string>{"Pose", "Rig"}));
    ASSERT_EQ(info.property_groups_size(), 1);
    const qz::cfg::CommonProperty* head = FindProperty(info.property_groups(0), "Head");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->type(), "Pose");
    // Head has no "Default" in the manifest, so no default value is sent.
    EXPECT_FALSE(head->has_default_value()) << "a structure's value is its properties' defaults";
    const qz::cfg::CommonProperty* hand = FindProperty(info.property_groups(0), "Hand");
    ASSERT_NE(hand, nullptr);
    EXPECT_EQ(hand->type(), "Pose");
    // Hand's default names only Turn, so its map holds exactly that one member.
    ASSERT_EQ(hand->default_value().named_map().members_size(), 1);
    EXPECT_EQ(hand->default_value().named_map().members(0).key(), "Turn");
    // Path uses the array type Poses, whose element is a structure.
    ASSERT_NE(FindProperty(info.property_groups(0), "Path"), nullptr);

    // Stopped before reading stderr, so the server can write no more to the log checked below.
    EXPECT_EQ(0, server.Stop());
    const std::string log = server.ReadStderr();
    // No "undefined" in the log: every structure name used as a type was resolved.
    EXPECT_EQ(log.find("undefined"), std::string::npos) << log;
}

// The version of the property model depends only on the model's content: equal across requests and
// server runs for the same model, different when a default changes.
TEST(FrontendDeviceRequestTest, ThePropertyModelsVersionFollowsTheModel) {
    uint64_t first[2] = {};
    qz::tsy::DevicePropertyInfo info;
    ASSERT_TRUE(AskPropertyModel(60, first, info));
    ASSERT_EQ(info.property_groups_size(), 1);
    EXPECT_EQ(info.property_groups(0).name(), "Rates");
    // The version is the hash of the model as sent, the same while the model stays.
    qz::tsy::DevicePropertyInfo unversioned = info;
    unversioned.clear_version();
    EXPECT_EQ(first[0], Fnv1a(unversioned.SerializePartialAsString()));
    EXPECT_EQ(first[1], first[0]);

    uint64_t same[2] = {};
    // A new server on the same model reports the same version.
    ASSERT_TRUE(AskPropertyModel(60, same, info));
    EXPECT_EQ(same[0], first[0]);
    uint64_t changed[2] = {};
    // Changing only the default from 60 to 30 changes the version.
    ASSERT_TRUE(AskPropertyModel(30, changed, info));
    EXPECT_NE(changed[0], first[0]);
}

// A local client gets a registered device's own address; an unknown name and an unknown remote
// sender are refused with their own messages.
TEST(FrontendDeviceRequestTest, ADevicesRequestReplyAddressIsHandedOutToLocalClientsOnly) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    TestSparseDevice device(client, "reachable");
    ASSERT_TRUE(device.Register());

    qz::tsy::GetDeviceRequestReplyAddress request;
    request.set_device_name("reachable");
    request.set_for_server(false);
    qz::tsy::GetDeviceRequestReplyAddress::Reply reply;
    ASSERT_TRUE(client.Request(request, reply));
    // The server hands back exactly the address the device registered with.
    EXPECT_EQ(reply.address(), device.GetAddressText());

    request.set_device_name("nobody");
    EXPECT_EQ(client.RequestError(request), "no sparse device with name nobody");

    // A client that names a remote device the server does not know is refused.
    TestClient stranger(server.GetAddressText());
    // The client now identifies as a remote device the server has never seen, and is refused even
    // for an existing device name.
    stranger.GetPipe()->senderIdentity = "SERIAL-UNKNOWN";
    request.set_device_name("reachable");
    EXPECT_EQ(stranger.RequestError(request), "Remote device 'SERIAL-UNKNOWN' is not registered");
}

}  // namespace
