// Variants from JSON and back, coercion to declared types, type names and display text.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "JsonUtils.h"
#include "VariantConversions.h"
#include "VirtualDeviceTestLog.h"

namespace {

// Parse failures are flagged as test failures with the parser's error text, but the root is still
// returned, so the calling case keeps running.
Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    std::ostringstream errors;
    EXPECT_TRUE(GetJsonRootOfString(text, root, errors)) << text << ": " << errors.str();
    return root;
}

// The display text with strings quoted, which also shows the kind of a scalar.
std::string Shown(const qz::cfg::Variant& variant) {
    // The kind comes from the variant's value case. For example, a float 2.5 shows as "float 2.5",
    // and a string x shows as "string \"x\"".
    return GetVariantTypeName(variant.value_case()) + " " + VariantToString(variant, true);
}

// Builds a variant that already holds a string. Conversions are tested on top of such a value.
qz::cfg::Variant Text(const std::string& text) {
    qz::cfg::Variant variant;
    variant.set_string(text);
    return variant;
}

// "test" is the place name any refusal would log. On failure the variant is returned as the
// conversion left it.
qz::cfg::Variant FromJson(const std::string& json) {
    qz::cfg::Variant variant;
    EXPECT_TRUE(ConvertJsonToVariant("test", ParseJson(json), variant)) << json;
    return variant;
}

}  // namespace

TEST(VariantFromJsonTest, Conversions) {
    struct Case {
        std::string json;
        std::string shown;
    };
    // Whole JSON numbers stay integers across the full signed 64-bit range. A list with any
    // fractional element becomes a floatList whatever the element order. An empty array becomes a
    // stringList. Object keys display in alphabetical order, not input order.
    const Case cases[] = {
        {"3", "integer 3"},
        {"-9223372036854775808", "integer -9223372036854775808"},
        {"9223372036854775807", "integer 9223372036854775807"},
        {"2.5", "float 2.5"},
        {"0.1", "float 0.1"},
        {"\"text\"", "string \"text\""},
        {"true", "boolean true"},
        {"[1, 2.5]", "floatList [1, 2.5]"},
        {"[2.5, 1]", "floatList [2.5, 1]"},
        {"[1, 2, 3]", "integerList [1, 2, 3]"},
        {"[\"a\", \"b\"]", "stringList [a, b]"},
        {"[true, false]", "booleanList [true, false]"},
        {"[]", "stringList []"},
        {"[{}, {}]", "namedMapList [{}, {}]"},
        {"{}", "namedMap {}"},
        {"{\"b\": 1, \"a\": \"x\"}", "namedMap {\"a\": \"x\", \"b\": 1}"},
        {"{\"m\": {\"n\": [1]}}", "namedMap {\"m\": {\"n\": [1]}}"},
    };
    for (const Case& c : cases) {
        // Prefilling with a string makes each conversion replace an existing value, not only fill
        // an empty one. A leftover string would show up in Shown.
        qz::cfg::Variant variant = Text("replaced");
        ASSERT_TRUE(ConvertJsonToVariant("test", ParseJson(c.json), variant)) << c.json;
        EXPECT_EQ(c.shown, Shown(variant)) << c.json;
    }
}

