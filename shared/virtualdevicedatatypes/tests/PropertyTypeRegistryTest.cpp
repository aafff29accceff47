// The property type registry: built-in names and defaults, lookups through simple types and
// enumerations, and the message of all registered types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PropertyTypeRegistry.h"
#include "VariantConversions.h"

namespace {

// Returns a heap-allocated simple type that names its base type. Each caller hands the pointer
// straight to a Register call, and this helper never deletes it.
qz::cfg::SimpleType* NewSimpleType(const std::string& name, const std::string& base) {
    auto* type = new qz::cfg::SimpleType();
    type->set_name(name);
    type->set_base_type(base);
    return type;
}

// Enumerants are added in the vector's order, so the first one listed is the first one stored. An
// empty defaultValue leaves the default field unset rather than setting it to an empty string, so
// tests can see which default the registry picks when the enumeration declares none.
qz::cfg::Enumeration* NewEnumeration(const std::string& name, std::vector<std::string> enumerants,
                                     const std::string& defaultValue = "") {
    auto* enumeration = new qz::cfg::Enumeration();
    enumeration->set_name(name);
    for (const std::string& enumerant : enumerants) {
        enumeration->add_enumerants()->set_name(enumerant);
    }
    if (!defaultValue.empty()) {
        enumeration->set_default_value(defaultValue);
    }
    return enumeration;
}

// Builds a property with the fixed name "p" and no default of its own. GetDefaultValue therefore
// has to fall back to whatever the named type supplies.
qz::cfg::CommonProperty Property(const std::string& type) {
    qz::cfg::CommonProperty property;
    property.set_name("p");
    property.set_type(type);
    return property;
}

}  // namespace

TEST(PropertyTypeRegistryTest, BuiltInDefaults) {
    // Whether a default exists is judged by kind alone. The string row has an empty shown text yet
    // a non-empty kind, because its default is an empty string that prints as nothing.
    struct Case {
        std::string type;
        std::string shown;  // display text of the default; empty: no default
        std::string kind;
    };
    const Case cases[] = {
        {"integer", "0", "integer"},
        {"float", "0", "float"},
        {"string", "", "string"},
        {"boolean", "false", "boolean"},
        {"integerList", "[]", "integerList"},
        {"floatList", "[]", "floatList"},
        {"stringList", "[]", "stringList"},
        {"booleanList", "[]", "booleanList"},
        {"namedMap", "{}", "namedMap"},
        {"namedMapList", "[]", "namedMapList"},
        {"point2", "[0, 0]", "floatList"},
        {"point3", "[0, 0, 0]", "floatList"},
        {"vec3", "[0, 0, 0]", "floatList"},
        {"vec4", "[0, 0, 0, 0]", "floatList"},
        {"quat", "[1, 0, 0, 0]", "floatList"},
        {"rgb", "[0, 0, 0]", "floatList"},
        {"rgba", "[0, 0, 0, 1]", "floatList"},
        {"keyOrButton", "", ""},
        {"analogInput", "", ""},
        {"any", "", ""},
        {"Integer", "", ""},
        {"", "", ""},
    };
    // The registry is used only for IsKnownType. GetBuiltInTypeDefault is a free function and is
    // called without it.
    PropertyTypeRegistry registry;
    for (const Case& c : cases) {
        qz::cfg::Variant value;
        // The output is seeded with a string so that a failed lookup can be shown to leave the
        // output as it was, rather than clearing it.
        value.set_string("untouched");
        bool has = GetBuiltInTypeDefault(c.type, value);
        EXPECT_EQ(!c.kind.empty(), has) << c.type;
        if (has) {
            // The geometric names all come back as floatLists of fixed length. For example, quat
            // gives [1, 0, 0, 0] and rgba gives [0, 0, 0, 1], while rgb gives three zeros.
            EXPECT_EQ(c.kind, GetVariantTypeName(value.value_case())) << c.type;
            EXPECT_EQ(c.shown, VariantToString(value, false)) << c.type;
        } else {
            EXPECT_EQ("untouched", value.string()) << c.type;
        }
        // Names with no default, such as keyOrButton, analogInput and any, still count as known.
        // Only "Integer" and the empty name do not, so matching depends on case.
        bool builtIn = c.type != "Integer" && !c.type.empty();
        EXPECT_EQ(builtIn, registry.IsKnownType(c.type)) << c.type;
    }
}

TEST(PropertyTypeRegistryTest, KnownTypesAndBaseTypes) {
    PropertyTypeRegistry registry;
    auto* constant = new qz::cfg::Constant();
    constant->set_name("MaxCount");
    constant->mutable_value()->set_integer(4);
    // A constant is registered here so that the checks below can show its name does not count as a
    // type.
    registry.Constants().Register("MaxCount", constant);
    registry.SimpleTypes().Register("Percent", NewSimpleType("Percent", "float"));
    // Ratio's base is another simple type rather than a built-in, which sets up the one-level
    // check on ResolveBaseType.
    registry.SimpleTypes().Register("Ratio", NewSimpleType("Ratio", "Percent"));
    registry.Enumerations().Register("Level", NewEnumeration("Level", {"Low", "High"}));
    auto* array = new qz::cfg::ArrayType();
    array->set_name("Points");
    registry.ArrayTypes().Register("Points", array);

    for (const char* name : {"any", "booleanList", "Percent", "Level", "Points"}) {
        EXPECT_TRUE(registry.IsKnownType(name)) << name;
    }
    // "percent" fails even though "Percent" is registered, so names are compared with case.
    // "MaxCount" fails because a constant is not a type.
    for (const char* name : {"Integer", "MaxCount", "percent"}) {
        EXPECT_FALSE(registry.IsKnownType(name)) << name;
    }
    // ResolveBaseType takes a single step: Ratio gives Percent, not float. An enumeration, or a
    // name registered nowhere, resolves to itself.
    EXPECT_EQ("float", registry.ResolveBaseType("Percent"));
    EXPECT_EQ("Percent", registry.ResolveBaseType("Ratio")) << "one level only";
    EXPECT_EQ("Level", registry.ResolveBaseType("Level"));
    EXPECT_EQ("nothing", registry.ResolveBaseType("nothing"));
}

