// The definition of one channel-mixer plug-in from the manifests.
#pragma once

#include <string>

#include "ConfigurationSettingsMap.h"

class ChannelMixerDescriptor {
public:
    ChannelMixerDescriptor(const std::string& name, const std::string& sharedObject,
                           const ConfigurationSettingsMap& settings)
        : Name(name), SharedObject(sharedObject), Settings(settings) {}
    virtual ~ChannelMixerDescriptor() = default;

    // Name and library agree; the settings do not take part.
    bool operator==(const ChannelMixerDescriptor& other) const {
        return Name == other.Name && SharedObject == other.SharedObject;
    }
    bool operator!=(const ChannelMixerDescriptor& other) const { return !(*this == other); }

    std::string Name;
    // The plug-in library to load.
    std::string SharedObject;
    ConfigurationSettingsMap Settings;
};
