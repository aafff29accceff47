/*
 * Tests the manifest processor by writing JSON text to numbered files in a temporary directory and
 * processing them, then checking the boolean result, the log messages caught by a LogCapture, and
 * the descriptors and property registry the processor exposes. One processor lives for the whole
 * fixture, so successive manifests act on the same state: a later manifest of one kind replaces
 * the earlier one's entries, while default channel mappings keep growing. The table test resets
 * the processor before each case so that entries from one case never reach the next case's check.
 * A LogCapture must exist before a call for that call's messages to be counted.
 */
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TSYManifestProcessor.h"
#include "TestSupport.h"

namespace {

using Words = std::vector<std::string>;

class ManifestProcessorTest : public testing::Test {
protected:
    // Writes the text as a manifest file and processes it.
    bool Process(const std::string& text) {
        // The counter gives each call a file of its own, so the first call writes manifest1.json
        // and the second writes manifest2.json; LaterManifestOfOneKindReplacesTheEarlier depends
        // on this numbering when it looks for the second file's path in a log message.
        std::string path = directory / ("manifest" + std::to_string(++files) + ".json");
        // The temporary stream is flushed and closed at the end of this full expression, so the
        // whole text is on disk before ProcessManifest opens the file.
        std::ofstream(path) << text;
        return processor.ProcessManifest(path);
    }

