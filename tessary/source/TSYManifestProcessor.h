// Reads the server's JSON manifests, one file at a time, by the kind their "ManifestType" names:
// channels ("TSYChannel"), channel-mixer plug-ins ("TSYChannelMixer"), launchable device
// applications ("TSYDeviceApplication") and device properties ("TSYDeviceProperties").
//
// Of several manifests of one list kind, the last one's descriptors remain (with a warning naming
// it); default channel mappings and property definitions accumulate over all manifests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "ChannelDescriptor.h"
#include "ChannelMixerDescriptor.h"
#include "DeviceApplicationDescriptor.h"
#include "DevicePropertyRegistry.h"
#include "deviceproperties.pb.h"

class TSYManifestProcessor {
public:
    using ChannelDevicePairs = std::vector<std::pair<std::string, std::string>>;

    TSYManifestProcessor();
    ~TSYManifestProcessor();
    TSYManifestProcessor(const TSYManifestProcessor&) = delete;
    TSYManifestProcessor& operator=(const TSYManifestProcessor&) = delete;

    // True when the manifest was read and processed completely, or the path is empty.
    bool ProcessManifest(const std::string& path);

    bool ProcessTSYChannelManifest(const Json::Value& root);
    bool ProcessTSYChannelMixerManifest(const Json::Value& root);
    bool ProcessTSYDeviceApplicationManifest(const Json::Value& root);
    bool ProcessTSYDevicePropertyManifest(const Json::Value& root);

    bool ProcessTSYDevicePropertyGroup(const Json::Value& value, qz::cfg::DevicePropertyGroup& group);
    bool ProcessTSYChannelMessageMapping(const std::string& context, const Json::Value& value,
                                         qz::cfg::ChannelMessageMapping& mapping);
    bool ProcessTSYMessagePropertyMapping(const std::string& context, const Json::Value& value,
                                          qz::cfg::MessagePropertyMapping& mapping);
    bool ProcessTSYPropertyFieldMapping(const std::string& context, const Json::Value& value,
                                        qz::cfg::PropertyFieldMapping& mapping);

    // Drops everything collected.
    void Reset();

    // What was collected; the state takes the descriptors out of these lists.
    std::vector<std::unique_ptr<DeviceApplicationDescriptor>>& GetDeviceApplicationDescriptors() {
        return deviceApplicationDescriptors;
    }
    std::vector<std::unique_ptr<ChannelDescriptor>>& GetChannelDescriptors() { return channelDescriptors; }
    const ChannelDevicePairs& GetDefaultChannelMappings() const { return defaultChannelMappings; }
    std::vector<std::unique_ptr<ChannelMixerDescriptor>>& GetChannelMixerDescriptors() { return mixerDescriptors; }
    DevicePropertyRegistry& GetDevicePropertyRegistry() { return *deviceProperties; }
    // Hands the property model over and starts a fresh one.
    std::unique_ptr<DevicePropertyRegistry> TakeDevicePropertyRegistry();

    // A launch command text split at every run of white space: white space at the start gives an
    // empty first word, white space at the end adds none.
    static std::vector<std::string> SplitLaunchCommand(const std::string& text);

private:
    std::vector<std::unique_ptr<DeviceApplicationDescriptor>> deviceApplicationDescriptors;
    std::vector<std::unique_ptr<ChannelDescriptor>> channelDescriptors;
    ChannelDevicePairs defaultChannelMappings;
    std::vector<std::unique_ptr<ChannelMixerDescriptor>> mixerDescriptors;
    std::unique_ptr<DevicePropertyRegistry> deviceProperties;
    // The manifest being read, for the warning when it replaces an earlier one's descriptors.
    std::string currentManifest;
};
