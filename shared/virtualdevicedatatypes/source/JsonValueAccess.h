// Reads of manifest values that never throw: the JSON library throws when asked for a member of
// a non-object or for the text of an array, and a malformed manifest must only be refused.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

// The member, or a null value when `object` is not an object or lacks it.
inline const Json::Value& MemberOf(const Json::Value& object, const std::string& key) {
    static const Json::Value kNull;
    if (!object.isObject()) {
        return kNull;
    }
    const Json::Value* member = object.find(key.data(), key.data() + key.size());
    return member != nullptr ? *member : kNull;
}

// Whether the object has the member, even one written as null.
inline bool HasMember(const Json::Value& object, const std::string& key) {
    return object.isObject() && object.find(key.data(), key.data() + key.size()) != nullptr;
}

// A text unchanged; numbers and booleans written out. False for null, arrays and objects.
inline bool TextFormOf(const Json::Value& value, std::string& out) {
    if (value.isString() || value.isNumeric() || value.isBool()) {
        out = value.asString();
        return true;
    }
    return false;
}

// A boolean, or a number (non-zero is true). False for anything else.
inline bool BoolFormOf(const Json::Value& value, bool& out) {
    if (value.isBool() || value.isNumeric()) {
        out = value.asBool();
        return true;
    }
    return false;
}

// A whole number within 32 bits (a boolean counts as 0 or 1). False for anything else.
inline bool Int32FormOf(const Json::Value& value, int32_t& out) {
    if (value.isBool() || value.isInt() || (value.isDouble() && value.isConvertibleTo(Json::intValue))) {
        out = value.asInt();
        return true;
    }
    return false;
}
