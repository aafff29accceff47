// Device-property manifests: every type section read from a manifest file, properties completed
// from their types and defaults, and the error text of each malformed variant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Directories.h"
#include "JsonUtils.h"
#include "PathUtils.h"
#include "PropertyManifestParser.h"
#include "TestSupport.h"
#include "VariantConversions.h"
#include "VirtualDeviceTestLog.h"

namespace {

// The manifest covers every type section. It has constants of integer, list and object kind, and
// enumerations built from Values or from Enums. Enumeration edge cases include both keys at once,
// an empty list, non-string values, and shared labels on hidden enumerants. Simple types come with
// and without limits, including one over an enumeration with limits spelled in other letter cases
// and one with an unknown base. Array types have fixed, resizable and constant-named counts, and
// there are two categories.
const char kTypesManifest[] = R"({
  "ManifestType": "TSYDeviceProperties",
  "Constants": { "MaxCount": 8, "Names": ["a", "b"], "Origin": { "y": 2, "x": 1.5 } },
  "EnumerationTypes": {
    "Level": { "Values": ["Low", "Medium", "High"], "Default": "Medium" },
    "Mode": { "Enums": [ { "Name": "FastMode" },
                         { "Name": "slow", "Label": "Slow one", "UserVisible": false },
                         { "Name": "crawl", "Label": "Slow one", "UserVisible": 0 } ] },
    "Both": { "Values": ["v"], "Enums": [ { "Name": "e" } ] },
    "Shared": { "Enums": [ { "Name": "A", "Label": "Same" }, { "Name": "B", "Label": "Same", "UserVisible": false } ] },
    "None": { "Values": [] },
    "Numbers": { "Values": [1, 2.5, true] }
  },
  "SimpleTypes": [
    { "Name": "Percent", "BaseType": "float", "Default": 50, "LowerLimit": 0, "UpperLimit": 100,
      "OutOfRangeHandling": "WRAP" },
    { "Name": "Gain", "BaseType": "float" },
    { "Name": "LevelType", "BaseType": "Level", "LowerLimit": "low", "UpperLimit": "HIGH",
      "OutOfRangeHandling": "Clamp" },
    { "Name": "Odd", "BaseType": "NoSuchType" }
  ],
  "ArrayTypes": [
    { "Name": "PointList", "ElementType": "point3", "ElementCount": 4 },
    { "Name": "Names", "Label": "The names", "Description": "Some names", "ElementType": "string",
      "ElementCount": "resizable" },
    { "Name": "ByConstant", "ElementType": "integer", "ElementCount": "MaxCount" }
  ],
  "PropertyCategories": [ { "Path": "audio", "Label": "Audio" }, { "Path": "video/out", "Label": "Video output" } ]
})";

// A parse failure is reported as a non-fatal test failure with the parser's error text, and the
// root is returned anyway.
Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    std::ostringstream errors;
    EXPECT_TRUE(GetJsonRootOfString(text, root, errors)) << text << ": " << errors.str();
    return root;
}

// Renders a variant as its type name, a space, and its text form with the second argument true. As
// the expectations show, a lone string is quoted in this form, while numbers and list items are
// not.
std::string Shown(const qz::cfg::Variant& variant) {
    return GetVariantTypeName(variant.value_case()) + " " + VariantToString(variant, true);
}

// Writes the manifest into a private directory and reads it back as the server would.
bool LoadTypesManifest(PropertyTypeRegistry& registry) {
    // The temporary ofstream is destroyed at the end of its statement, which flushes and closes
    // the file before GetJsonRootOfFile reads it. The && skips ParsePropertyTypes when reading
    // fails.
    testsupport::TempDir directory;
    const std::string path = directory / "DevicePropertyManifest.json";
    std::ofstream(path) << kTypesManifest;
    Json::Value root;
    return GetJsonRootOfFile(path, root) && ParsePropertyTypes(root, registry);
}

