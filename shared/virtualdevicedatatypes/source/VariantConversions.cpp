/*
 * Converts between JSON values, the Variant message that holds property values, and text.
 * ConvertJsonToVariant recurses into arrays and objects, and ConvertVariantToJson goes the other
 * way. CoerceVariantToType fits a Variant to a named property type: it resolves simple types
 * through PropertyTypeRegistry, turns text into booleans, numbers, enumerants or parsed JSON, and
 * widens integers to floats. VariantToString and GetVariantTypeName give text for log messages and
 * for types derived from values.
 */
#include "VariantConversions.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "Log.h"
#include "PlainRecord.h"
#include "StringUtils.h"

using qz::cfg::Variant;

namespace {

// CoerceVariantToType uses this so that an empty list of any kind can stand in for a list-typed
// default.
bool IsListCase(int valueCase) {
    switch (valueCase) {
        case Variant::kStringList:
        case Variant::kIntegerList:
        case Variant::kFloatList:
        case Variant::kBoolList:
        case Variant::kNamedMapList:
            return true;
        default:
            return false;
    }
}

int ListLength(const Variant& variant) {
    switch (variant.value_case()) {
        case Variant::kStringList:
            return variant.string_list().value_size();
        case Variant::kIntegerList:
            return variant.integer_list().value_size();
        case Variant::kFloatList:
            return variant.float_list().value_size();
        case Variant::kBoolList:
            return variant.bool_list().value_size();
        case Variant::kNamedMapList:
            return variant.named_map_list().value_size();
        default:
            return 0;
    }
}

// These are the built-in types whose value is a float list, matching the float-list defaults in
// GetBuiltInTypeDefault.
bool IsFloatListType(const std::string& name) {
    return name == "floatList" || name == "point2" || name == "point3" || name == "vec3" || name == "vec4" ||
           name == "quat" || name == "rgb" || name == "rgba";
}

// Every element is converted first, and the list kind is then chosen from the first element. An
// empty array becomes an empty string list, an array of objects becomes a named map list, and an
// array of arrays is rejected with one of the two errors below.
bool ConvertJsonArrayToVariant(const std::string& context, const Json::Value& array, Variant& out) {
    std::vector<Variant> elements(array.size());
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        if (!ConvertJsonToVariant(context + "." + std::to_string(i), array[i], elements[i])) {
            return false;
        }
    }
    if (elements.empty()) {
        out.mutable_string_list()->Clear();
        return true;
    }
    // Integers and floats may mix, and once an integer meets a float the kind stays float, so [1,
    // 2.5] and [2.5, 1, 3] both end as float lists. Any other mix, such as [1, "a"], fails.
    int kind = elements.front().value_case();
    for (const Variant& element : elements) {
        int elementCase = element.value_case();
        if (elementCase == kind) {
            continue;
        }
        bool numbers = (kind == Variant::kInteger || kind == Variant::kFloat) &&
                       (elementCase == Variant::kInteger || elementCase == Variant::kFloat);
        if (!numbers) {
            QZLOG_ERROR("Array in %s must have homogenous elements", context.c_str());
            return false;
        }
        kind = Variant::kFloat;
    }
    switch (kind) {
        case Variant::kString: {
            qz::cfg::StringList list;
            for (const Variant& element : elements) {
                list.add_value(element.string());
            }
            out.mutable_string_list()->Swap(&list);
            return true;
        }
        case Variant::kInteger: {
            qz::cfg::IntList list;
            for (const Variant& element : elements) {
                list.add_value(element.integer());
            }
            out.mutable_integer_list()->Swap(&list);
            return true;
        }
        case Variant::kFloat: {
            qz::cfg::FloatList list;
            for (const Variant& element : elements) {
                // Integers above 2^24 lose precision when they become floats.
                list.add_value(element.value_case() == Variant::kInteger ? static_cast<float>(element.integer())
                                                                         : element.float_());
            }
            out.mutable_float_list()->Swap(&list);
            return true;
        }
        case Variant::kBoolean: {
            qz::cfg::BoolList list;
            for (const Variant& element : elements) {
                list.add_value(element.boolean());
            }
            out.mutable_bool_list()->Swap(&list);
            return true;
        }
        case Variant::kNamedMap: {
            qz::cfg::NamedMapList list;
            for (const Variant& element : elements) {
                list.add_value()->CopyFrom(element.named_map());
            }
            out.mutable_named_map_list()->Swap(&list);
            return true;
        }
        case Variant::kStringList:
        case Variant::kIntegerList:
        case Variant::kFloatList:
        case Variant::kBoolList:
            QZLOG_ERROR("Array in %s must consist of scalar elements (not lists)", context.c_str());
            return false;
        default:
            QZLOG_ERROR("Unexpected value in %s", context.c_str());
            return false;
    }
}