TEST(VariantFromJsonTest, RefusalsNameTheirPlace) {
    struct Case {
        std::string json;
        std::string logged;
    };
    // The logged place extends the given name with a zero-based array index or an object key, so
    // "[1, [2, null]]" names Constants.Bad.1.1. Lists of lists are refused as non-scalar, yet
    // [[1], [2.5]] reports mixed element kinds. Numbers above the signed 64-bit maximum are
    // refused rather than wrapped.
    const Case cases[] = {
        {"null", "Constants.Bad cannot contain null value"},
        {"[1, [2, null]]", "Constants.Bad.1.1 cannot contain null value"},
        {"{\"x\": {\"y\": null}}", "Constants.Bad.x.y cannot contain null value"},
        {"[1, \"a\"]", "Array in Constants.Bad must have homogenous elements"},
        {"[true, 1]", "Array in Constants.Bad must have homogenous elements"},
        {"[[1], [2]]", "Array in Constants.Bad must consist of scalar elements (not lists)"},
        {"[[1], [2.5]]", "Array in Constants.Bad must have homogenous elements"},
        {"[[{}], [{}]]", "Unexpected value in Constants.Bad"},
        {"{\"n\": [1, \"x\"]}", "Array in Constants.Bad.n must have homogenous elements"},
        // Above the signed 64-bit range there is no integer for it; never a negative number.
        {"18446744073709551615", "Constants.Bad holds 18446744073709551615, which is out of range for an integer"},
        {"9223372036854775808", "Constants.Bad holds 9223372036854775808, which is out of range for an integer"},
        {"[1, 9223372036854775808]", "Constants.Bad.1 holds 9223372036854775808, which is out of range"},
        {"1e300", "out of range for a float"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case means the count covers this case's conversion only. Expecting
        // exactly one match also fails a refusal that is logged twice.
        LogCapture log;
        qz::cfg::Variant variant;
        EXPECT_FALSE(ConvertJsonToVariant("Constants.Bad", ParseJson(c.json), variant)) << c.json;
        EXPECT_EQ(1, log.Count(c.logged)) << c.json << " should log: " << c.logged;
    }
}

TEST(VariantToJsonTest, RoundTripsAndRefusesUnset) {
    // Each JSON text must come back equal, as parsed JSON, after going to a variant and back. The
    // texts cover scalars, every list kind, nested maps and a list of maps.
    for (const char* json : {"3", "2.5", "\"x\"", "false", "[1, 2]", "[0.5, 1.5]", "[\"a\"]", "[true]",
                             "{\"a\": [1], \"b\": {\"c\": \"d\"}}", "[{\"a\": 1}, {}]"}) {
        qz::cfg::Variant variant = FromJson(json);
        Json::Value back;
        ASSERT_TRUE(ConvertVariantToJson(variant, back)) << json;
        EXPECT_EQ(ParseJson(json), back) << json;
    }
    // Built by hand because map members are a repeated list of entries, which can hold the same
    // key twice.
    qz::cfg::Variant repeated;
    qz::cfg::NamedMap* map = repeated.mutable_named_map();
    for (int value : {1, 2}) {
        qz::cfg::NamedMapFieldEntry* entry = map->add_members();
        entry->set_key("k");
        entry->mutable_value()->set_integer(value);
    }
    Json::Value object;
    ASSERT_TRUE(ConvertVariantToJson(repeated, object));
    // The members hold 1 then 2 under "k", so the object keeps 2.
    EXPECT_EQ(ParseJson("{\"k\": 2}"), object) << "a later entry with a repeated key wins";

    LogCapture log;
    Json::Value out;
    // A default-constructed variant has value case 0 (nothing set). It is refused, and the log
    // names that case.
    EXPECT_FALSE(ConvertVariantToJson(qz::cfg::Variant(), out));
    EXPECT_EQ(1, log.Count("Unexpected variant type 0 not processed"));
    // A member with a key but no value makes the whole map conversion fail.
    qz::cfg::Variant nested;
    nested.mutable_named_map()->add_members()->set_key("empty");
    EXPECT_FALSE(ConvertVariantToJson(nested, out));
}

TEST(CoerceVariantTest, ConversionsAndRefusals) {
    // Level is an enumeration with the enumerants Low and High. Percent is a simple type whose
    // base is float, so coercing to it behaves like coercing to float.
    PropertyTypeRegistry registry;
    auto* level = new qz::cfg::Enumeration();
    level->set_name("Level");
    level->add_enumerants()->set_name("Low");
    level->add_enumerants()->set_name("High");
    registry.Enumerations().Register("Level", level);
    auto* percent = new qz::cfg::SimpleType();
    percent->set_name("Percent");
    percent->set_base_type("float");
    registry.SimpleTypes().Register("Percent", percent);

    struct Case {
        std::string from;  // JSON of the value
        std::string type;
        bool ok;
        std::string shown;   // the value afterwards
        std::string logged;  // empty: nothing logged
    };
    // "shown" is the value afterwards even on refusal. Text parsed up to a bad tail ("2x") is
    // refused but left converted as 2. Text with no usable number, or out of range, stays a
    // string. Booleans accept lowercase words only. Enumerants match regardless of case and are
    // rewritten as declared ("LOW" becomes Low). Text holding JSON becomes a list or map only when
    // nothing trails it. An integer widens to float, but a float never narrows to an integer.
    // Mismatches of non-string kinds return false without logging. An empty list coerced to vec4
    // becomes four zeros.
    const Case cases[] = {
        {"\"2\"", "integer", true, "integer 2", ""},
        {"\" -7\"", "integer", true, "integer -7", ""},
        {"\"2x\"", "integer", false, "integer 2", "Unexpected value for integer: 2x"},
        {"\"x\"", "integer", false, "string \"x\"", "Unexpected value for integer: x"},
        {"\"\"", "integer", false, "string \"\"", "Unexpected value for integer: "},
        {"\"99999999999999999999\"", "integer", false, "string \"99999999999999999999\"",
         "Unexpected value for integer: 99999999999999999999"},
        {"\"2.5\"", "float", true, "float 2.5", ""},
        {"\"2.5 m\"", "float", false, "float 2.5", "Unexpected value for float: 2.5 m"},
        {"\"1e99\"", "float", false, "string \"1e99\"", "Unexpected value for float: 1e99"},
        {"\"50\"", "Percent", true, "float 50", ""},
        {"\"yes\"", "boolean", true, "boolean true", ""},
        {"\"t\"", "boolean", true, "boolean true", ""},
        {"\"0\"", "boolean", true, "boolean false", ""},
        {"\"Yes\"", "boolean", false, "string \"Yes\"", "Unexpected value for boolean: Yes"},
        {"\"LOW\"", "Level", true, "string \"Low\"", ""},
        {"\"medium\"", "Level", false, "string \"medium\"", "Unrecognized enumerant 'medium' for 'Level'"},
        {"\"anything\"", "any", true, "string \"anything\"", ""},
        {"\"[1, 2, 3]\"", "vec3", true, "integerList [1, 2, 3]", ""},
        {"\"{\\\"a\\\": 1}\"", "namedMap", true, "namedMap {\"a\": 1}", ""},
        {"\"[1, 2] tail\"", "vec3", false, "string \"[1, 2] tail\"", "Failed to convert from string"},
        {"\"not json\"", "vec3", false, "string \"not json\"", "Failed to convert from string"},
        {"\"text\"", "string", true, "string \"text\"", ""},
        {"3", "float", true, "float 3", ""},
        {"3", "Percent", true, "float 3", ""},
        {"3", "string", false, "integer 3", ""},
        {"3", "integer", true, "integer 3", ""},
        {"2.5", "integer", false, "float 2.5", ""},
        {"true", "float", false, "boolean true", ""},
        {"[1, 2]", "vec3", true, "floatList [1, 2]", ""},
        {"[1, 2]", "integerList", true, "integerList [1, 2]", ""},
        {"[1, 2]", "stringList", false, "integerList [1, 2]", ""},
        {"[]", "vec4", true, "floatList [0, 0, 0, 0]", ""},
        {"[]", "integerList", true, "integerList []", ""},
        {"[]", "keyOrButton", true, "stringList []", ""},
        {"{}", "namedMap", true, "namedMap {}", ""},
        {"{}", "vec3", false, "namedMap {}", ""},
        {"[{}]", "namedMapList", true, "namedMapList [{}]", ""},
        {"5", "Level", true, "integer 5", ""},
        {"5", "Unregistered", true, "integer 5", ""},
    };
    for (const Case& c : cases) {
        LogCapture log;
        qz::cfg::Variant variant = FromJson(c.from);
        EXPECT_EQ(c.ok, CoerceVariantToType(variant, c.type, registry)) << c.from << " to " << c.type;
        EXPECT_EQ(c.shown, Shown(variant)) << c.from << " to " << c.type;
        // When no message is expected, nothing may be logged at level 1 at all.
        if (c.logged.empty()) {
            EXPECT_EQ(0, log.CountAtLevel(1)) << c.from << " to " << c.type;
        } else {
            EXPECT_EQ(1, log.Count(c.logged)) << c.from << " to " << c.type << " should log " << c.logged;
        }
    }

    qz::cfg::Variant fromText;
    // Text is coerced as in the table: "n" is a boolean false, and "one" is refused and left as a
    // string.
    EXPECT_TRUE(SetVariantFromText("boolean", "n", registry, fromText));
    EXPECT_EQ("boolean false", Shown(fromText));
    EXPECT_FALSE(SetVariantFromText("integer", "one", registry, fromText));
    EXPECT_EQ("string \"one\"", Shown(fromText));
}

TEST(VariantTextTest, TypeNamesAndDisplayText) {
    // Indices 1 to 10 follow the value-case numbers. Index 0 (unset) and the one past the last
    // kind map to empty names.
    const char* const names[] = {"",           "string",      "integer",   "float",    "boolean",     "stringList",
                                 "integerList", "floatList",  "booleanList", "namedMap", "namedMapList", ""};
    for (int i = 0; i <= 11; ++i) {
        EXPECT_EQ(names[i], GetVariantTypeName(i)) << i;
    }
    // A negative value case also yields an empty name rather than failing.
    EXPECT_EQ("", GetVariantTypeName(-1));

    struct Case {
        std::string json;
        bool quote;
        std::string text;
    };
    // Quoting affects only a top-level string. List elements stay unquoted even with quoting on,
    // while map values stay quoted even with it off. Floats show six significant digits, so
    // 1234567.0 becomes 1.23457e+06.
    const Case cases[] = {
        {"{\"k\": \"x\"}", false, "{\"k\": \"x\"}"},
        {"[\"a\", \"b\"]", true, "[a, b]"},
        {"\"a\"", false, "a"},
        {"\"a\"", true, "\"a\""},
        {"0.1", false, "0.1"},
        {"1234567.0", false, "1.23457e+06"},
        {"-3", false, "-3"},
        {"[true, false]", false, "[true, false]"},
        {"[{\"a\": [1, 2]}, {}]", false, "[{\"a\": [1, 2]}, {}]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, VariantToString(FromJson(c.json), c.quote)) << c.json;
    }
    // An unset variant has its own display text rather than an empty string.
    EXPECT_EQ("(not set)", VariantToString(qz::cfg::Variant(), true));
}

TEST(VariantTextTest, GetVariantFloat) {
    EXPECT_EQ(2.5f, GetVariantFloat("gain", FromJson("2.5"), 9));
    // An integer variant is accepted and converted, so 3 yields 3.0f.
    EXPECT_EQ(3.0f, GetVariantFloat("gain", FromJson("3"), 9));
    LogCapture log;
    // A string gives back the fallback 9. The log reports type 1, the value case of string in the
    // names table above.
    EXPECT_EQ(9.0f, GetVariantFloat("gain", FromJson("\"loud\""), 9));
    EXPECT_EQ(1, log.Count("Expected float or integer for 'gain', got type 1"));
}