// Keeps each property handed to the callback under its name, so a later property of the same name
// overwrites the earlier one. The callback always returns true, so it never stops a parse.
struct Collected {
    std::map<std::string, qz::cfg::CommonProperty> properties;
    PropertyCallback Callback() {
        // Captures this, so the Collected object must outlive every use of the returned callback.
        return [this](const Json::Value&, const qz::cfg::CommonProperty& property) {
            properties[property.name()] = property;
            return true;
        };
    }
};

}  // namespace

TEST(PropertyManifestTest, EveryTypeSectionIsRead) {
    PropertyTypeRegistry registry;
    LogCapture log(4);
    ASSERT_TRUE(LoadTypesManifest(registry));

    // The three constants are an integer, a string list and a named map. The map prints its keys
    // sorted, x before y, although y comes first in the JSON.
    ASSERT_EQ(3u, registry.Constants().Size());
    EXPECT_EQ("integer 8", Shown(registry.Constants().Find("MaxCount")->value()));
    EXPECT_EQ("MaxCount", registry.Constants().Find("MaxCount")->name());
    EXPECT_EQ("stringList [a, b]", Shown(registry.Constants().Find("Names")->value()));
    EXPECT_EQ("namedMap {\"x\": 1.5, \"y\": 2}", Shown(registry.Constants().Find("Origin")->value()));

    // From a Values list, each value becomes an enumerant whose label equals its name and which is
    // visible. The Default is kept as given.
    const qz::cfg::Enumeration* level = registry.Enumerations().Find("Level");
    ASSERT_NE(nullptr, level);
    ASSERT_EQ(3, level->enumerants_size());
    EXPECT_EQ("Medium", level->default_value());
    EXPECT_EQ("High", level->enumerants(2).name());
    EXPECT_EQ("High", level->enumerants(2).label());
    EXPECT_TRUE(level->enumerants(2).user_visible());
    const qz::cfg::Enumeration* mode = registry.Enumerations().Find("Mode");
    ASSERT_NE(nullptr, mode);
    ASSERT_EQ(3, mode->enumerants_size());
    // With no Label, the label is derived from the Name, FastMode giving "Fast mode" as in the
    // LabelsFromNames cases.
    EXPECT_EQ("Fast mode", mode->enumerants(0).label());
    EXPECT_TRUE(mode->enumerants(0).user_visible());
    EXPECT_EQ("Slow one", mode->enumerants(1).label());
    // UserVisible accepts both false and 0 to hide an enumerant, and the two hidden enumerants
    // share "Slow one" without error.
    EXPECT_FALSE(mode->enumerants(1).user_visible());
    EXPECT_FALSE(mode->enumerants(2).user_visible()) << "two hidden enumerants may share a label";
    EXPECT_FALSE(mode->has_default_value());
    const qz::cfg::Enumeration* both = registry.Enumerations().Find("Both");
    ASSERT_EQ(1, both->enumerants_size());
    EXPECT_EQ("v", both->enumerants(0).name()) << "Values wins over Enums";
    EXPECT_EQ(2, registry.Enumerations().Find("Shared")->enumerants_size())
        << "a visible enumerant may be followed by a hidden one with its label";
    // An empty Values list is accepted and yields no enumerants. A property of this type then
    // cannot get a default, as one MalformedProperties case shows.
    EXPECT_EQ(0, registry.Enumerations().Find("None")->enumerants_size());
    const qz::cfg::Enumeration* numbers = registry.Enumerations().Find("Numbers");
    ASSERT_EQ(3, numbers->enumerants_size());
    // Non-string values become names by their JSON text: 1 gives "1" and true gives "true".
    EXPECT_EQ("1", numbers->enumerants(0).name());
    EXPECT_EQ("true", numbers->enumerants(2).name());

    const qz::cfg::SimpleType* percent = registry.SimpleTypes().Find("Percent");
    ASSERT_NE(nullptr, percent);
    EXPECT_EQ("float", percent->base_type());
    EXPECT_EQ("integer 50", Shown(percent->default_value())) << "a default is not coerced to the base type";
    EXPECT_EQ("float 0", Shown(percent->lower_limit())) << "limits are";
    EXPECT_EQ("float 100", Shown(percent->upper_limit()));
    // "WRAP" here and "Clamp" below are both accepted, so the handling name is matched regardless
    // of letter case. "bounce" in the malformed cases is refused.
    EXPECT_EQ(qz::cfg::OUT_OF_RANGE_HANDLING_WRAP, percent->out_of_range_handling());
    const qz::cfg::SimpleType* gain = registry.SimpleTypes().Find("Gain");
    EXPECT_FALSE(gain->has_default_value() || gain->has_lower_limit() || gain->has_out_of_range_handling());
    const qz::cfg::SimpleType* levelType = registry.SimpleTypes().Find("LevelType");
    // The limits "low" and "HIGH" are matched to Level's enumerants ignoring case and stored with
    // the enumerant's spelling. A property Default of "low" is refused in MalformedProperties.
    EXPECT_EQ("string \"Low\"", Shown(levelType->lower_limit()));
    EXPECT_EQ("string \"High\"", Shown(levelType->upper_limit()));
    EXPECT_EQ(qz::cfg::OUT_OF_RANGE_HANDLING_CLAMP, levelType->out_of_range_handling());
    // Odd is registered despite its unknown base type, and the problem is logged once. Since the
    // final check expects nothing at level 1, this message goes out at another level.
    EXPECT_NE(nullptr, registry.SimpleTypes().Find("Odd"));
    EXPECT_EQ(1, log.Count("SimpleTypes[Odd] has undefined base type 'NoSuchType'"));

    const qz::cfg::ArrayType* points = registry.ArrayTypes().Find("PointList");
    ASSERT_NE(nullptr, points);
    // With no Label, "Point list" is derived from PointList. No description is filled in for an
    // array type.
    EXPECT_EQ("Point list", points->label());
    EXPECT_FALSE(points->has_description());
    EXPECT_EQ("point3", points->element_type());
    EXPECT_EQ("integer 4", Shown(points->element_count()));
    const qz::cfg::ArrayType* names = registry.ArrayTypes().Find("Names");
    EXPECT_EQ("The names", names->label());
    EXPECT_EQ("Some names", names->description());
    // "resizable" leaves the element count unset rather than storing a number.
    EXPECT_FALSE(names->has_element_count());
    EXPECT_EQ("string \"MaxCount\"", Shown(registry.ArrayTypes().Find("ByConstant")->element_count()))
        << "the constant's name, not its value";

    // Categories are found by their Path, not their Label.
    ASSERT_EQ(2u, registry.Categories().Size());
    EXPECT_EQ("Video output", registry.Categories().Find("video/out")->label());
    EXPECT_EQ(0, log.CountAtLevel(1)) << "no errors";
}