// The map is built aside and swapped into out only after every member has converted, so a failure
// leaves out unchanged.
bool ConvertJsonObjectToVariant(const std::string& context, const Json::Value& object, Variant& out) {
    qz::cfg::NamedMap map;
    // Member names come out in ascending byte order.
    for (const std::string& name : object.getMemberNames()) {
        Variant value;
        if (!ConvertJsonToVariant(context + "." + name, object[name], value)) {
            return false;
        }
        qz::cfg::NamedMapFieldEntry* entry = map.add_members();
        entry->set_key(name);
        entry->mutable_value()->Swap(&value);
    }
    out.mutable_named_map()->Swap(&map);
    return true;
}

// out is reset to an empty object first, and a key that repeats in the map keeps only its last
// value.
bool ConvertNamedMapToJson(const qz::cfg::NamedMap& map, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    for (const qz::cfg::NamedMapFieldEntry& entry : map.members()) {
        Json::Value value;
        if (!ConvertVariantToJson(entry.value(), value)) {
            return false;
        }
        out[entry.key()] = value;
    }
    return true;
}

template <typename List>
Json::Value ScalarListToJson(const List& list) {
    Json::Value array(Json::arrayValue);
    for (const auto& value : list.value()) {
        array.append(Json::Value(value));
    }
    return array;
}

Json::Value FloatListToJson(const qz::cfg::FloatList& list) {
    Json::Value array(Json::arrayValue);
    for (float value : list.value()) {
        array.append(Json::Value(static_cast<double>(value)));
    }
    return array;
}

// The cast selects Json::Value's 64-bit integer constructor for each element.
Json::Value IntListToJson(const qz::cfg::IntList& list) {
    Json::Value array(Json::arrayValue);
    for (int64_t value : list.value()) {
        array.append(Json::Value(static_cast<Json::Int64>(value)));
    }
    return array;
}

// Reads a number from the start of the text, as strtoll or strtof do. `complete` tells whether
// nothing but the number was there.
bool ReadInteger(const std::string& text, int64_t& value, bool& complete) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(begin, &end, 10);
    // end == begin means no digits were read, and ERANGE means the value did not fit in a long
    // long. strtoll skips leading white space, so " 42" reads 42 with complete true, while "42 "
    // reads 42 with complete false.
    if (end == begin || errno == ERANGE) {
        return false;
    }
    value = parsed;
    complete = *end == '\0';
    return true;
}

bool ReadFloat(const std::string& text, float& value, bool& complete) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    float parsed = std::strtof(begin, &end);
    // Only an overflow to infinity is refused. An underflow that sets ERANGE keeps its tiny or
    // zero result, and text such as "inf" parses to infinity without ERANGE, so it is accepted.
    if (end == begin || (errno == ERANGE && std::isinf(parsed))) {
        return false;
    }
    value = parsed;
    complete = *end == '\0';
    return true;
}

