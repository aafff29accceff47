// Configuration settings: named values from a JSON object, above all the settings handed to
// channel-mixer plug-ins.
#pragma once

#include <string>

#include <json/json.h>

#include "ConfigurationSettingsMap.h"
#include "ConfigurationSettingsRegistry.h"

// Stores every member of the JSON object as a setting under its name (only the setting's value is
// set). `what` names the object in messages ("MixerSettings", "Settings"). On a failure the
// settings stored before it stay.
bool ConvertJsonObjectToConfigurationSettings(const std::string& what, const Json::Value& value,
                                              ConfigurationSettingsMap& settings);

// The value's display text, strings unquoted; "(not set)" without a value.
std::string ConfigurationSettingToString(const qz::cfg::ConfigurationSetting& setting);

// Reads the object under `key` into the registry's settings. A setting with a declared property
// is coerced to that property's type; one without declares a hidden property of its own kind,
// so a later setting of that name must keep to it.
bool ParseConfigurationSettings(const Json::Value& root, const std::string& key,
                                ConfigurationSettingsRegistry& registry);