TEST(PropertyManifestTest, AManifestWithoutTypeSections) {
    PropertyTypeRegistry registry;
    // The same registry takes every root: empty objects, objects with only unknown keys such as
    // ManifestType and Groups, and non-objects such as [] and 3. All pass and add nothing.
    for (const char* text : {"{}", "{\"ManifestType\": \"TSYDeviceProperties\", \"Groups\": []}", "[]", "3"}) {
        EXPECT_TRUE(ParsePropertyTypes(ParseJson(text), registry)) << text;
    }
    EXPECT_EQ(0u, registry.Constants().Size() + registry.Enumerations().Size() + registry.SimpleTypes().Size() +
                      registry.ArrayTypes().Size() + registry.Categories().Size());
}

TEST(PropertyManifestTest, MalformedTypeSections) {
    struct Case {
        std::string json;
        std::string logged;
    };
    // Label reuse depends on order: a hidden enumerant followed by a visible one with its label
    // fails, while Shared shows the reverse order passes. Constant nulls are named by dotted path
    // and index, Bad.1 being the second element. A non-object enumeration and one with neither key
    // get the same message, as do a null and a string Values. With both limits wrong, only the
    // lower limit is reported. ElementCount must be a whole number or a defined constant name.
    const Case cases[] = {
        {R"({"Constants": [1]})", "Constants is not an object"},
        {R"({"Constants": {"Bad": [1, null]}})", "Constants.Bad.1 cannot contain null value"},
        {R"({"EnumerationTypes": []})", "EnumerationTypes should be an object"},
        {R"({"EnumerationTypes": {"E": {"Default": "a"}}})", "Enumeration 'E' defines neither Values nor Enums"},
        {R"({"EnumerationTypes": {"E": 5}})", "Enumeration 'E' defines neither Values nor Enums"},
        {R"({"EnumerationTypes": {"E": {"Values": "a"}}})", "Enumeration 'E' Values should be a list"},
        {R"({"EnumerationTypes": {"E": {"Values": ["a", "b", "a"]}}})", "Enumeration 'E' reused value a"},
        {R"({"EnumerationTypes": {"E": {"Values": [{}]}}})", "Enumeration 'E' Values[0] should be a text or a number"},
        {R"({"EnumerationTypes": {"E": {"Enums": {}}}})", "Enumeration 'E' Enums should be a list"},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Name": "A"}, {"Name": "A", "Label": "x"}]}}})",
         "Enumeration 'E' reused Name A"},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Name": "A", "Label": "Same", "UserVisible": false},
                                                  {"Name": "B", "Label": "Same"}]}}})",
         "Enumeration 'E' reused Label Same for B"},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Label": "x"}]}}})",
         "expected string for Enumeration 'E'.0.Name field"},
        {R"({"EnumerationTypes": {"E": {"Enums": [5]}}})", "expected string for Enumeration 'E'.0.Name field"},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Name": "A", "Label": 3}]}}})",
         "expected string for Enumeration 'E'.0.Label field"},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Name": "A", "UserVisible": "yes"}]}}})",
         "Enumeration 'E'.0.UserVisible should be a boolean"},
        {R"({"EnumerationTypes": {"E": {"Values": ["a"], "Default": 1}}})", "Enumeration 'E' Default should be a string"},
        {R"({"EnumerationTypes": {"E": {"Values": ["a"], "Default": null}}})",
         "Enumeration 'E' Default should be a string"},
        {R"({"EnumerationTypes": {"E": {"Values": null}}})", "Enumeration 'E' Values should be a list"},
        {R"({"SimpleTypes": {}})", "SimpleTypes is not an array"},
        {R"({"SimpleTypes": [{"BaseType": "float"}]})", "expected string for SimpleType.Name field"},
        {R"({"SimpleTypes": [{"Name": "S"}]})", "expected string for SimpleTypes[S].BaseType field"},
        {R"({"SimpleTypes": [{"Name": "S", "BaseType": "float", "Default": null}]})",
         "SimpleTypes[S] cannot contain null value"},
        {R"({"SimpleTypes": [{"Name": "S", "BaseType": "float", "LowerLimit": 0, "OutOfRangeHandling": "wrap"}]})",
         "SimpleTypes[S] cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided"},
        {R"({"SimpleTypes": [{"Name": "S", "BaseType": "float", "LowerLimit": 0, "UpperLimit": 1,
                              "OutOfRangeHandling": "bounce"}]})",
         "SimpleTypes[S] has unknown OutOfRangeHandling value 'bounce'"},
        {R"({"SimpleTypes": [{"Name": "S", "BaseType": "float", "LowerLimit": 0, "UpperLimit": 1,
                              "OutOfRangeHandling": 2}]})",
         "expected string for SimpleTypes[S].OutOfRangeHandling field"},
        {R"({"SimpleTypes": [{"Name": "S", "BaseType": "integer", "LowerLimit": "abc", "UpperLimit": true}]})",
         "SimpleTypes[S] has mismatched Type integer and Lower Limit abc"},
        {R"({"SimpleTypes": [{"Name": "S", "BaseType": "float", "LowerLimit": 0, "UpperLimit": true}]})",
         "SimpleTypes[S] has mismatched Type float and Upper Limit true"},
        {R"({"SimpleTypes": [{"Name": "S", "BaseType": "float"}, {"Name": "S", "BaseType": "integer"}]})",
         "Redefined SimpleTypes 'S'"},
        {R"({"ArrayTypes": {}})", "ArrayTypes is not an array"},
        {R"({"ArrayTypes": [{"ElementType": "float"}]})", "expected string for ArrayTypes.Name field"},
        {R"({"ArrayTypes": [{"Name": "A"}]})", "expected string for ArrayTypes[A].ElementType field"},
        {R"({"ArrayTypes": [{"Name": "A", "ElementType": "float", "ElementCount": 4.5}]})",
         "expected integer or constant name for ArrayTypes[A].Size"},
        {R"({"ArrayTypes": [{"Name": "A", "ElementType": "float", "ElementCount": null}]})",
         "expected integer or constant name for ArrayTypes[A].Size"},
        {R"({"ArrayTypes": [{"Name": "A", "ElementType": "float", "ElementCount": "Nope"}]})",
         "expected integer or Constants name for ArrayTypes[A].Size, got Nope"},
        {R"({"ArrayTypes": [{"Name": "A", "ElementType": "float"}, {"Name": "A", "ElementType": "integer"}]})",
         "Redefined ArrayTypes A"},
        {R"({"PropertyCategories": {}})", "PropertyCategories should be an array"},
        // A failing section stops the later ones.
        {R"({"Constants": 1, "EnumerationTypes": []})", "Constants is not an object"},
    };
    // Each case gets its own registry and log capture, so no type from an earlier case can affect
    // a lookup such as the constant name "Nope". The expected text must appear exactly once.
    for (const Case& c : cases) {
        PropertyTypeRegistry registry;
        LogCapture log;
        EXPECT_FALSE(ParsePropertyTypes(ParseJson(c.json), registry)) << c.json;
        EXPECT_EQ(1, log.Count(c.logged)) << c.json << " should log: " << c.logged;
    }
}