    testsupport::TempDir directory;
    int files = 0;
    TSYManifestProcessor processor;
};

struct Case {
    std::string name;
    std::string json;
    bool ok;
    std::string logged;  // a message that must be logged, "" for none expected
    // Runs after every case, even a refused one, and gets the processor itself so it can read
    // whatever descriptors the case left.
    std::function<void(TSYManifestProcessor&)> check;
};

void NoCheck(TSYManifestProcessor&) {}

TEST_F(ManifestProcessorTest, ManifestsOfEachKind) {
    const Case cases[] = {
        {"no type", R"({"Channels": []})", false, "Manifest does not contain a ManifestType field which is required",
         NoCheck},
        {"type in other case", R"({"ManifestType": "tsychannel"})", false, "Invalid Manifest type tsychannel", NoCheck},
        {"not JSON", "{ManifestType", false, "Failed to parse manifest", NoCheck},
        {"root is an array", "[1, 2]", false, "Manifest does not contain a ManifestType field which is required",
         NoCheck},
        {"channels not an array", R"({"ManifestType": "TSYChannel", "Channels": {"ChannelName": "x"}})", true, "",
         [](TSYManifestProcessor& p) { EXPECT_TRUE(p.GetChannelDescriptors().empty()); }},
        {"channel defaults", R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "pose", "ChannelType": "Transform"}]})",
         true, "",
         [](TSYManifestProcessor& p) {
             // An ASSERT inside the lambda returns only from the lambda. The case then goes on,
             // but no element past the end is read.
             ASSERT_EQ(p.GetChannelDescriptors().size(), 1u);
             const ChannelDescriptor& d = *p.GetChannelDescriptors()[0];
             EXPECT_EQ(d.ChannelName, "pose");
             // With no ChannelLabel given, the label takes the channel's name.
             EXPECT_EQ(d.ChannelLabel, "pose");
             EXPECT_EQ(d.ChannelType, "Transform");
             // With no DefaultProducer given, the producer is "undefined", and the default mapping
             // below pairs the channel with that same value.
             EXPECT_EQ(d.DefaultProducer, "undefined");
             EXPECT_EQ(d.Mixer, "");
             EXPECT_FALSE(d.Resizable);
             EXPECT_TRUE(d.UserVisible);
             EXPECT_EQ(p.GetDefaultChannelMappings(),
                       (TSYManifestProcessor::ChannelDevicePairs{{"pose", "undefined"}}));
         }},
        {"channel fields",
         R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "pose", "ChannelLabel": "Head pose",
             "ChannelType": "Transform", "DefaultProducer": "sim", "Resizable": true, "UserVisible": false,
             "Mixer": "blend", "MixerSettings": {"gain": 2}}]})",
         true, "",
         [](TSYManifestProcessor& p) {
             ASSERT_EQ(p.GetChannelDescriptors().size(), 1u);
             const ChannelDescriptor& d = *p.GetChannelDescriptors()[0];
             EXPECT_EQ(d.ChannelLabel, "Head pose");
             EXPECT_EQ(d.DefaultProducer, "sim");
             EXPECT_TRUE(d.Resizable);
             EXPECT_FALSE(d.UserVisible);
             EXPECT_EQ(d.Mixer, "blend");
             ASSERT_EQ(d.MixerSettings.count("gain"), 1u);
             // MixerSettings is keyed by setting name; the JSON number 2 is read back through the
             // integer accessor.
             EXPECT_EQ(d.MixerSettings.at("gain").value().integer(), 2);
         }},
        {"channel without name", R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelType": "Vec3"}]})", false,
         "Channel does not contain the required ChannelName string field", NoCheck},
        {"channel without type", R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "a"}]})", false,
         "Channel does not contain a required ChannelType string field", NoCheck},
        {"channel element not an object", R"({"ManifestType": "TSYChannel", "Channels": [7]})", false,
         "Channel does not contain the required ChannelName string field", NoCheck},
        {"mixer settings without mixer",
         R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "a", "ChannelType": "Vec3", "MixerSettings": {}}]})",
         true, "MixerSettings is ignored without Mixer",
         [](TSYManifestProcessor& p) { EXPECT_EQ(p.GetChannelDescriptors().size(), 1u); }},
        {"mixer settings not an object",
         R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "a", "ChannelType": "Vec3", "Mixer": "m", "MixerSettings": 3}]})",
         false, "", NoCheck},
        {"flag of the wrong type",
         R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "a", "ChannelType": "Vec3", "Resizable": "yes"}]})",
         false, "expected boolean for Channel 'a'.Resizable field", NoCheck},
        {"mixer",
         R"({"ManifestType": "TSYChannelMixer", "Mixers": [{"Name": "blend", "SharedObject": "libblend", "Settings": {"mode": "b", "gain": 1}}]})",
         true, "",
         [](TSYManifestProcessor& p) {
             ASSERT_EQ(p.GetChannelMixerDescriptors().size(), 1u);
             const ChannelMixerDescriptor& d = *p.GetChannelMixerDescriptors()[0];
             EXPECT_EQ(d.Name, "blend");
             EXPECT_EQ(d.SharedObject, "libblend");
             ASSERT_EQ(d.Settings.size(), 2u);
             // Each setting keeps its own name as well as being the map key.
             EXPECT_EQ(d.Settings.at("mode").name(), "mode");
             EXPECT_EQ(d.Settings.at("mode").value().string(), "b");
             EXPECT_EQ(d.Settings.at("gain").value().integer(), 1);
         }},
        {"mixer without name", R"({"ManifestType": "TSYChannelMixer", "Mixers": [{"SharedObject": "x"}]})", false,
         "Mixer does not contain a required Name string field", NoCheck},
        {"mixer without library", R"({"ManifestType": "TSYChannelMixer", "Mixers": [{"Name": "x"}]})", false,
         "Mixer does not contain a required SharedObject string field", NoCheck},
        {"mixer settings a number",
         R"({"ManifestType": "TSYChannelMixer", "Mixers": [{"Name": "x", "SharedObject": "y", "Settings": 4}]})", false,
         "", NoCheck},
        {"applications",
         R"({"ManifestType": "TSYDeviceApplication", "DeviceApplications": [
              {"ApplicationName": "one", "LaunchCommand": "  app  -v"},
              {"ApplicationName": "two", "LaunchCommand": ["my app", "-v"], "AutoLaunch": true,
               "UserVisible": false, "SingleInstance": false},
              {"ApplicationName": "three", "LaunchCommand": "app\t-x  "},
              {"ApplicationName": "four", "LaunchCommand": ""}]})",
         true, "",
         [](TSYManifestProcessor& p) {
             auto& apps = p.GetDeviceApplicationDescriptors();
             ASSERT_EQ(apps.size(), 4u);
             // The string form is split on whitespace. The leading run of blanks yields one empty
             // first word, and the inner run of blanks separates words without adding one;
             // SplitLaunchCommand below gives the same result.
             EXPECT_EQ(apps[0]->LaunchWords, (Words{"", "app", "-v"}));
             EXPECT_FALSE(apps[0]->AutoLaunch);
             EXPECT_TRUE(apps[0]->UserVisible);
             EXPECT_TRUE(apps[0]->SingleInstance);
             EXPECT_EQ(apps[0]->LaunchCommand, "");
             EXPECT_EQ(apps[0]->Label, "");
             // The array form is taken word for word, so "my app" stays one word even though it
             // contains a space.
             EXPECT_EQ(apps[1]->LaunchWords, (Words{"my app", "-v"}));
             EXPECT_TRUE(apps[1]->AutoLaunch);
             EXPECT_FALSE(apps[1]->UserVisible);
             EXPECT_FALSE(apps[1]->SingleInstance);
             // A tab separates words as a space does, and the trailing blanks add no empty word.
             EXPECT_EQ(apps[2]->LaunchWords, (Words{"app", "-x"}));
             // An empty command string yields no words, and the manifest is still accepted.
             EXPECT_TRUE(apps[3]->LaunchWords.empty());
         }},
        {"application without name", R"({"ManifestType": "TSYDeviceApplication", "DeviceApplications": [{"LaunchCommand": "a"}]})",
         false, "Application does not contain a required ApplicationName field", NoCheck},
        {"application without command", R"({"ManifestType": "TSYDeviceApplication", "DeviceApplications": [{"ApplicationName": "a"}]})",
         false, "Application does not contain a required LaunchCommand field", NoCheck},
        {"application command an object",
         R"({"ManifestType": "TSYDeviceApplication", "DeviceApplications": [{"ApplicationName": "a", "LaunchCommand": {}}]})",
         false, "expected string or array of strings for Application 'a'.LaunchCommand field", NoCheck},
        {"empty application list", R"({"ManifestType": "TSYDeviceApplication", "DeviceApplications": []})", true, "",
         [](TSYManifestProcessor& p) { EXPECT_TRUE(p.GetDeviceApplicationDescriptors().empty()); }},
        {"empty property manifest", R"({"ManifestType": "TSYDeviceProperties"})", true, "", NoCheck},
        {"property groups not an array", R"({"ManifestType": "TSYDeviceProperties", "PropertyGroups": {}})", false,
         "DevicePropertyGroups is not an array", NoCheck},
        {"struct types not an array", R"({"ManifestType": "TSYDeviceProperties", "StructTypes": 1})", false,
         "StructTypes is not an array", NoCheck},
        {"message mappings not an object", R"({"ManifestType": "TSYDeviceProperties", "MessagePropertyMappings": []})",
         false, "MessagePropertyMappings is not an object", NoCheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what earlier cases loaded, so that each check sees only this case's descriptors
        // and no case is counted as replacing an earlier one.
        processor.Reset();
        // Made inside the loop, so each case counts only its own messages and the logger's
        // previous filter is restored when the iteration ends.
        LogCapture log;
        EXPECT_EQ(Process(c.json), c.ok);
        if (!c.logged.empty()) {
            // At least one matching message is required, because the same text may be logged more
            // than once for a single failure.
            EXPECT_GE(log.Count(c.logged), 1);
        }
        c.check(processor);
    }
}

