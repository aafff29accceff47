// Typed reads of JSON fields with uniform error records. `name` is used in messages only; a field
// missing from its object reads as a null value. The default forms take their default by const
// reference, so that a variable passed as the third argument picks the out form.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

// Booleans only; anything else gives false (out false) without a record.
bool TryGetBoolField(const Json::Value& value, const std::string& name, bool& out);
// As TryGetBoolField, but anything else logs "<name> field does not exist".
bool GetBoolField(const Json::Value& value, const std::string& name, bool& out);
bool GetBoolField(const Json::Value& value, const std::string& name, const bool& defaultValue);

// Whole numbers within 32 bits (3 and 3.0 alike), or texts that begin with one (" 42abc").
// Refusals other than null are logged; out is 0.
bool TryGetIntField(const Json::Value& value, const std::string& name, int32_t& out);
bool GetIntField(const Json::Value& value, const std::string& name, int32_t& out);
int32_t GetIntField(const Json::Value& value, const std::string& name, const int32_t& defaultValue);

// Every number, or texts that begin with one. Refusals other than null are logged; out is 0.
bool TryGetDoubleField(const Json::Value& value, const std::string& name, double& out);
bool GetDoubleField(const Json::Value& value, const std::string& name, double& out);
double GetDoubleField(const Json::Value& value, const std::string& name, const double& defaultValue);

// A text value is copied out; anything else logs "expected string for <name> field" and empties out.
bool TryGetStringField(const std::string& name, const Json::Value& value, std::string& out);

// `out` first takes `defaultValue`. A text member is copied out. A member of another type, or a
// missing member that is not `optional`, logs "expected string for <objectName>.<memberName>
// field" and gives false. A value that is not an object has no members.
bool TryGetStringField(const std::string& objectName, const Json::Value& object, const std::string& memberName,
                       std::string& out, bool optional = false, const std::string& defaultValue = "");