TEST(PropertyManifestTest, RedefinitionsKeepTheLaterItem) {
    PropertyTypeRegistry registry;
    ASSERT_TRUE(LoadTypesManifest(registry));
    LogCapture log;
    // Redefining a constant makes the parse fail and logs, yet the new value 16 still replaces 8.
    EXPECT_FALSE(ParsePropertyTypes(ParseJson(R"({"Constants": {"MaxCount": 16}})"), registry));
    EXPECT_EQ(1, log.Count("Redefining Constants.MaxCount 'MaxCount'"));
    EXPECT_EQ("integer 16", Shown(registry.Constants().Find("MaxCount")->value()));

    // Enumerations are replaced without a word.
    EXPECT_TRUE(ParsePropertyTypes(ParseJson(R"({"EnumerationTypes": {"Level": {"Values": ["Off"]}}})"), registry));
    EXPECT_EQ("Off", registry.Enumerations().Find("Level")->enumerants(0).name());
}

TEST(PropertyManifestTest, MalformedCategoriesAreReportedButAccepted) {
    PropertyTypeRegistry registry;
    LogCapture log;
    // Faulty categories are logged, but the parse still succeeds. The first entry lacks a Path and
    // the second a string Label, while the bare 7 lacks both. That gives each message two
    // occurrences.
    EXPECT_TRUE(ParsePropertyTypes(
        ParseJson(R"({"PropertyCategories": [{"Label": "No path"}, {"Path": "p", "Label": 4}, 7]})"), registry));
    EXPECT_EQ(2, log.Count("PropertyCategories does not have a string Path field"));
    EXPECT_EQ(2, log.Count("PropertyCategories does not have a string Label field"));
    ASSERT_NE(nullptr, registry.Categories().Find("p"));
    // Missing fields become empty strings. "p" gets an empty label, and the entries without a Path
    // are registered under the empty path.
    EXPECT_EQ("", registry.Categories().Find("p")->label());
    EXPECT_NE(nullptr, registry.Categories().Find(""));
}