TEST_F(ManifestProcessorTest, EmptyPathIsNoManifest) {
    // An empty path is accepted as "no manifest" without any file being read.
    EXPECT_TRUE(processor.ProcessManifest(""));
    // Capture starts after the empty-path call, so the count below covers only the missing file.
    LogCapture log;
    EXPECT_FALSE(processor.ProcessManifest(directory / "missing.json"));
    // A file that does not exist is reported with the same message as unparsable text, and exactly
    // once.
    EXPECT_EQ(log.Count("Failed to parse manifest"), 1);
}

TEST_F(ManifestProcessorTest, LaterManifestOfOneKindReplacesTheEarlier) {
    LogCapture log;
    ASSERT_TRUE(Process(R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "a", "ChannelType": "Vec3"},
                                                                     {"ChannelName": "b", "ChannelType": "Vec3"}]})"));
    // The first manifest of a kind replaces nothing, so no "replaces" message may appear yet.
    EXPECT_EQ(log.Count("replaces"), 0);
    ASSERT_TRUE(Process(R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "c", "ChannelType": "Quat",
                                                                      "DefaultProducer": "dev"}]})"));
    // The second channel manifest drops both a and b and leaves only c.
    ASSERT_EQ(processor.GetChannelDescriptors().size(), 1u);
    EXPECT_EQ(processor.GetChannelDescriptors()[0]->ChannelName, "c");
    // The message names the file that replaces, which is manifest2.json because this was the
    // second Process call.
    EXPECT_EQ(log.Count("Channel manifest " + (directory / "manifest2.json") +
                        " replaces the channels of an earlier channel manifest"),
              1);
    // Default mappings accumulate over all channel manifests.
    EXPECT_EQ(processor.GetDefaultChannelMappings(),
              (TSYManifestProcessor::ChannelDevicePairs{{"a", "undefined"}, {"b", "undefined"}, {"c", "dev"}}));

    // Device application manifests follow the same rule, so y replaces x and one more "replaces"
    // message is logged.
    ASSERT_TRUE(Process(R"({"ManifestType": "TSYDeviceApplication", "DeviceApplications": [{"ApplicationName": "x", "LaunchCommand": "x"}]})"));
    ASSERT_TRUE(Process(R"({"ManifestType": "TSYDeviceApplication", "DeviceApplications": [{"ApplicationName": "y", "LaunchCommand": "y"}]})"));
    ASSERT_EQ(processor.GetDeviceApplicationDescriptors().size(), 1u);
    EXPECT_EQ(processor.GetDeviceApplicationDescriptors()[0]->ApplicationName, "y");
    EXPECT_EQ(log.Count("replaces the applications of an earlier device application manifest"), 1);
}

