/*
 * Reads typed values out of jsoncpp values. Each type comes in three flavours: TryGet fills out
 * and reports success, Get also logs "does not exist" on failure, and the default-value overload
 * returns the fallback instead. The value passed is the field itself, already looked up, and name
 * serves only in log messages. Ints and doubles may also come as strings, read from the number at
 * their start.
 */
#include "JsonFieldUtils.h"

#include <sstream>

#include "Log.h"

namespace {

bool IsNumber(const Json::Value& value) {
    // Integers of either sign and reals count; bool does not, although jsoncpp could convert it.
    return value.type() == Json::intValue || value.type() == Json::uintValue || value.type() == Json::realValue;
}

// Reads a number at the start of a text the way a stream does: leading blanks skipped, the rest
// of the text ignored.
template <typename Number>
bool ReadLeadingNumber(const std::string& text, Number& number) {
    // e.g. " 42abc" reads 42 and "abc" fails; for int32_t an out-of-range "99999999999" sets
    // failbit and fails.
    std::istringstream stream(text);
    stream >> number;
    return !stream.fail();
}

}  // namespace

bool TryGetBoolField(const Json::Value& value, const std::string& name, bool& out) {
    out = false;
    // Only a genuine JSON bool counts; "true" as a string or 1 as a number is refused without a
    // log line.
    if (!value.isBool()) {
        return false;
    }
    out = value.asBool();
    return true;
}

bool GetBoolField(const Json::Value& value, const std::string& name, bool& out) {
    if (TryGetBoolField(value, name, out)) {
        return true;
    }
    QZLOG_ERROR("%s field does not exist", name.c_str());
    return false;
}

bool GetBoolField(const Json::Value& value, const std::string& name, const bool& defaultValue) {
    bool out = false;
    return TryGetBoolField(value, name, out) ? out : defaultValue;
}

bool TryGetIntField(const Json::Value& value, const std::string& name, int32_t& out) {
    out = 0;
    // Null, which is what a missing member looks up as, fails quietly, leaving the "does not
    // exist" line to the Get flavour.
    if (value.isNull()) {
        return false;
    }
    if (IsNumber(value)) {
        // Whole numbers within 32 bits, reals like 3.0 included.
        if (value.isInt()) {
            out = value.asInt();
            return true;
        }
        // 3.5 lands here, and so does 3000000000, too large for 32 bits; the Get flavour then logs
        // a second line.
        QZLOG_ERROR("%s field contains a double instead of an int, value will not convert without truncation",
                    name.c_str());
        return false;
    }
    if (value.isString()) {
        int32_t number = 0;
        if (ReadLeadingNumber(value.asString(), number)) {
            out = number;
            return true;
        }
        QZLOG_ERROR("%s field string does not contain an int", name.c_str());
        return false;
    }
    QZLOG_ERROR("%s field is not an int", name.c_str());
    return false;
}

bool GetIntField(const Json::Value& value, const std::string& name, int32_t& out) {
    if (TryGetIntField(value, name, out)) {
        return true;
    }
    QZLOG_ERROR("%s field does not exist", name.c_str());
    return false;
}

// Any failure, a logged type error included, returns defaultValue.
int32_t GetIntField(const Json::Value& value, const std::string& name, const int32_t& defaultValue) {
    int32_t out = 0;
    return TryGetIntField(value, name, out) ? out : defaultValue;
}

bool TryGetDoubleField(const Json::Value& value, const std::string& name, double& out) {
    out = 0;
    if (value.isNull()) {
        return false;
    }
    if (IsNumber(value)) {
        // Unsigned or signed values beyond 2^53 lose precision when converted to double.
        out = value.asDouble();
        return true;
    }
    if (value.isString()) {
        double number = 0;
        if (ReadLeadingNumber(value.asString(), number)) {
            out = number;
            return true;
        }
        QZLOG_ERROR("%s field string does not contain a double", name.c_str());
        return false;
    }
    QZLOG_ERROR("%s field is not a double", name.c_str());
    return false;
}

bool GetDoubleField(const Json::Value& value, const std::string& name, double& out) {
    if (TryGetDoubleField(value, name, out)) {
        return true;
    }
    QZLOG_ERROR("%s field does not exist", name.c_str());
    return false;
}

double GetDoubleField(const Json::Value& value, const std::string& name, const double& defaultValue) {
    double out = 0;
    return TryGetDoubleField(value, name, out) ? out : defaultValue;
}

// Unlike the other TryGet functions, this one logs its own error and takes the name first.
bool TryGetStringField(const std::string& name, const Json::Value& value, std::string& out) {
    if (value.isString()) {
        out = value.asString();
        return true;
    }
    QZLOG_ERROR("expected string for %s field", name.c_str());
    out.clear();
    return false;
}

bool TryGetStringField(const std::string& objectName, const Json::Value& object, const std::string& memberName,
                       std::string& out, bool optional, const std::string& defaultValue) {
    // out starts as defaultValue, so a missing optional member keeps the default, while a present
    // member that is not a string logs and fails even when optional.
    out = defaultValue;
    // Member lookups on arrays and scalars throw in the JSON library: they simply have no members.
    bool present = object.isObject() && object.isMember(memberName);
    if (present) {
        const Json::Value& member = object[memberName];
        if (member.isString()) {
            out = member.asString();
            return true;
        }
    } else if (optional) {
        return true;
    }
    QZLOG_ERROR("expected string for %s.%s field", objectName.c_str(), memberName.c_str());
    return false;
}