TEST(PropertyManifestTest, PropertiesAreCompletedFromTheirTypes) {
    PropertyTypeRegistry registry;
    ASSERT_TRUE(LoadTypesManifest(registry));
    const Json::Value group = ParseJson(R"({"Properties": {
        "Volume": { "Default": 3 },
        "Position": { "Type": "vec3" },
        "Scale": { "Type": "float", "Default": 2 },
        "Quality": { "Type": "Level" },
        "QualityText": { "Type": "Level", "Default": "" },
        "ModeSel": { "Type": "Mode" },
        "Rate": { "Type": "Percent" },
        "Key": { "Type": "keyOrButton" },
        "Points": { "Type": "PointList" },
        "Gain": { "Type": "float", "LowerLimit": 0, "UpperLimit": 10, "Category": "audio", "Label": "Gain!",
                  "Description": "How loud", "Priority": 3, "UserVisible": false,
                  "Metadata": { "unit": "dB", "step": 0.5 } },
        "max_frame_rate": { "Type": "integer", "Default": "30", "Category": "nowhere" }
    }})");
    Collected collected;
    LogCapture log(4);
    // Reads the "Properties" key of the group and calls the callback once per property. The first
    // argument is the prefix used in every log message.
    ASSERT_TRUE(ParseProperties("Group 'g'", group, "Properties", registry, collected.Callback()));
    std::map<std::string, qz::cfg::CommonProperty>& p = collected.properties;
    ASSERT_EQ(11u, p.size());

    struct Expected {
        std::string name;
        std::string type;
        std::string value;  // empty: no default
    };
    // Volume, with only Default 3, gets type integer, and vec3 gets three float zeros. Scale's
    // Default 2 is coerced to float, unlike Percent's integer 50 passed through to Rate. Quality
    // takes Level's Default "Medium", and ModeSel, since Mode has none, takes its first enumerant.
    // keyOrButton and the array type PointList give no default. Gain's inline limits create
    // GainSimpleType, and the string "30" becomes an integer.
    const Expected expected[] = {
        {"Volume", "integer", "integer 3"},
        {"Position", "vec3", "floatList [0, 0, 0]"},
        {"Scale", "float", "float 2"},
        {"Quality", "Level", "string \"Medium\""},
        {"QualityText", "Level", "string \"\""},
        {"ModeSel", "Mode", "string \"FastMode\""},
        {"Rate", "Percent", "integer 50"},
        {"Key", "keyOrButton", ""},
        {"Points", "PointList", ""},
        {"Gain", "GainSimpleType", "float 0"},
        {"max_frame_rate", "integer", "integer 30"},
    };
    for (const Expected& e : expected) {
        const qz::cfg::CommonProperty& property = p[e.name];
        EXPECT_EQ(e.type, property.type()) << e.name;
        EXPECT_EQ(!e.value.empty(), property.has_default_value()) << e.name;
        if (!e.value.empty()) {
            EXPECT_EQ(e.value, Shown(property.default_value())) << e.name;
        }
        // Label, description and visibility are filled in when absent: Volume gets its name as
        // label, an empty description, and visible true.
        EXPECT_TRUE(property.has_label() && property.has_description() && property.has_user_visible()) << e.name;
    }
    EXPECT_EQ("Volume", p["Volume"].label());
    EXPECT_EQ("", p["Volume"].description());
    EXPECT_TRUE(p["Volume"].user_visible());
    // Underscores become spaces with letter case kept, as in the LabelsFromNames cases.
    EXPECT_EQ("max frame rate", p["max_frame_rate"].label());

    const qz::cfg::CommonProperty& gain = p["Gain"];
    EXPECT_EQ("Gain!", gain.label());
    EXPECT_EQ("How loud", gain.description());
    EXPECT_EQ("audio", gain.category());
    EXPECT_EQ(3, gain.priority());
    EXPECT_FALSE(gain.user_visible());
    ASSERT_EQ(2, gain.metadata().members_size());
    // Metadata members are ordered by key, step before unit despite the JSON order, and 0.5 is
    // stored as a float.
    EXPECT_EQ("step", gain.metadata().members(0).key());
    EXPECT_EQ("float 0.5", Shown(gain.metadata().members(0).value()));
    const qz::cfg::SimpleType* synthetic = registry.SimpleTypes().Find("GainSimpleType");
    ASSERT_NE(nullptr, synthetic);
    EXPECT_EQ("float", synthetic->base_type());
    EXPECT_EQ("float 10", Shown(synthetic->upper_limit()));
    EXPECT_EQ(1, log.Count("Created synthetic SimpleType 'GainSimpleType' for 'Gain'"));
    EXPECT_EQ(1, log.Count("Group 'g' 'max_frame_rate' has undefined category 'nowhere'"));
    // The synthetic-type notice and the undefined-category notice above are both logged, but
    // neither at level 1. An undefined category alone does not fail the property.
    EXPECT_EQ(0, log.CountAtLevel(1));

    // The same property name with range keys in another group overlaps the synthetic type.
    LogCapture overlap;
    // A second Gain with range keys would need the name GainSimpleType, which the first group
    // already created, so this parse fails.
    EXPECT_FALSE(ParseProperties("Group 'h'", ParseJson(R"({"Properties": {"Gain": {"Type": "float",
                                 "LowerLimit": 1, "UpperLimit": 2}}})"),
                                 "Properties", registry, collected.Callback()));
    EXPECT_EQ(1, overlap.Count("Group 'h' 'Gain' unexpectedly overlaps another simple type (GainSimpleType); make an "
                               "explicit type or fix this bug"));
}