// A device-property manifest whose group maps properties to channel message fields.
const char kPropertyManifest[] = R"({
  "ManifestType": "TSYDeviceProperties",
  "MessagePropertyMappings": {
    "position": [{"PropertySuffix": "x", "ProtobufFieldSuffix": ".x"}, {"PropertySuffix": "", "ProtobufFieldSuffix": "y"}]
  },
  "PropertyGroups": [
    {"Name": "HeadPose", "PropertySheetName": "Pose",
     "Properties": {"Rate": {"Type": "integer", "Default": 60, "ReadOnlyMethod": "IsLocked"}},
     "ChannelMessageMappings": [
       {"ChannelName": "pose", "ProtobufMessageType": "qz.ch.TransformChannelDataEvent",
        "MessagePropertyMapping": ["position", "rotation"], "PropertySuffix": "offset", "ProtobufField": ".transform"}]}
  ]
})";

TEST_F(ManifestProcessorTest, PropertyGroupsAndMappings) {
    // The channel manifest comes first so that the group's mapping to channel "pose" refers to a
    // known channel; PropertyManifestRefusals shows that an unknown channel is refused.
    ASSERT_TRUE(Process(R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "pose", "ChannelType": "Transform"}]})"));
    ASSERT_TRUE(Process(kPropertyManifest));
    DevicePropertyRegistry& registry = processor.GetDevicePropertyRegistry();

    // Find returns null for a name that was never defined, so the ASSERT stops the test before a
    // null is dereferenced.
    const qz::cfg::MessagePropertyMapping* mapping = registry.MessagePropertyMappings().Find("position");
    ASSERT_NE(mapping, nullptr);
    ASSERT_EQ(mapping->field_mappings_size(), 2);
    // The suffixes are stored with a leading period. "x" becomes ".x", while ".x" is kept as it
    // is.
    EXPECT_EQ(mapping->field_mappings(0).property_suffix(), ".x");
    EXPECT_EQ(mapping->field_mappings(0).protobuf_field_suffix(), ".x");
    // An empty PropertySuffix is stored as a lone ".", and the field suffix "y" becomes ".y".
    EXPECT_EQ(mapping->field_mappings(1).property_suffix(), ".");
    EXPECT_EQ(mapping->field_mappings(1).protobuf_field_suffix(), ".y");

    const qz::cfg::DevicePropertyGroup* group = registry.PropertyGroups().Find("HeadPose");
    ASSERT_NE(group, nullptr);
    // The manifest gives the group no Label, yet the processor fills in a non-empty one.
    EXPECT_FALSE(group->label().empty());
    EXPECT_EQ(group->property_sheet_name(), "Pose");
    ASSERT_EQ(group->properties_size(), 1);
    EXPECT_EQ(group->properties(0).name(), "Rate");
    EXPECT_EQ(group->properties(0).property().read_only_method(), "IsLocked");
    EXPECT_EQ(group->properties(0).property().common_property().default_value().integer(), 60);
    ASSERT_EQ(group->channel_message_mappings_size(), 1);
    const qz::cfg::ChannelMessageMapping& channelMapping = group->channel_message_mappings(0);
    EXPECT_EQ(channelMapping.channel_name(), "pose");
    // The mapping's suffix "offset" gets the same leading period as the message mapping suffixes.
    EXPECT_EQ(channelMapping.property_suffix(), ".offset");
    EXPECT_EQ(channelMapping.protobuf_field(), ".transform");
    ASSERT_EQ(channelMapping.message_property_mappings_size(), 2);
    // Both listed mapping names are kept in order, including "rotation", which this manifest does
    // not define.
    EXPECT_EQ(channelMapping.message_property_mappings(1), "rotation");

    // The model is handed over whole, and the processor starts afresh.
    std::unique_ptr<DevicePropertyRegistry> taken = processor.TakeDevicePropertyRegistry();
    EXPECT_NE(taken->PropertyGroups().Find("HeadPose"), nullptr);
    EXPECT_EQ(processor.GetDevicePropertyRegistry().PropertyGroups().Find("HeadPose"), nullptr);
}