// Called for a text value and a base other than "string". Boolean words match case-sensitively, so
// "True" fails. Integers and floats must fill the whole text: "12abc" fails, although the variant
// has already been set to 12. An enumeration base matches enumerant names case-insensitively and
// stores the enumerant's own spelling. Any other base parses the text as one JSON document, so
// "[1, 2]" becomes an integer list.
bool CoerceText(Variant& variant, const std::string& base, const PropertyTypeRegistry& registry) {
    const std::string text = variant.string();
    if (base == "boolean") {
        if (text == "true" || text == "1" || text == "yes" || text == "y" || text == "t") {
            variant.set_boolean(true);
            return true;
        }
        if (text == "false" || text == "0" || text == "no" || text == "n" || text == "f") {
            variant.set_boolean(false);
            return true;
        }
        QZLOG_PLAIN_ERROR("Unexpected value for boolean: %s", text.c_str());
        return false;
    }
    if (base == "integer") {
        int64_t value = 0;
        bool complete = false;
        if (!ReadInteger(text, value, complete)) {
            QZLOG_PLAIN_ERROR("Unexpected value for integer: %s", text.c_str());
            return false;
        }
        variant.set_integer(value);
        if (!complete) {
            QZLOG_PLAIN_ERROR("Unexpected value for integer: %s", text.c_str());
            return false;
        }
        return true;
    }
    if (base == "float") {
        float value = 0;
        bool complete = false;
        if (!ReadFloat(text, value, complete)) {
            QZLOG_PLAIN_ERROR("Unexpected value for float: %s", text.c_str());
            return false;
        }
        variant.set_float_(value);
        if (!complete) {
            QZLOG_PLAIN_ERROR("Unexpected value for float: %s", text.c_str());
            return false;
        }
        return true;
    }
    // "any" keeps the text as a string.
    if (base == "any") {
        return true;
    }
    if (const qz::cfg::Enumeration* enumeration = registry.Enumerations().Find(base)) {
        const std::string wanted = ToLower(text);
        for (const qz::cfg::Enumerant& enumerant : enumeration->enumerants()) {
            if (ToLower(enumerant.name()) == wanted) {
                variant.set_string(enumerant.name());
                return true;
            }
        }
        QZLOG_PLAIN_ERROR("Unrecognized enumerant '%s' for '%s'", text.c_str(), base.c_str());
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value document;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &document, &errors)) {
        QZLOG_PLAIN_ERROR("Failed to convert from string: %s", errors.c_str());
        return false;
    }
    return ConvertJsonToVariant(text, document, variant);
}

// Declared ahead because WriteNamedMap and WriteVariant call each other.
void WriteVariant(std::ostream& stream, const Variant& variant, bool quote);

void WriteNamedMap(std::ostream& stream, const qz::cfg::NamedMap& map) {
    stream << "{";
    for (int i = 0; i < map.members_size(); ++i) {
        if (i > 0) {
            stream << ", ";
        }
        stream << '"' << map.members(i).key() << "\": ";
        WriteVariant(stream, map.members(i).value(), true);
    }
    stream << "}";
}

template <typename List, typename Write>
void WriteList(std::ostream& stream, const List& list, Write write) {
    stream << "[";
    for (int i = 0; i < list.value_size(); ++i) {
        if (i > 0) {
            stream << ", ";
        }
        write(list.value(i));
    }
    stream << "]";
}

