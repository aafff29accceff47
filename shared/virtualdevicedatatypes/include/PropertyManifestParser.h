// Reading the type sections and the properties of a device-property manifest into the property
// model. Every rejection is logged with a context text that says where in the manifest the
// problem is, and the parser returns false; what was registered before stays registered.
#pragma once

#include <functional>
#include <string>

#include <json/json.h>

#include "PropertyTypeRegistry.h"
#include "properties.pb.h"

// Called for each finished property with its JSON value; the property lives only for the call.
using PropertyCallback = std::function<bool(const Json::Value& value, const qz::cfg::CommonProperty& property)>;

// Reads, in order, "Constants", "EnumerationTypes", "SimpleTypes", "ArrayTypes" and
// "PropertyCategories" (each may be missing), stopping at the first that fails. Later sections
// see what earlier ones registered.
bool ParsePropertyTypes(const Json::Value& root, PropertyTypeRegistry& registry);

// Reads every member of the object under `key` as a property named by the member, completes it
// and hands it to the callback. A missing key is no error.
bool ParseProperties(const std::string& context, const Json::Value& object, const std::string& key,
                     PropertyTypeRegistry& registry, PropertyCallback callback);

// Fills in the label, description and visibility a property lacks, and its type from its default
// or its default from its type; checks that type and default agree (which may convert the
// default).
bool CompleteProperty(const std::string& context, const PropertyTypeRegistry& registry,
                      qz::cfg::CommonProperty& property);

// A display label from an identifier: "MaxFrameRate" gives "Max frame rate", "Max_Rate" gives
// "Max Rate"; runs of capitals stay together.
std::string MakeLabelFromName(const std::string& identifier);

// The path taken from a named root: "NONE", "QZSDK", "QZ_TSY_DATA", "USER_HOME" or "USER_TEMP".
// An absolute path, root "NONE" or an unknown root (with a warning) give the path unchanged.
std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& path);