TEST_F(ManifestProcessorTest, PropertyManifestRefusals) {
    // With "pose" known, only the channel name "other" in the first refusal is unknown.
    ASSERT_TRUE(Process(R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "pose", "ChannelType": "Transform"}]})"));
    struct Refusal {
        std::string groups;
        std::string logged;
    };
    const Refusal refusals[] = {
        {R"([{"Name": "g", "ChannelMessageMappings": [{"ChannelName": "other", "ProtobufMessageType": "a.B"}]}])",
         "PropertyGroup[g].ChannelMessageMapping#0 references unknown channel 'other'"},
        {R"([{"Name": "g", "ChannelMessageMappings": [{"ChannelName": "po.se", "ProtobufMessageType": "a.B"}]}])",
         "Invalid Channel Name 'po.se' in PropertyGroup[g].ChannelMessageMapping#0 (no period expected)"},
        {R"([{"Name": "g", "ChannelMessageMappings": [{"ChannelName": "pose", "ProtobufMessageType": "AB."}]}])",
         "Invalid ProtobufMessageType 'AB.' in PropertyGroup[g].ChannelMessageMapping#0"},
        {R"([{"Name": "g", "ChannelMessageMappings": [{"ChannelName": "pose", "ProtobufMessageType": "a.B",
               "MessagePropertyMapping": ["one", 2]}]}])",
         "Expected MessagePropertyMapping.1 to be a string in 'PropertyGroup[g].ChannelMessageMapping#0'"},
        {R"([{"Name": "g", "ChannelMessageMappings": "pose"}])", "No ChannelMessageMappings array in DevicePropertyGroup 'g'"},
        {R"([{"Name": "g"}, {"Name": "g"}])", "Redefined DevicePropertyGroup g"},
        {R"([{"Label": "no name"}])", "expected string for PropertyGroup.Name field"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.groups);
        LogCapture log;
        // Each groups text is spliced in as the PropertyGroups value, and the closing brace
        // completes the JSON object.
        EXPECT_FALSE(Process(R"({"ManifestType": "TSYDeviceProperties", "PropertyGroups": )" + refusal.groups + "}"));
        // Each refusal must be logged exactly once, not merely at least once.
        EXPECT_EQ(log.Count(refusal.logged), 1);
    }
    {
        LogCapture log;
        // Struct types are checked for duplicate names just as groups are.
        EXPECT_FALSE(Process(R"({"ManifestType": "TSYDeviceProperties", "StructTypes": [{"Name": "s"}, {"Name": "s"}]})"));
        EXPECT_EQ(log.Count("Redefined StructType s"), 1);
    }
}

TEST_F(ManifestProcessorTest, ArrayOfUndefinedElementTypeOnlyWarns) {
    LogCapture log;
    // An array type whose element type is not defined gives a warning, but the manifest is still
    // accepted.
    EXPECT_TRUE(Process(R"({"ManifestType": "TSYDeviceProperties",
        "StructTypes": [{"Name": "Point"}],
        "ArrayTypes": [{"Name": "Points", "ElementType": "Point"}, {"Name": "Things", "ElementType": "Thing"}]})"));
    EXPECT_EQ(log.Count("DeviceProperties.Things has undefined element type 'Thing'"), 1);
    // Points names Point, which the same manifest defines in StructTypes, so Points draws no
    // warning.
    EXPECT_EQ(log.Count("DeviceProperties.Points has undefined"), 0);
}

TEST(ManifestProcessor, SplitLaunchCommand) {
    // As in the applications case, leading blanks yield one empty word and the blank run between
    // words yields none.
    EXPECT_EQ(TSYManifestProcessor::SplitLaunchCommand("  app  -v"), (Words{"", "app", "-v"}));
    // Trailing blanks, the newline included, add no empty word.
    EXPECT_EQ(TSYManifestProcessor::SplitLaunchCommand("app -v \n"), (Words{"app", "-v"}));
    // A string of blanks alone yields one empty word, while the empty string at the next line
    // yields no words at all.
    EXPECT_EQ(TSYManifestProcessor::SplitLaunchCommand(" "), (Words{""}));
    EXPECT_TRUE(TSYManifestProcessor::SplitLaunchCommand("").empty());
}

}  // namespace
