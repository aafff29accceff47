// The types of device properties: twenty built-in type names, and the enumerations, constants,
// simple types, array types, structure type names and display categories that device-property
// manifests define.
//
// Registering a name again replaces the entry and hands the earlier item back to the caller.
// The registry owns what it holds and deletes it when it goes; it is not copyable.
#pragma once

#include <string>
#include <unordered_set>

#include "SimpleRegistry.h"
#include "properties.pb.h"

class PropertyTypeRegistry {
public:
    using EnumerationRegistry = SimpleRegistry<std::string, qz::cfg::Enumeration>;
    using ConstantRegistry = SimpleRegistry<std::string, qz::cfg::Constant>;
    using SimpleTypeRegistry = SimpleRegistry<std::string, qz::cfg::SimpleType>;
    using ArrayTypeRegistry = SimpleRegistry<std::string, qz::cfg::ArrayType>;
    using CategoryRegistry = SimpleRegistry<std::string, qz::cfg::PropertyCategory>;

    // Enters the built-in type names; every other registry starts empty.
    PropertyTypeRegistry();
    ~PropertyTypeRegistry();

    PropertyTypeRegistry(const PropertyTypeRegistry&) = delete;
    PropertyTypeRegistry& operator=(const PropertyTypeRegistry&) = delete;

    // A built-in name, a structure type name, or an enumeration, simple type or array type of that
    // name. Constants and categories are not types.
    bool IsKnownType(const std::string& name) const;
    bool IsBuiltInType(const std::string& name) const;
    // Structure types are kept by their owner (a structure is a group of properties); only their
    // names live here, so that a property may name one as its type.
    void AddStructTypeName(const std::string& name);
    bool IsStructType(const std::string& name) const;
    // The base type of the simple type of that name (one level only), else the name itself.
    std::string ResolveBaseType(const std::string& name) const;
    // The property's own default, else its simple type's default, else the default of its
    // enumeration or built-in type. False when there is none; `out` is then untouched.
    bool GetDefaultValue(const qz::cfg::CommonProperty& property, qz::cfg::Variant& out) const;

    EnumerationRegistry& Enumerations() { return enumerations; }
    const EnumerationRegistry& Enumerations() const { return enumerations; }
    ConstantRegistry& Constants() { return constants; }
    const ConstantRegistry& Constants() const { return constants; }
    SimpleTypeRegistry& SimpleTypes() { return simpleTypes; }
    const SimpleTypeRegistry& SimpleTypes() const { return simpleTypes; }
    ArrayTypeRegistry& ArrayTypes() { return arrayTypes; }
    const ArrayTypeRegistry& ArrayTypes() const { return arrayTypes; }
    CategoryRegistry& Categories() { return categories; }
    const CategoryRegistry& Categories() const { return categories; }

private:
    std::unordered_set<std::string> builtInTypes;
    std::unordered_set<std::string> structTypeNames;
    EnumerationRegistry enumerations;
    ConstantRegistry constants;
    SimpleTypeRegistry simpleTypes;
    ArrayTypeRegistry arrayTypes;
    CategoryRegistry categories;
};

// The default of a built-in type; false (variant untouched) for "keyOrButton", "analogInput",
// "any" and every other name.
bool GetBuiltInTypeDefault(const std::string& name, qz::cfg::Variant& out);

// Replaces the info's five lists with copies of what the registry holds (built-in names aside).
void ConvertPropertyTypesToMessage(const PropertyTypeRegistry& registry, qz::cfg::CommonPropertyInfo& info);