// Produces text for messages, not JSON. Strings are never escaped, string-list elements are never
// quoted whatever quote says, and string values inside named maps are always quoted. Floats use
// the stream's default formatting.
void WriteVariant(std::ostream& stream, const Variant& variant, bool quote) {
    switch (variant.value_case()) {
        case Variant::VALUE_NOT_SET:
            stream << "(not set)";
            break;
        case Variant::kString:
            if (quote) {
                stream << '"' << variant.string() << '"';
            } else {
                stream << variant.string();
            }
            break;
        case Variant::kInteger:
            stream << variant.integer();
            break;
        case Variant::kFloat:
            stream << variant.float_();
            break;
        case Variant::kBoolean:
            stream << (variant.boolean() ? "true" : "false");
            break;
        case Variant::kStringList:
            WriteList(stream, variant.string_list(), [&](const std::string& value) { stream << value; });
            break;
        case Variant::kIntegerList:
            WriteList(stream, variant.integer_list(), [&](int64_t value) { stream << value; });
            break;
        case Variant::kFloatList:
            WriteList(stream, variant.float_list(), [&](float value) { stream << value; });
            break;
        case Variant::kBoolList:
            WriteList(stream, variant.bool_list(), [&](bool value) { stream << (value ? "true" : "false"); });
            break;
        case Variant::kNamedMap:
            WriteNamedMap(stream, variant.named_map());
            break;
        case Variant::kNamedMapList:
            WriteList(stream, variant.named_map_list(),
                      [&](const qz::cfg::NamedMap& map) { WriteNamedMap(stream, map); });
            break;
        default:
            stream << "(unsupported setting data type " << static_cast<int>(variant.value_case()) << ")";
            break;
    }
}

}  // namespace

// Each JSON type maps to one Variant case. Null is rejected at any depth, because arrays and
// objects convert their members through this same function.
bool ConvertJsonToVariant(const std::string& context, const Json::Value& value, Variant& out) {
    switch (value.type()) {
        case Json::nullValue:
            QZLOG_ERROR("%s cannot contain null value", context.c_str());
            return false;
        case Json::intValue:
            out.set_integer(value.asInt64());
            return true;
        case Json::uintValue:
            // Above the signed 64-bit range a number has no integer value to hold it.
            if (!value.isInt64()) {
                QZLOG_ERROR("%s holds %s, which is out of range for an integer", context.c_str(),
                            value.asString().c_str());
                return false;
            }
            out.set_integer(value.asInt64());
            return true;
        case Json::realValue: {
            double number = value.asDouble();
            // Finite doubles beyond float range are refused, e.g. 1e39. Smaller values are rounded
            // to the nearest float, so 0.1 is stored approximately.
            if (std::isfinite(number) && std::fabs(number) > FLT_MAX) {
                QZLOG_ERROR("%s holds %g, which is out of range for a float", context.c_str(), number);
                return false;
            }
            out.set_float_(static_cast<float>(number));
            return true;
        }
        case Json::stringValue:
            out.set_string(value.asString());
            return true;
        case Json::booleanValue:
            out.set_boolean(value.asBool());
            return true;
        case Json::arrayValue:
            return ConvertJsonArrayToVariant(context, value, out);
        case Json::objectValue:
            return ConvertJsonObjectToVariant(context, value, out);
    }
    QZLOG_ERROR("Unexpected value in %s", context.c_str());
    return false;
}

// Floats come back as doubles holding the float's value, and an unset Variant fails. An empty list
// of any kind becomes [], which ConvertJsonToVariant reads back as an empty string list.
bool ConvertVariantToJson(const Variant& variant, Json::Value& out) {
    switch (variant.value_case()) {
        case Variant::kString:
            out = Json::Value(variant.string());
            return true;
        case Variant::kInteger:
            out = Json::Value(static_cast<Json::Int64>(variant.integer()));
            return true;
        case Variant::kFloat:
            out = Json::Value(static_cast<double>(variant.float_()));
            return true;
        case Variant::kBoolean:
            out = Json::Value(variant.boolean());
            return true;
        case Variant::kStringList:
            out = ScalarListToJson(variant.string_list());
            return true;
        case Variant::kIntegerList:
            out = IntListToJson(variant.integer_list());
            return true;
        case Variant::kFloatList:
            out = FloatListToJson(variant.float_list());
            return true;
        case Variant::kBoolList:
            out = ScalarListToJson(variant.bool_list());
            return true;
        case Variant::kNamedMap:
            return ConvertNamedMapToJson(variant.named_map(), out);
        case Variant::kNamedMapList: {
            Json::Value array(Json::arrayValue);
            for (const qz::cfg::NamedMap& map : variant.named_map_list().value()) {
                Json::Value object;
                if (!ConvertNamedMapToJson(map, object)) {
                    return false;
                }
                array.append(object);
            }
            out = array;
            return true;
        }
        default:
            QZLOG_ERROR("Unexpected variant type %d not processed", static_cast<int>(variant.value_case()));
            return false;
    }
}