TEST(PropertyTypeRegistryTest, DefaultValues) {
    PropertyTypeRegistry registry;
    registry.SimpleTypes().Register("Percent", NewSimpleType("Percent", "float"));
    qz::cfg::SimpleType* withDefault = NewSimpleType("Half", "float");
    withDefault->mutable_default_value()->set_float_(0.5f);
    registry.SimpleTypes().Register("Half", withDefault);
    // LevelType is registered before Level exists. Its lookup still reaches "Low" because the
    // lookup runs only after both are registered.
    registry.SimpleTypes().Register("LevelType", NewSimpleType("LevelType", "Level"));
    registry.Enumerations().Register("Level", NewEnumeration("Level", {"Low", "High"}));
    registry.Enumerations().Register("Mode", NewEnumeration("Mode", {"A", "B"}, "B"));
    // An enumeration with no enumerants and no declared default, so it has nothing to offer as a
    // default.
    registry.Enumerations().Register("Empty", NewEnumeration("Empty", {}));

    struct Case {
        std::string type;
        std::string shown;  // empty: no default
    };
    // Traces: Percent has no default of its own, so it resolves to float and gives 0. Half's own
    // 0.5 is used. Level sets no default, so its first enumerant "Low" is used. Mode gives its
    // declared "B". LevelType passes through Level to reach "Low". An unknown type gives nothing.
    const Case cases[] = {
        {"Percent", "0"},  {"Half", "0.5"},  {"Level", "\"Low\""}, {"LevelType", "\"Low\""},
        {"Mode", "\"B\""}, {"Empty", ""},    {"keyOrButton", ""},  {"vec3", "[0, 0, 0]"},
        {"Unknown", ""},
    };
    for (const Case& c : cases) {
        qz::cfg::Variant out;
        bool has = registry.GetDefaultValue(Property(c.type), out);
        EXPECT_EQ(!c.shown.empty(), has) << c.type;
        if (has) {
            EXPECT_EQ(c.shown, VariantToString(out, true)) << c.type;
        } else {
            // On a miss the variant is left empty. Its oneof case 0 means no value was ever set.
            EXPECT_EQ(0, out.value_case()) << c.type;
        }
    }
    // The property's own default "High" is returned ahead of Level's first enumerant, "Low".
    qz::cfg::CommonProperty own = Property("Level");
    own.mutable_default_value()->set_string("High");
    qz::cfg::Variant out;
    ASSERT_TRUE(registry.GetDefaultValue(own, out));
    EXPECT_EQ("High", out.string()) << "the property's own default comes first";
}

TEST(PropertyTypeRegistryTest, ConvertPropertyTypesToMessageReplacesTheLists) {
    PropertyTypeRegistry registry;
    qz::cfg::CommonPropertyInfo info;
    // Each list is pre-filled with a stale entry so the call is shown to replace the lists rather
    // than append to them.
    info.add_categories()->set_path("stale");
    info.add_constants()->set_name("stale");
    info.add_simple_types()->set_name("stale");
    info.add_enumeration_types()->set_name("stale");
    info.add_array_types()->set_name("stale");
    // An empty registry yields five empty lists. The built-in types are never written into the
    // message.
    ConvertPropertyTypesToMessage(registry, info);
    EXPECT_EQ(0, info.categories_size());
    EXPECT_EQ(0, info.constants_size());
    EXPECT_EQ(0, info.simple_types_size());
    EXPECT_EQ(0, info.enumeration_types_size());
    EXPECT_EQ(0, info.array_types_size());

    registry.SimpleTypes().Register("Percent", NewSimpleType("Percent", "float"));
    registry.SimpleTypes().Register("Gain", NewSimpleType("Gain", "float"));
    registry.Enumerations().Register("Level", NewEnumeration("Level", {"Low"}));
    auto* category = new qz::cfg::PropertyCategory();
    category->set_path("audio");
    category->set_label("Audio");
    registry.Categories().Register("audio", category);
    // The same info is converted a second time. The counts match only what is registered now, with
    // nothing left from the first call.
    ConvertPropertyTypesToMessage(registry, info);
    EXPECT_EQ(1, info.categories_size());
    EXPECT_EQ("Audio", info.categories(0).label());
    EXPECT_EQ(0, info.constants_size());
    ASSERT_EQ(2, info.simple_types_size());
    // Only distinctness is checked. The order in which the two simple types are written is not
    // pinned down by this test.
    EXPECT_NE(info.simple_types(0).name(), info.simple_types(1).name());
    EXPECT_EQ("Level", info.enumeration_types(0).name());
    EXPECT_EQ(0, info.array_types_size());
}
