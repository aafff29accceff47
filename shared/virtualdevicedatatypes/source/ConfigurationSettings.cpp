/*
 * Turns JSON objects into configuration settings. One path fills a plain name-to-setting map with
 * whatever each value converts to. The other feeds a registry, coercing each value to a declared
 * property's type or declaring a hidden property from the value's own kind. Both stop at the first
 * member that fails.
 */
#include "ConfigurationSettings.h"

#include <memory>

#include "JsonValueAccess.h"
#include "Log.h"
#include "PlainRecord.h"
#include "PropertyManifestParser.h"
#include "VariantConversions.h"

bool ConvertJsonObjectToConfigurationSettings(const std::string& what, const Json::Value& value,
                                              ConfigurationSettingsMap& settings) {
    if (!value.isObject()) {
        QZLOG_ERROR("setting contains unexpected %s type (expected object)", what.c_str());
        return false;
    }
    for (const std::string& name : value.getMemberNames()) {
        qz::cfg::ConfigurationSetting setting;
        if (!ConvertJsonToVariant("Configuaration setting '" + name + "'", value[name], *setting.mutable_value())) {
            return false;
        }
        // A name already in the map is overwritten.
        settings[name] = std::move(setting);
    }
    return true;
}

std::string ConfigurationSettingToString(const qz::cfg::ConfigurationSetting& setting) {
    return VariantToString(setting.value(), false);
}

bool ParseConfigurationSettings(const Json::Value& root, const std::string& key,
                                ConfigurationSettingsRegistry& registry) {
    // A missing section, a non-object root and an explicit null all give null here, and none is an
    // error.
    const Json::Value& section = MemberOf(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isObject()) {
        QZLOG_ERROR("%s is expected to be an object", key.c_str());
        return false;
    }
    for (const std::string& name : section.getMemberNames()) {
        QZLOG_TRACE("processing %s '%s'...", key.c_str(), name.c_str());
        const std::string settingContext = "Configuration setting '" + name + "'";
        const std::string propertyContext = "Configuration property '" + name + "'";
        // Held by a unique_ptr until registered, so every early return frees it.
        auto setting = std::make_unique<qz::cfg::ConfigurationSetting>();
        setting->set_name(name);
        if (!ConvertJsonToVariant(settingContext, section[name], *setting->mutable_value())) {
            return false;
        }
        // For example, an integer under a property declared with a float type becomes a float. A
        // value that cannot fit is refused with its text shown.
        if (const qz::cfg::ConfigurationProperty* declared = registry.Properties().Find(name)) {
            const std::string& type = declared->common_property().type();
            if (!CoerceVariantToType(*setting->mutable_value(), type, registry.Types())) {
                QZLOG_PLAIN_ERROR("%s has defined Type %s but value %s", settingContext.c_str(), type.c_str(),
                                  VariantToString(setting->value(), false).c_str());
                return false;
            }
        } else {
            auto property = std::make_unique<qz::cfg::ConfigurationProperty>();
            qz::cfg::CommonProperty* common = property->mutable_common_property();
            common->set_name(name);
            common->set_user_visible(false);
            common->set_type(GetVariantTypeName(setting->value().value_case()));
            // The default is set before completion, so CompleteProperty checks the derived type
            // against it rather than inventing one.
            common->mutable_default_value()->CopyFrom(setting->value());
            if (!CompleteProperty(propertyContext, registry.Types(), *common)) {
                return false;
            }
            // The name was just found absent, so Register displaces nothing and its null result
            // needs no handling.
            registry.Properties().Register(name, property.release());
        }
        // This registry never merges, so a setting of that name from an earlier call is displaced;
        // the dropped result deletes it.
        registry.Settings().Register(name, setting.release());
    }
    return true;
}
