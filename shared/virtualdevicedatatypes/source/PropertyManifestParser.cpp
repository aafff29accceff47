/*
 * Reads the JSON manifest sections that declare constants, enumerations, simple types, array types
 * and categories into a PropertyTypeRegistry, then parses property objects against that registry.
 * Each section parser treats a missing section as success, stops at the first bad entry and hands
 * each newly allocated record to the registry with release(), so the registry's destructor frees
 * it. ParsePropertyTypes runs the sections in a fixed order so later ones can look up earlier
 * ones. ParseProperties then builds one CommonProperty per member, and CompleteProperty fills in
 * its label, type and default. Unknown type and category names only draw warnings, while malformed
 * values fail the parse.
 */
#include "PropertyManifestParser.h"

#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "Directories.h"
#include "JsonFieldUtils.h"
#include "JsonValueAccess.h"
#include "Log.h"
#include "PathUtils.h"
#include "PlainRecord.h"
#include "StringUtils.h"
#include "VariantConversions.h"

namespace {

// Each member of the section becomes a Constant holding the member's JSON converted to a Variant,
// with no coercion; e.g. {"MaxSlots": 8} gives a Constant named MaxSlots holding integer 8. A true
// result from Register is read as an existing entry of that name, and parsing stops there.
bool ParseConstants(const Json::Value& root, const std::string& key, PropertyTypeRegistry::ConstantRegistry& constants) {
    const Json::Value& section = MemberOf(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isObject()) {
        QZLOG_ERROR("%s is not an object", key.c_str());
        return false;
    }
    QZLOG_VERBOSE("processing Constants");
    for (const std::string& name : section.getMemberNames()) {
        const std::string context = "Constants." + name;
        auto constant = std::make_unique<qz::cfg::Constant>();
        if (!ConvertJsonToVariant(context, section[name], *constant->mutable_value())) {
            return false;
        }
        constant->set_name(name);
        if (constants.Register(name, constant.release())) {
            QZLOG_ERROR("Redefining %s '%s'", context.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// Short form: each Values element, given as text or a number, becomes a visible enumerant whose
// name and label are both its text form; e.g. ["Low", "High"] gives two enumerants named and
// labelled "Low" and "High". The same text appearing twice fails the whole enumeration.
bool ParseEnumerantsSimple(const std::string& context, const Json::Value& object, qz::cfg::Enumeration& enumeration) {
    const Json::Value& values = MemberOf(object, "Values");
    if (!values.isArray()) {
        QZLOG_PLAIN_ERROR("%s Values should be a list", context.c_str());
        return false;
    }
    std::unordered_set<std::string> seen;
    for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
        std::string text;
        if (!TextFormOf(values[i], text)) {
            QZLOG_PLAIN_ERROR("%s Values[%u] should be a text or a number", context.c_str(), i);
            return false;
        }
        if (!seen.insert(text).second) {
            QZLOG_PLAIN_ERROR("%s reused value %s", context.c_str(), text.c_str());
            return false;
        }
        qz::cfg::Enumerant* enumerant = enumeration.add_enumerants();
        enumerant->set_name(text);
        enumerant->set_label(text);
        enumerant->set_user_visible(true);
    }
    return true;
}

// Long form: each Enums element is an object with a required Name, an optional Label and an
// optional UserVisible that defaults to true. Names must be unique across the list. Errors name
// the element by its index, e.g. "Enumeration 'Mode'.2".
bool ParseEnumerantsFull(const std::string& context, const Json::Value& object, qz::cfg::Enumeration& enumeration) {
    const Json::Value& enums = MemberOf(object, "Enums");
    if (!enums.isArray()) {
        QZLOG_PLAIN_ERROR("%s Enums should be a list", context.c_str());
        return false;
    }
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> labels;
    for (Json::ArrayIndex i = 0; i < enums.size(); ++i) {
        const Json::Value& element = enums[i];
        const std::string elementContext = context + "." + std::to_string(i);
        std::string name;
        std::string label;
        if (!TryGetStringField(elementContext, element, "Name", name, false, "") ||
            !TryGetStringField(elementContext, element, "Label", label, true, "")) {
            return false;
        }
        // An explicit empty Label is treated like a missing one, so "fast_mode" gets the label
        // "fast mode".
        if (label.empty()) {
            label = MakeLabelFromName(name);
        }
        bool visible = true;
        const Json::Value& userVisible = MemberOf(element, "UserVisible");
        if (HasMember(element, "UserVisible") && !BoolFormOf(userVisible, visible)) {
            QZLOG_ERROR("%s.UserVisible should be a boolean", elementContext.c_str());
            return false;
        }
        if (!names.insert(name).second) {
            QZLOG_PLAIN_ERROR("%s reused Name %s", context.c_str(), name.c_str());
            return false;
        }
        // Hidden enumerants may share a label, but their labels still count as seen.
        if (!labels.insert(label).second && visible) {
            // Order matters: a hidden enumerant labelled "Off" followed by a visible one labelled
            // "Off" fails here, while the visible one followed by the hidden one is accepted.
            QZLOG_PLAIN_ERROR("%s reused Label %s for %s", context.c_str(), label.c_str(), name.c_str());
            return false;
        }
        qz::cfg::Enumerant* enumerant = enumeration.add_enumerants();
        enumerant->set_name(name);
        enumerant->set_label(label);
        enumerant->set_user_visible(visible);
    }
    return true;
}

// Values takes precedence, so an object with both Values and Enums is read in the short form and
// its Enums is ignored. Default must be a JSON string and is stored as given without matching it
// against the enumerants; CompleteProperty and GetDefaultValue read it later.
bool ParseEnumeration(const std::string& name, const Json::Value& object, qz::cfg::Enumeration& enumeration) {
    const std::string context = "Enumeration '" + name + "'";
    enumeration.set_name(name);
    bool parsed;
    if (HasMember(object, "Values")) {
        parsed = ParseEnumerantsSimple(context, object, enumeration);
    } else if (HasMember(object, "Enums")) {
        parsed = ParseEnumerantsFull(context, object, enumeration);
    } else {
        QZLOG_ERROR("%s defines neither Values nor Enums", context.c_str());
        return false;
    }
    if (!parsed) {
        return false;
    }
    if (!HasMember(object, "Default")) {
        return true;
    }
    const Json::Value& defaultValue = MemberOf(object, "Default");
    if (!defaultValue.isString()) {
        QZLOG_ERROR("%s Default should be a string", context.c_str());
        return false;
    }
    enumeration.set_default_value(defaultValue.asString());
    return true;
}

// The JSON member name is both the registry key and the enumeration's name, and the first
// enumeration that fails to parse stops the whole section.
bool ParseEnumerations(const Json::Value& root, const std::string& key,
                       PropertyTypeRegistry::EnumerationRegistry& enumerations) {
    const Json::Value& section = MemberOf(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isObject()) {
        QZLOG_ERROR("%s should be an object", key.c_str());
        return false;
    }
    for (const std::string& name : section.getMemberNames()) {
        auto enumeration = std::make_unique<qz::cfg::Enumeration>();
        if (!ParseEnumeration(name, section[name], *enumeration)) {
            return false;
        }
        // A later enumeration of the same name replaces the earlier one without a word.
        enumerations.Register(name, enumeration.release());
    }
    return true;
}

// Shared by named simple types and by the per-property types built in ParseCommonProperty, and it
// expects base_type() to be set already. Limits are read as raw Variants and then coerced to the
// base type through the registry, so a float type may give LowerLimit 0 and end with float 0.0,
// while LowerLimit "abc" on an integer type fails. OutOfRangeHandling is matched
// case-insensitively, so "Clamp" and "WRAP" both work.
bool ParseRangeInfo(const std::string& context, const Json::Value& object, const PropertyTypeRegistry& registry,
                    qz::cfg::SimpleType& simpleType) {
    const Json::Value& lower = MemberOf(object, "LowerLimit");
    if (HasMember(object, "LowerLimit") && !ConvertJsonToVariant(context, lower, *simpleType.mutable_lower_limit())) {
        return false;
    }
    const Json::Value& upper = MemberOf(object, "UpperLimit");
    if (HasMember(object, "UpperLimit") && !ConvertJsonToVariant(context, upper, *simpleType.mutable_upper_limit())) {
        return false;
    }
    if (HasMember(object, "OutOfRangeHandling")) {
        // Both limits must come from this same object, because they are read just above and
        // nothing else has set them.
        if (!simpleType.has_lower_limit() || !simpleType.has_upper_limit()) {
            QZLOG_ERROR("%s cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided",
                        context.c_str());
            return false;
        }
        std::string handling;
        if (!TryGetStringField(context, object, "OutOfRangeHandling", handling, false, "")) {
            return false;
        }
        const std::string lowered = ToLower(handling);
        if (lowered == "clamp") {
            simpleType.set_out_of_range_handling(qz::cfg::OUT_OF_RANGE_HANDLING_CLAMP);
        } else if (lowered == "wrap") {
            simpleType.set_out_of_range_handling(qz::cfg::OUT_OF_RANGE_HANDLING_WRAP);
        } else {
            QZLOG_ERROR("%s has unknown OutOfRangeHandling value '%s'", context.c_str(), handling.c_str());
            return false;
        }
    }
    if (simpleType.has_lower_limit() &&
        !CoerceVariantToType(*simpleType.mutable_lower_limit(), simpleType.base_type(), registry)) {
        QZLOG_PLAIN_ERROR("%s has mismatched Type %s and Lower Limit %s", context.c_str(),
                          simpleType.base_type().c_str(), VariantToString(simpleType.lower_limit(), false).c_str());
        return false;
    }
    if (simpleType.has_upper_limit() &&
        !CoerceVariantToType(*simpleType.mutable_upper_limit(), simpleType.base_type(), registry)) {
        QZLOG_PLAIN_ERROR("%s has mismatched Type %s and Upper Limit %s", context.c_str(),
                          simpleType.base_type().c_str(), VariantToString(simpleType.upper_limit(), false).c_str());
        return false;
    }
    return true;
}

// Name is read first so that every later error names the type, e.g. "SimpleTypes[Percent]".
// Default is kept as converted from JSON, and the range members are handled by ParseRangeInfo.
bool ParseSimpleType(const Json::Value& element, const PropertyTypeRegistry& registry, qz::cfg::SimpleType& simpleType) {
    std::string name;
    if (!TryGetStringField("SimpleType", element, "Name", name, false, "")) {
        return false;
    }
    simpleType.set_name(name);
    const std::string context = "SimpleTypes[" + name + "]";
    QZLOG_VERBOSE("processing %s...", context.c_str());
    std::string baseType;
    if (!TryGetStringField(context, element, "BaseType", baseType, false, "")) {
        return false;
    }
    simpleType.set_base_type(baseType);
    // IsKnownType only sees what the registry holds right now, so a base that is a simple type
    // defined later in the same array draws this warning but is still accepted.
    if (!registry.IsKnownType(baseType)) {
        QZLOG_PLAIN_WARNING("%s has undefined base type '%s'", context.c_str(), baseType.c_str());
    }
    const Json::Value& defaultValue = MemberOf(element, "Default");
    if (HasMember(element, "Default") && !ConvertJsonToVariant(context, defaultValue, *simpleType.mutable_default_value())) {
        return false;
    }
    return ParseRangeInfo(context, element, registry, simpleType);
}

// SimpleTypes is an array rather than an object, so each element names itself with Name. A Name
// that is already registered fails the whole section.
bool ParseSimpleTypes(const Json::Value& root, const std::string& key, PropertyTypeRegistry& registry) {
    const Json::Value& section = MemberOf(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isArray()) {
        QZLOG_ERROR("%s is not an array", key.c_str());
        return false;
    }
    QZLOG_VERBOSE("processing %s", key.c_str());
    for (Json::ArrayIndex i = 0; i < section.size(); ++i) {
        auto simpleType = std::make_unique<qz::cfg::SimpleType>();
        if (!ParseSimpleType(section[i], registry, *simpleType)) {
            return false;
        }
        const std::string name = simpleType->name();
        if (registry.SimpleTypes().Register(name, simpleType.release())) {
            QZLOG_ERROR("Redefined %s '%s'", key.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// Label falls back to a label made from Name. Description is stored only when the member exists,
// so has_description tells a missing description from an empty one. ElementType is required, but
// it is not looked up in the registry.
bool ParseArrayType(const std::string& key, const Json::Value& element, const PropertyTypeRegistry& registry,
                    qz::cfg::ArrayType& arrayType) {
    std::string name;
    if (!TryGetStringField(key, element, "Name", name, false, "")) {
        return false;
    }
    arrayType.set_name(name);
    const std::string context = key + "[" + name + "]";
    QZLOG_VERBOSE("processing %s...", context.c_str());
    std::string label;
    std::string description;
    std::string elementType;
    if (!TryGetStringField(context, element, "Label", label, true, "") ||
        !TryGetStringField(context, element, "Description", description, true, "") ||
        !TryGetStringField(context, element, "ElementType", elementType, false, "")) {
        return false;
    }
    arrayType.set_label(label.empty() ? MakeLabelFromName(name) : label);
    if (HasMember(element, "Description")) {
        arrayType.set_description(description);
    }
    arrayType.set_element_type(elementType);

    // ElementCount may be a whole JSON number, the word "resizable" (which leaves element_count
    // unset) or the name of a registered constant, which is kept by name rather than by value. For
    // example, 4 stores integer 4 and "MaxSlots" stores the string "MaxSlots" when Constants
    // defines it. 4.0 is rejected, because its JSON type is real even though it fits an int64.
    const Json::Value& count = MemberOf(element, "ElementCount");
    if (!HasMember(element, "ElementCount")) {
        return true;
    }
    if (count.isInt64() && (count.type() == Json::intValue || count.type() == Json::uintValue)) {
        arrayType.mutable_element_count()->set_integer(count.asInt64());
        return true;
    }
    if (count.isString()) {
        const std::string text = count.asString();
        if (text == "resizable") {
            return true;
        }
        if (registry.Constants().Find(text) != nullptr) {
            arrayType.mutable_element_count()->set_string(text);
            return true;
        }
        QZLOG_ERROR("expected integer or Constants name for %s.Size, got %s", context.c_str(), text.c_str());
        return false;
    }
    QZLOG_ERROR("expected integer or constant name for %s.Size", context.c_str());
    return false;
}

// Works like ParseSimpleTypes, with the section key used as the context prefix, e.g.
// "ArrayTypes[Pose]".
bool ParseArrayTypes(const Json::Value& root, const std::string& key, PropertyTypeRegistry& registry) {
    const Json::Value& section = MemberOf(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isArray()) {
        QZLOG_ERROR("%s is not an array", key.c_str());
        return false;
    }
    QZLOG_VERBOSE("processing %s", key.c_str());
    for (Json::ArrayIndex i = 0; i < section.size(); ++i) {
        auto arrayType = std::make_unique<qz::cfg::ArrayType>();
        if (!ParseArrayType(key, section[i], registry, *arrayType)) {
            return false;
        }
        const std::string name = arrayType->name();
        if (registry.ArrayTypes().Register(name, arrayType.release())) {
            QZLOG_ERROR("Redefined %s %s", key.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// A missing or non-string Path or Label is logged and stored as an empty string, so a bad entry
// still reaches the registry.
void ParsePropertyCategory(const std::string& key, const Json::Value& element, qz::cfg::PropertyCategory& category) {
    const Json::Value& path = MemberOf(element, "Path");
    if (path.isString()) {
        category.set_path(path.asString());
    } else {
        category.set_path("");
        QZLOG_ERROR("%s does not have a string Path field", key.c_str());
    }
    const Json::Value& label = MemberOf(element, "Label");
    if (label.isString()) {
        category.set_label(label.asString());
    } else {
        category.set_label("");
        QZLOG_ERROR("%s does not have a string Label field", key.c_str());
    }
}

// A malformed category is reported but does not fail the manifest.
bool ParseCategories(const Json::Value& root, const std::string& key, PropertyTypeRegistry::CategoryRegistry& categories) {
    const Json::Value& section = MemberOf(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isArray()) {
        QZLOG_ERROR("%s should be an array", key.c_str());
        return false;
    }
    // Categories are keyed by Path, and Register's result is ignored here, unlike for constants
    // and types.
    for (Json::ArrayIndex i = 0; i < section.size(); ++i) {
        auto category = std::make_unique<qz::cfg::PropertyCategory>();
        ParsePropertyCategory(key, section[i], *category);
        const std::string path = category->path();
        categories.Register(path, category.release());
    }
    return true;
}

// Whatever key is passed, the entries go into the property's metadata; ParseCommonProperty passes
// "Metadata". Values are converted with the property's context, so conversion errors name the
// property, and entries are appended in getMemberNames order.
bool ParseNamedMap(const std::string& context, const Json::Value& object, const std::string& key,
                   qz::cfg::CommonProperty& property) {
    const Json::Value& member = MemberOf(object, key);
    if (!HasMember(object, key)) {
        return true;
    }
    if (!member.isObject()) {
        QZLOG_ERROR("%s is not an object", key.c_str());
        return false;
    }
    QZLOG_VERBOSE("processing %s", key.c_str());
    qz::cfg::NamedMap* map = property.mutable_metadata();
    for (const std::string& name : member.getMemberNames()) {
        qz::cfg::Variant value;
        if (!ConvertJsonToVariant(context, member[name], value)) {
            return false;
        }
        qz::cfg::NamedMapFieldEntry* entry = map->add_members();
        entry->set_key(name);
        // Swap moves the converted value into the entry without copying it a second time.
        entry->mutable_value()->Swap(&value);
    }
    return true;
}

// Reads an optional member's text form into `out`; false (logged) when it has none.
bool ReadTextMember(const std::string& context, const Json::Value& object, const char* key, bool& present,
                    std::string& out) {
    const Json::Value& member = MemberOf(object, key);
    present = HasMember(object, key);
    if (present && !TextFormOf(member, out)) {
        QZLOG_ERROR("%s %s should be a text", context.c_str(), key);
        return false;
    }
    return true;
}

// Reads the optional members in turn and stops at the first malformed one. Only members that are
// present are set, so CompleteProperty can use has_* to find the fields still unset and fill them.
// Default is converted before Type is known, and it is coerced to the type only in
// CompleteProperty.
bool ParseCommonProperty(const std::string& context, const std::string& name, const Json::Value& object,
                         PropertyTypeRegistry& registry, qz::cfg::CommonProperty& property) {
    property.set_name(name);
    bool present = false;
    std::string text;
    if (!ReadTextMember(context, object, "Label", present, text)) {
        return false;
    }
    if (present) {
        property.set_label(text);
    }
    if (!ReadTextMember(context, object, "Description", present, text)) {
        return false;
    }
    if (present) {
        property.set_description(text);
    }
    const Json::Value& defaultValue = MemberOf(object, "Default");
    if (HasMember(object, "Default") && !ConvertJsonToVariant(context, defaultValue, *property.mutable_default_value())) {
        return false;
    }
    if (!ReadTextMember(context, object, "Type", present, text)) {
        return false;
    }
    if (present) {
        property.set_type(text);
        // An unknown type is accepted with only a warning, but CompleteProperty can derive no
        // default for it, so such a property needs an explicit Default.
        if (!registry.IsKnownType(text)) {
            QZLOG_PLAIN_WARNING("%s has undefined type '%s'", context.c_str(), text.c_str());
        }
    }
    const Json::Value& userVisible = MemberOf(object, "UserVisible");
    if (HasMember(object, "UserVisible")) {
        bool visible = true;
        if (!BoolFormOf(userVisible, visible)) {
            QZLOG_ERROR("%s UserVisible should be a boolean", context.c_str());
            return false;
        }
        property.set_user_visible(visible);
    }
    if (!ReadTextMember(context, object, "Category", present, text)) {
        return false;
    }
    if (present) {
        property.set_category(text);
        // Categories are looked up by path, so only categories registered before this property was
        // parsed are found.
        if (registry.Categories().Find(text) == nullptr) {
            QZLOG_PLAIN_WARNING("%s has undefined category '%s'", context.c_str(), text.c_str());
        }
    }
    const Json::Value& priority = MemberOf(object, "Priority");
    if (HasMember(object, "Priority")) {
        int32_t value = 0;
        if (!Int32FormOf(priority, value)) {
            QZLOG_ERROR("%s Priority should be a whole number", context.c_str());
            return false;
        }
        property.set_priority(value);
    }
    if (!ParseNamedMap(context, object, "Metadata", property)) {
        return false;
    }

    // Without any range member the property keeps its declared Type unchanged.
    if (!HasMember(object, "LowerLimit") && !HasMember(object, "UpperLimit") &&
        !HasMember(object, "OutOfRangeHandling")) {
        return CompleteProperty(context, registry, property);
    }
    // Range keys on a property make a simple type of its own for it.
    const std::string synthetic = name + "SimpleType";
    auto owned = std::make_unique<qz::cfg::SimpleType>();
    owned->set_name(synthetic);
    owned->set_base_type(property.type());
    qz::cfg::SimpleType* simpleType = owned.get();
    // A clash occurs when an explicit simple type already has this name, or when another property
    // with the same name and range members was parsed against this registry.
    if (registry.SimpleTypes().Register(synthetic, owned.release())) {
        QZLOG_ERROR("%s unexpectedly overlaps another simple type (%s); make an explicit type or fix this bug",
                    context.c_str(), synthetic.c_str());
        return false;
    }
    if (!ParseRangeInfo(context, object, registry, *simpleType)) {
        return false;
    }
    QZLOG_VERBOSE("Created synthetic SimpleType '%s' for '%s'", synthetic.c_str(), name.c_str());
    // The property now names the synthetic type, so CompleteProperty coerces its Default to the
    // synthetic type's base.
    property.set_type(synthetic);
    return CompleteProperty(context, registry, property);
}

}  // namespace

// Order matters. Constants must exist before ArrayTypes can name them in ElementCount, and
// Enumerations before SimpleTypes, so that an enumeration used as a base type counts as known. The
// && chain stops at the first failing section and leaves the earlier sections registered.
bool ParsePropertyTypes(const Json::Value& root, PropertyTypeRegistry& registry) {
    return ParseConstants(root, "Constants", registry.Constants()) &&
           ParseEnumerations(root, "EnumerationTypes", registry.Enumerations()) &&
           ParseSimpleTypes(root, "SimpleTypes", registry) && ParseArrayTypes(root, "ArrayTypes", registry) &&
           ParseCategories(root, "PropertyCategories", registry.Categories());
}

// Each member of object[key] is parsed into a fresh CommonProperty and passed, with its raw JSON,
// to callback; a false return from callback stops the whole parse. Types and categories are looked
// up during parsing, so ParsePropertyTypes must already have filled the registry for those lookups
// to succeed. The registry also gains any synthetic simple types made here.
bool ParseProperties(const std::string& context, const Json::Value& object, const std::string& key,
                     PropertyTypeRegistry& registry, PropertyCallback callback) {
    const Json::Value& properties = MemberOf(object, key);
    if (properties.isNull()) {
        QZLOG_VERBOSE("%s: no %s found", context.c_str(), key.c_str());
        return true;
    }
    if (!properties.isObject()) {
        QZLOG_ERROR("%s: %s is expected to be an object", context.c_str(), key.c_str());
        return false;
    }
    for (const std::string& name : properties.getMemberNames()) {
        const std::string propertyContext = context + " '" + name + "'";
        QZLOG_VERBOSE("processing %s...", propertyContext.c_str());
        const Json::Value& value = properties[name];
        qz::cfg::CommonProperty property;
        if (!ParseCommonProperty(propertyContext, name, value, registry, property)) {
            return false;
        }
        if (!callback(value, property)) {
            return false;
        }
    }
    return true;
}

// Fills what a manifest may leave out and checks Type against Default. Label defaults to a label
// made from the name, Description to empty and UserVisible to true. The cases are then tried in
// order: neither Type nor Default fails, Default alone sets Type from the value's kind, Type alone
// derives a default from the registry, and with both present the Default is checked against the
// Type.
bool CompleteProperty(const std::string& context, const PropertyTypeRegistry& registry,
                      qz::cfg::CommonProperty& property) {
    if (!property.has_label()) {
        property.set_label(MakeLabelFromName(property.name()));
    }
    if (!property.has_description()) {
        property.set_description("");
    }
    if (!property.has_user_visible()) {
        property.set_user_visible(true);
    }
    const std::string& type = property.type();
    const qz::cfg::Enumeration* enumeration = registry.Enumerations().Find(type);
    const qz::cfg::ArrayType* arrayType = registry.ArrayTypes().Find(type);
    const qz::cfg::SimpleType* simpleType = registry.SimpleTypes().Find(type);
    const bool builtIn = registry.IsBuiltInType(type);

    if (!property.has_type() && !property.has_default_value()) {
        QZLOG_PLAIN_ERROR("%s should have a Type or Default", context.c_str());
        return false;
    }
    // For example, Default 1.5 gives Type "float", and Default [] gives "stringList", because an
    // empty JSON array converts to an empty string list.
    if (!property.has_type()) {
        property.set_type(GetVariantTypeName(property.default_value().value_case()));
        return true;
    }
    // GetDefaultValue tries the simple type's own default, then the enumeration's Default or its
    // first enumerant, then the built-in default of the type.
    if (!property.has_default_value()) {
        qz::cfg::Variant defaultValue;
        if (registry.GetDefaultValue(property, defaultValue)) {
            property.mutable_default_value()->Swap(&defaultValue);
            return true;
        }
        // A structure's value is made of its own properties' values: it has no default of its own.
        if (arrayType == nullptr && !builtIn && !registry.IsStructType(type)) {
            QZLOG_PLAIN_ERROR("%s should have a Default (I can't guess for type %s)", context.c_str(), type.c_str());
            return false;
        }
        // Array types, struct types and built-ins without a fixed default, such as "any" or
        // "keyOrButton", are accepted with no default at all.
        return true;
    }
    // Only a property whose Type is the enumeration itself reaches this branch, and its match is
    // exact. A simple type based on an enumeration goes to the coercion below, which matches
    // case-insensitively and rewrites the value to the enumerant's own spelling.
    if (enumeration != nullptr) {
        if (property.default_value().value_case() != qz::cfg::Variant::kString) {
            QZLOG_PLAIN_ERROR("%s should have a string value for enumeration %s", context.c_str(), type.c_str());
            return false;
        }
        std::string value = property.default_value().string();
        // An empty Default stands in for the enumeration's Default only for this check; the
        // property keeps its empty value. When both are empty, the property is accepted as it is.
        if (value.empty()) {
            value = enumeration->default_value();
        }
        if (value.empty()) {
            return true;
        }
        for (const qz::cfg::Enumerant& enumerant : enumeration->enumerants()) {
            if (enumerant.name() == value) {
                return true;
            }
        }
        QZLOG_PLAIN_ERROR("%s has unknown value '%s' for enumeration %s", context.c_str(), value.c_str(),
                          type.c_str());
        return false;
    }
    // A simple type's base replaces its name here, so a "Percent" type with base "float" turns
    // Default 50 into float 50.0.
    const std::string base = simpleType != nullptr ? simpleType->base_type() : type;
    if (!CoerceVariantToType(*property.mutable_default_value(), base, registry)) {
        QZLOG_PLAIN_ERROR("%s has mismatched Type %s and Default %s", context.c_str(), type.c_str(),
                          VariantToString(property.default_value(), false).c_str());
        return false;
    }
    return true;
}

// Turns an identifier into a label. The first capital letter is kept, a later capital that starts
// a new word becomes a space plus its lower-case letter, a capital inside a run of capitals is
// copied unchanged, and '-' or '_' becomes a space. For example, "FrameRateHz" gives "Frame rate
// hz", "max_speed" gives "max speed" and "URLPath" stays "URLPath". Only ASCII capitals are
// recognised.
std::string MakeLabelFromName(const std::string& identifier) {
    std::string label;
    // The reserve leaves room for one extra space per two characters, which covers most
    // identifiers without the string regrowing.
    label.reserve(identifier.size() + identifier.size() / 2);
    bool inRun = false;
    bool firstCapitalPending = true;
    bool afterSeparator = false;
    for (char ch : identifier) {
        if (ch >= 'A' && ch <= 'Z') {
            if (inRun) {
                label += ch;
            } else if (firstCapitalPending) {
                label += ch;
                firstCapitalPending = false;
            } else {
                if (!afterSeparator) {
                    label += ' ';
                }
                label += static_cast<char>(ch - 'A' + 'a');
            }
            inRun = true;
            afterSeparator = false;
        } else if (ch == '-' || ch == '_') {
            label += ' ';
            inRun = true;
            afterSeparator = true;
        } else {
            label += ch;
            inRun = false;
        }
    }
    return label;
}

// Resolves a relative path against the root named by root. "NONE" or an already absolute path
// returns the path unchanged. "QZSDK" uses the environment variable of that name, and the other
// known roots use the directory helpers. The joined path goes through GetAbsolutePath, while an
// unset QZSDK or an unknown root returns the path as given.
std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& path) {
    if (root == "NONE" || IsAbsolutePath(path)) {
        return path;
    }
    if (root == "QZSDK") {
        const char* sdk = std::getenv("QZSDK");
        if (sdk == nullptr) {
            return path;
        }
        std::string directory = sdk;
        // A '/' is added only when the SDK directory lacks a trailing slash or backslash, so QZSDK
        // "/opt/sdk" with "bin/tool" becomes "/opt/sdk/bin/tool". The other roots below are joined
        // with no separator added.
        if (directory.empty() || (directory.back() != '/' && directory.back() != '\\')) {
            directory += '/';
        }
        return GetAbsolutePath(directory + path);
    }
    if (root == "QZ_TSY_DATA") {
        return GetAbsolutePath(GetDataDirectory() + path);
    }
    if (root == "USER_HOME") {
        return GetAbsolutePath(GetHomeDirectory() + path);
    }
    if (root == "USER_TEMP") {
        return GetAbsolutePath(GetConfigDirectory() + path);
    }
    QZLOG_WARNING("Unhandled RelativePathRoot '%s'", root.c_str());
    return path;
}
