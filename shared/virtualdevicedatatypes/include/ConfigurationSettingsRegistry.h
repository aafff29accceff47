// Declared settings of a program: the property types, the declared configuration properties and
// the settings read so far. Owns what it holds; not copyable.
#pragma once

#include <string>

#include "PropertyTypeRegistry.h"
#include "SimpleRegistry.h"
#include "configurationsettings.pb.h"

class ConfigurationSettingsRegistry {
public:
    using PropertyRegistry = SimpleRegistry<std::string, qz::cfg::ConfigurationProperty>;
    using SettingRegistry = SimpleRegistry<std::string, qz::cfg::ConfigurationSetting>;

    ConfigurationSettingsRegistry() = default;
    ~ConfigurationSettingsRegistry() {
        properties.DeleteAll();
        settings.DeleteAll();
    }

    ConfigurationSettingsRegistry(const ConfigurationSettingsRegistry&) = delete;
    ConfigurationSettingsRegistry& operator=(const ConfigurationSettingsRegistry&) = delete;

    PropertyTypeRegistry& Types() { return types; }
    const PropertyTypeRegistry& Types() const { return types; }
    PropertyRegistry& Properties() { return properties; }
    const PropertyRegistry& Properties() const { return properties; }
    SettingRegistry& Settings() { return settings; }
    const SettingRegistry& Settings() const { return settings; }

private:
    PropertyTypeRegistry types;
    PropertyRegistry properties;
    SettingRegistry settings;
};