TEST(PropertyManifestTest, MalformedProperties) {
    PropertyTypeRegistry registry;
    ASSERT_TRUE(LoadTypesManifest(registry));
    struct Case {
        std::string json;
        std::string logged;
    };
    // Enumeration defaults must match an enumerant exactly, so "low" is refused here though
    // LevelType's limits accept it. A non-object property and an empty one get the same message.
    // Both the unknown type and None, an enumeration with no values, leave no way to derive a
    // default. A null Default and a null inside Metadata give the same null message.
    const Case cases[] = {
        {R"({"Properties": []})", "Group 'g': Properties is expected to be an object"},
        {R"({"Properties": {"X": {}}})", "Group 'g' 'X' should have a Type or Default"},
        {R"({"Properties": {"X": 5}})", "Group 'g' 'X' should have a Type or Default"},
        {R"({"Properties": {"X": {"Type": "Unknown"}}})",
         "Group 'g' 'X' should have a Default (I can't guess for type Unknown)"},
        {R"({"Properties": {"X": {"Type": "None"}}})", "Group 'g' 'X' should have a Default (I can't guess for type None)"},
        {R"({"Properties": {"X": {"Type": "Level", "Default": 1}}})",
         "Group 'g' 'X' should have a string value for enumeration Level"},
        {R"({"Properties": {"X": {"Type": "Level", "Default": "Ultra"}}})",
         "Group 'g' 'X' has unknown value 'Ultra' for enumeration Level"},
        {R"({"Properties": {"X": {"Type": "Level", "Default": "low"}}})",
         "Group 'g' 'X' has unknown value 'low' for enumeration Level"},
        {R"({"Properties": {"X": {"Type": "integer", "Default": "abc"}}})",
         "Group 'g' 'X' has mismatched Type integer and Default abc"},
        {R"({"Properties": {"X": {"Type": "Percent", "Default": true}}})",
         "Group 'g' 'X' has mismatched Type Percent and Default true"},
        {R"({"Properties": {"X": {"Default": null}}})", "Group 'g' 'X' cannot contain null value"},
        {R"({"Properties": {"X": {"Default": 1, "Metadata": [1]}}})", "Metadata is not an object"},
        {R"({"Properties": {"X": {"Default": 1, "Metadata": {"m": null}}}})", "Group 'g' 'X' cannot contain null value"},
        {R"({"Properties": {"X": {"Default": 1, "UserVisible": "no"}}})", "Group 'g' 'X' UserVisible should be a boolean"},
        {R"({"Properties": {"X": {"Default": 1, "Label": [1]}}})", "Group 'g' 'X' Label should be a text"},
        {R"({"Properties": {"X": {"Default": 1, "Priority": "high"}}})", "Group 'g' 'X' Priority should be a whole number"},
        {R"({"Properties": {"Y": {"Type": "integer", "LowerLimit": "a", "UpperLimit": 3}}})",
         "Group 'g' 'Y' has mismatched Type integer and Lower Limit a"},
        {R"({"Properties": {"Z": {"Type": "integer", "OutOfRangeHandling": "clamp"}}})",
         "Group 'g' 'Z' cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided"},
    };
    // Every case uses a fresh log capture and collector. A failing property never reaches the
    // callback, so nothing is collected.
    for (const Case& c : cases) {
        LogCapture log;
        Collected collected;
        EXPECT_FALSE(ParseProperties("Group 'g'", ParseJson(c.json), "Properties", registry, collected.Callback()))
            << c.json;
        EXPECT_EQ(1, log.Count(c.logged)) << c.json << " should log: " << c.logged;
        EXPECT_TRUE(collected.properties.empty()) << c.json;
    }

    LogCapture log(4);
    Collected collected;
    // A group without the Properties key passes and only logs a notice.
    EXPECT_TRUE(ParseProperties("Group 'g'", ParseJson("{}"), "Properties", registry, collected.Callback()));
    EXPECT_EQ(1, log.Count("Group 'g': no Properties found"));
    // A callback returning false makes ParseProperties return false.
    PropertyCallback refuse = [](const Json::Value&, const qz::cfg::CommonProperty&) { return false; };
    EXPECT_FALSE(ParseProperties("Group 'g'", ParseJson(R"({"Properties": {"X": {"Default": 1}}})"), "Properties",
                                 registry, refuse))
        << "the callback's refusal ends the parse";
}

