// Settings from JSON objects, their display text, and settings checked against declared
// properties.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ConfigurationSettings.h"
#include "JsonUtils.h"
#include "VariantConversions.h"
#include "VirtualDeviceTestLog.h"

namespace {

// A parse failure is reported as a non-fatal test failure with the parser's error text, and the
// root is returned anyway.
Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    std::ostringstream errors;
    EXPECT_TRUE(GetJsonRootOfString(text, root, errors)) << text << ": " << errors.str();
    return root;
}

// Names come back in the map's iteration order. The first test expects that order to be sorted by
// name, not by JSON order.
std::vector<std::string> Names(const ConfigurationSettingsMap& settings) {
    std::vector<std::string> names;
    for (const auto& entry : settings) {
        names.push_back(entry.first);
    }
    return names;
}

}  // namespace

TEST(ConfigurationSettingsTest, ObjectsBecomeSettingsSortedByName) {
    ConfigurationSettingsMap settings;
    // JSON keys given as b, a, c, d come out as a, b, c, d. The array, string, empty object and
    // number each become a setting of the matching variant kind.
    ASSERT_TRUE(ConvertJsonObjectToConfigurationSettings(
        "MixerSettings", ParseJson(R"({"b": "fast", "a": [1, 2], "c": {}, "d": 0.5})"), settings));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), Names(settings));
    // In the text form, arrays are shown in brackets with comma-space separators, and strings are
    // shown without quotes.
    EXPECT_EQ("[1, 2]", ConfigurationSettingToString(settings["a"]));
    EXPECT_EQ("fast", ConfigurationSettingToString(settings["b"])) << "strings are not quoted";
    EXPECT_EQ(qz::cfg::Variant::kNamedMap, settings["c"].value().value_case());
    EXPECT_EQ(0, settings["c"].value().named_map().members_size());
    EXPECT_FALSE(settings["a"].has_name()) << "the map key names the setting";
    // A default-constructed setting has no value and prints as the "(not set)" marker.
    EXPECT_EQ("(not set)", ConfigurationSettingToString(qz::cfg::ConfigurationSetting()));

    ConfigurationSettingsMap empty;
    EXPECT_TRUE(ConvertJsonObjectToConfigurationSettings("Settings", ParseJson("{}"), empty));
    EXPECT_TRUE(empty.empty());

    // A later object replaces settings of the same name.
    ASSERT_TRUE(ConvertJsonObjectToConfigurationSettings("Settings", ParseJson(R"({"b": 3})"), settings));
    // "b" held "fast" before this second conversion into the same map.
    EXPECT_EQ("3", ConfigurationSettingToString(settings["b"]));
}

TEST(ConfigurationSettingsTest, RefusedObjects) {
    // Every non-object root is refused, and each logs exactly one line naming the section label
    // passed in.
    for (const char* json : {"[1]", "3", "\"text\"", "null"}) {
        LogCapture log;
        ConfigurationSettingsMap settings;
        EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("MixerSettings", ParseJson(json), settings)) << json;
        EXPECT_EQ(1, log.Count("setting contains unexpected MixerSettings type (expected object)")) << json;
    }
    LogCapture log;
    ConfigurationSettingsMap settings;
    // Conversion stops at the first null. "a" is already stored, "b" fails, and "c" is never
    // added.
    EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("Settings", ParseJson(R"({"a": 1, "b": null, "c": 2})"),
                                                          settings));
    EXPECT_EQ(1, log.Count("Configuaration setting 'b' cannot contain null value"));
    EXPECT_EQ(std::vector<std::string>{"a"}, Names(settings)) << "what came before the failure stays";
}

TEST(ConfigurationSettingsTest, DeclaredSettingsKeepTheirKind) {
    ConfigurationSettingsRegistry registry;
    // Register receives a raw pointer from new, and the test never deletes it, leaving it to the
    // registry.
    auto* declared = new qz::cfg::ConfigurationProperty();
    declared->mutable_common_property()->set_name("rate");
    declared->mutable_common_property()->set_type("float");
    registry.Properties().Register("rate", declared);

    // The settings key is looked up inside the given root. A root without it passes and changes
    // nothing.
    EXPECT_TRUE(ParseConfigurationSettings(ParseJson("{}"), "Settings", registry)) << "a missing key is no error";
    ASSERT_TRUE(ParseConfigurationSettings(ParseJson(R"({"Settings": {"rate": 30, "mode": "fast"}})"), "Settings",
                                           registry));
    const qz::cfg::ConfigurationSetting* rate = registry.Settings().Find("rate");
    ASSERT_NE(nullptr, rate);
    EXPECT_EQ("rate", rate->name());
    // The JSON value was the whole number 30, but the stored value is a float because the declared
    // property type is float.
    EXPECT_EQ(qz::cfg::Variant::kFloat, rate->value().value_case()) << "coerced to the declared type";
    // The undeclared "mode" gets registered as a property of type string, hidden from users, with
    // its first value "fast" as default.
    const qz::cfg::ConfigurationProperty* mode = registry.Properties().Find("mode");
    ASSERT_NE(nullptr, mode) << "an undeclared setting declares itself";
    EXPECT_EQ("string", mode->common_property().type());
    EXPECT_FALSE(mode->common_property().user_visible());
    EXPECT_EQ("fast", mode->common_property().default_value().string());

    LogCapture log;
    // Once declared as string, "mode" rejects the number 5. A mismatch in either direction fails,
    // and the log names both the declared type and the offending value.
    EXPECT_FALSE(ParseConfigurationSettings(ParseJson(R"({"Settings": {"mode": 5}})"), "Settings", registry));
    EXPECT_EQ(1, log.Count("Configuration setting 'mode' has defined Type string but value 5"));
    EXPECT_FALSE(ParseConfigurationSettings(ParseJson(R"({"Settings": {"rate": "quick"}})"), "Settings", registry));
    EXPECT_EQ(1, log.Count("Configuration setting 'rate' has defined Type float but value quick"));
    EXPECT_FALSE(ParseConfigurationSettings(ParseJson(R"({"Settings": [1]})"), "Settings", registry));
    EXPECT_EQ(1, log.Count("Settings is expected to be an object"));
    EXPECT_FALSE(ParseConfigurationSettings(ParseJson(R"({"Settings": {"x": null}})"), "Settings", registry));
    EXPECT_EQ(1, log.Count("Configuration setting 'x' cannot contain null value"));

    // The earlier value "fast" is replaced by "slow" in the same registry.
    ASSERT_TRUE(ParseConfigurationSettings(ParseJson(R"({"Settings": {"mode": "slow"}})"), "Settings", registry));
    EXPECT_EQ("slow", registry.Settings().Find("mode")->value().string()) << "a later setting replaces the earlier";
}