// Adjusts the variant in place to typeName, after stepping through one simple type. For a built-in
// base with a default, the variant must already have that default's kind, except that an empty
// list of any kind is replaced by the default. For example, [] for "vec3" becomes {0, 0, 0}, while
// 1.5 for "integer" fails. Bases without a built-in default, such as enumerations, array types and
// "any", accept any value that is not text, unchanged.
bool CoerceVariantToType(Variant& variant, const std::string& typeName, const PropertyTypeRegistry& registry) {
    const std::string base = registry.ResolveBaseType(typeName);
    // A "string" base skips text conversion, so the text is kept exactly, and the check at the end
    // passes because the kinds match.
    if (base != "string" && variant.value_case() == Variant::kString) {
        return CoerceText(variant, base, registry);
    }
    const int valueCase = variant.value_case();
    if (valueCase == Variant::kInteger && base == "float") {
        variant.set_float_(static_cast<float>(variant.integer()));
        return true;
    }
    // This widens, for example, [1, 2, 3] given for "vec3" into the float list {1, 2, 3}.
    if (valueCase == Variant::kIntegerList && IsFloatListType(base)) {
        qz::cfg::FloatList list;
        for (int64_t value : variant.integer_list().value()) {
            list.add_value(static_cast<float>(value));
        }
        variant.mutable_float_list()->Swap(&list);
        return true;
    }
    if ((valueCase == Variant::kNamedMap && base == "namedMap") ||
        (valueCase == Variant::kNamedMapList && base == "namedMapList")) {
        return true;
    }
    Variant fallback;
    if (GetBuiltInTypeDefault(base, fallback) && fallback.value_case() != valueCase) {
        if (IsListCase(valueCase) && ListLength(variant) == 0) {
            variant.Swap(&fallback);
            return true;
        }
        return false;
    }
    return true;
}

// Stores the text first so that CoerceVariantToType treats it as input text; for a "string" type
// the text is kept as given.
bool SetVariantFromText(const std::string& typeName, const std::string& text, const PropertyTypeRegistry& registry,
                        Variant& variant) {
    variant.set_string(text);
    return CoerceVariantToType(variant, typeName, registry);
}

// Returns an empty name for an unset Variant. Each non-empty name is one of the built-in type
// names, so a type derived from a Default is always built in.
std::string GetVariantTypeName(int valueCase) {
    switch (valueCase) {
        case Variant::kString:
            return "string";
        case Variant::kInteger:
            return "integer";
        case Variant::kFloat:
            return "float";
        case Variant::kBoolean:
            return "boolean";
        case Variant::kStringList:
            return "stringList";
        case Variant::kIntegerList:
            return "integerList";
        case Variant::kFloatList:
            return "floatList";
        case Variant::kBoolList:
            return "booleanList";
        case Variant::kNamedMap:
            return "namedMap";
        case Variant::kNamedMapList:
            return "namedMapList";
        default:
            return "";
    }
}

std::string VariantToString(const Variant& variant, bool quoteStrings) {
    std::ostringstream stream;
    WriteVariant(stream, variant, quoteStrings);
    return stream.str();
}

// Accepts a float or an integer. Any other case, including an unset value, is logged with name and
// returns fallback.
float GetVariantFloat(const std::string& name, const Variant& variant, float fallback) {
    switch (variant.value_case()) {
        case Variant::kFloat:
            return variant.float_();
        case Variant::kInteger:
            return static_cast<float>(variant.integer());
        default:
            QZLOG_WARNING("Expected float or integer for '%s', got type %d", name.c_str(),
                          static_cast<int>(variant.value_case()));
            return fallback;
    }
}
