// Property values (qz::cfg::Variant) to and from JSON, coercion to a declared property type, the
// type name of a value's kind, and display text.
#pragma once

#include <string>

#include <json/json.h>

#include "PropertyTypeRegistry.h"
#include "properties.pb.h"

// Replaces the variant's value with the JSON value. `context` names the value in the error
// records. Fails on null at any depth, on arrays of mixed or nested kinds and on numbers outside
// the range of the variant's integer or float.
bool ConvertJsonToVariant(const std::string& context, const Json::Value& value, qz::cfg::Variant& out);

// The JSON form of a set variant; false (logged) for an unset one.
bool ConvertVariantToJson(const qz::cfg::Variant& variant, Json::Value& out);

// Converts the variant to the declared type where the rules allow (a text to a number, boolean,
// enumerant or JSON value; an integer to a float; integers to a float list; an empty list to the
// type's default). False when the value does not fit; only text conversions log why.
bool CoerceVariantToType(qz::cfg::Variant& variant, const std::string& typeName,
                         const PropertyTypeRegistry& registry);

// Stores the text as a string value, then coerces it to the type.
bool SetVariantFromText(const std::string& typeName, const std::string& text, const PropertyTypeRegistry& registry,
                        qz::cfg::Variant& variant);

// The built-in type name of a value kind (the variant's case number); empty for none.
std::string GetVariantTypeName(int valueCase);

// Display text: strings in double quotes when `quoteStrings`, lists in brackets, maps in braces.
std::string VariantToString(const qz::cfg::Variant& variant, bool quoteStrings);

// A float or integer value as a float; anything else logs a warning and gives the fallback.
float GetVariantFloat(const std::string& name, const qz::cfg::Variant& variant, float fallback);
