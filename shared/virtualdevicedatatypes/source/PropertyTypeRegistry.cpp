/*
 * Holds the property types a manifest defines, alongside a fixed set of built-in type names and
 * struct type names added from outside, and answers type questions for the parser and the variant
 * coercion code. The five registries own their entries and delete them when this object is
 * destroyed. GetDefaultValue and GetBuiltInTypeDefault supply a property's value when the manifest
 * gives none. ConvertPropertyTypesToMessage copies every registered definition into one
 * CommonPropertyInfo.
 */
#include "PropertyTypeRegistry.h"

#include <initializer_list>

namespace {

// Only some of these names have a default in GetBuiltInTypeDefault, so "keyOrButton",
// "analogInput" and "any" are built in yet have no derived default.
const char* const kBuiltInTypeNames[] = {
    "integer",  "float",  "string", "boolean", "integerList", "floatList", "stringList",
    "booleanList", "namedMap", "namedMapList", "point2", "point3", "vec3", "vec4",
    "quat",     "rgb",    "rgba",   "keyOrButton", "analogInput", "any",
};

void SetFloatList(qz::cfg::Variant& out, std::initializer_list<float> values) {
    qz::cfg::FloatList* list = out.mutable_float_list();
    list->Clear();
    for (float value : values) {
        list->add_value(value);
    }
}

}  // namespace

PropertyTypeRegistry::PropertyTypeRegistry() {
    for (const char* name : kBuiltInTypeNames) {
        builtInTypes.insert(name);
    }
}

// Entries arrive as raw pointers handed over with release(), and DeleteAll frees them.
PropertyTypeRegistry::~PropertyTypeRegistry() {
    enumerations.DeleteAll();
    constants.DeleteAll();
    simpleTypes.DeleteAll();
    arrayTypes.DeleteAll();
    categories.DeleteAll();
}

bool PropertyTypeRegistry::IsBuiltInType(const std::string& name) const {
    return builtInTypes.count(name) > 0;
}

void PropertyTypeRegistry::AddStructTypeName(const std::string& name) {
    structTypeNames.insert(name);
}

bool PropertyTypeRegistry::IsStructType(const std::string& name) const {
    return structTypeNames.count(name) > 0;
}

bool PropertyTypeRegistry::IsKnownType(const std::string& name) const {
    return IsBuiltInType(name) || IsStructType(name) || enumerations.Find(name) != nullptr ||
           simpleTypes.Find(name) != nullptr || arrayTypes.Find(name) != nullptr;
}

// Steps through one level only: for a simple type A whose base is simple type B, this returns "B",
// not B's base.
std::string PropertyTypeRegistry::ResolveBaseType(const std::string& name) const {
    const qz::cfg::SimpleType* simpleType = simpleTypes.Find(name);
    return simpleType != nullptr ? simpleType->base_type() : name;
}

// The order is the property's own Default, then its simple type's Default, then, using that simple
// type's base, an enumeration's Default or its first enumerant, and finally the built-in default.
// For example, an enumeration with no Default and enumerants Low and High yields "Low", while one
// with no enumerants yields nothing.
bool PropertyTypeRegistry::GetDefaultValue(const qz::cfg::CommonProperty& property, qz::cfg::Variant& out) const {
    if (property.has_default_value()) {
        out.CopyFrom(property.default_value());
        return true;
    }
    std::string type = property.type();
    if (const qz::cfg::SimpleType* simpleType = simpleTypes.Find(type)) {
        if (simpleType->has_default_value()) {
            out.CopyFrom(simpleType->default_value());
            return true;
        }
        type = simpleType->base_type();
    }
    if (const qz::cfg::Enumeration* enumeration = enumerations.Find(type)) {
        if (!enumeration->default_value().empty()) {
            out.set_string(enumeration->default_value());
            return true;
        }
        if (enumeration->enumerants_size() > 0) {
            out.set_string(enumeration->enumerants(0).name());
            return true;
        }
        return false;
    }
    return GetBuiltInTypeDefault(type, out);
}

// Lists and maps are cleared rather than filled. The fixed-size vector types get float lists of
// their length, all zeros except "quat", which is {1, 0, 0, 0}, and "rgba", whose last component
// is 1. Any other name returns false and leaves out untouched.
bool GetBuiltInTypeDefault(const std::string& name, qz::cfg::Variant& out) {
    if (name == "integer") {
        out.set_integer(0);
    } else if (name == "float") {
        out.set_float_(0.0f);
    } else if (name == "string") {
        out.set_string("");
    } else if (name == "boolean") {
        out.set_boolean(false);
    } else if (name == "integerList") {
        out.mutable_integer_list()->Clear();
    } else if (name == "floatList") {
        out.mutable_float_list()->Clear();
    } else if (name == "stringList") {
        out.mutable_string_list()->Clear();
    } else if (name == "booleanList") {
        out.mutable_bool_list()->Clear();
    } else if (name == "namedMap") {
        out.mutable_named_map()->Clear();
    } else if (name == "namedMapList") {
        out.mutable_named_map_list()->Clear();
    } else if (name == "point2") {
        SetFloatList(out, {0, 0});
    } else if (name == "point3" || name == "vec3" || name == "rgb") {
        SetFloatList(out, {0, 0, 0});
    } else if (name == "vec4") {
        SetFloatList(out, {0, 0, 0, 0});
    } else if (name == "quat") {
        SetFloatList(out, {1, 0, 0, 0});
    } else if (name == "rgba") {
        SetFloatList(out, {0, 0, 0, 1});
    } else {
        return false;
    }
    return true;
}

namespace {

// Clears the repeated field first, so a second call replaces the entries instead of appending to
// them. Items are copied in the order Values() returns them.
template <typename T, typename Registry, typename Field>
void CopyValues(const Registry& registry, Field* field) {
    field->Clear();
    for (const T* item : registry.Values()) {
        field->Add()->CopyFrom(*item);
    }
}

}  // namespace

// Copies rather than moves, so the registry keeps ownership of its entries.
void ConvertPropertyTypesToMessage(const PropertyTypeRegistry& registry, qz::cfg::CommonPropertyInfo& info) {
    CopyValues<qz::cfg::PropertyCategory>(registry.Categories(), info.mutable_categories());
    CopyValues<qz::cfg::Constant>(registry.Constants(), info.mutable_constants());
    CopyValues<qz::cfg::SimpleType>(registry.SimpleTypes(), info.mutable_simple_types());
    CopyValues<qz::cfg::Enumeration>(registry.Enumerations(), info.mutable_enumeration_types());
    CopyValues<qz::cfg::ArrayType>(registry.ArrayTypes(), info.mutable_array_types());
}