TEST(PropertyManifestTest, LabelsFromNames) {
    // The cases fix these outputs. A capital after a lowercase letter or digit starts a new
    // lowercased word, as in MaxFrameRate, ScaleX and Rate2Value. LEDColor and sampleRate keep
    // their spelling. '_' and '-' become spaces with letter case unchanged, including a leading
    // underscore.
    const std::pair<const char*, const char*> cases[] = {
        {"MaxFrameRate", "Max frame rate"},
        {"Max_Rate", "Max Rate"},
        {"max_rate", "max rate"},
        {"ScaleX", "Scale x"},
        {"LEDColor", "LEDColor"},
        {"sampleRate", "sampleRate"},
        {"", ""},
        {"_Foo", " Foo"},
        {"a-b", "a b"},
        {"Rate2Value", "Rate2 value"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, MakeLabelFromName(c.first)) << c.first;
    }
}

TEST(PropertyManifestTest, RelativePathRoots) {
    testsupport::TempDir sdk;
    // The last argument 1 overwrites any earlier value. A trailing slash on the root does not
    // produce a doubled separator in the result.
    setenv("QZSDK", sdk.Path().c_str(), 1);
    EXPECT_EQ(sdk.Path() + "/lib/x.bin", ResolveRelativePathPropertyValue("QZSDK", "lib/x.bin"));
    setenv("QZSDK", (sdk.Path() + "/").c_str(), 1);
    EXPECT_EQ(sdk.Path() + "/lib/x.bin", ResolveRelativePathPropertyValue("QZSDK", "lib/x.bin"));
    // With the variable unset, the relative value comes back unchanged.
    unsetenv("QZSDK");
    EXPECT_EQ("lib/x.bin", ResolveRelativePathPropertyValue("QZSDK", "lib/x.bin"));

    // QZ_TSY_DATA and USER_HOME resolve against the data and home directories and are made
    // absolute. An absolute value and the NONE root return the value unchanged.
    EXPECT_EQ(GetAbsolutePath(GetDataDirectory() + "maps/a.json"),
              ResolveRelativePathPropertyValue("QZ_TSY_DATA", "maps/a.json"));
    EXPECT_EQ(GetAbsolutePath(GetHomeDirectory() + "a.txt"), ResolveRelativePathPropertyValue("USER_HOME", "a.txt"));
    EXPECT_EQ("/abs/a.txt", ResolveRelativePathPropertyValue("USER_HOME", "/abs/a.txt"));
    EXPECT_EQ("rel/a.txt", ResolveRelativePathPropertyValue("NONE", "rel/a.txt"));
    LogCapture log;
    // Root names are case-sensitive: "user_home" is unhandled, so the value returns unchanged and
    // one line is logged.
    EXPECT_EQ("rel/a.txt", ResolveRelativePathPropertyValue("user_home", "rel/a.txt"));
    EXPECT_EQ(1, log.Count("Unhandled RelativePathRoot 'user_home'"));
}
