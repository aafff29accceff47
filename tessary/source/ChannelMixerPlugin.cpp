#include "ChannelMixerPlugin.h"

#include "ChannelMixer.h"
#include "ExecutableUtils.h"
#include "Log.h"

ChannelMixerPlugin::ChannelMixerPlugin(const ChannelMixerDescriptor* descriptor,
                                       const std::vector<std::string>& searchDirectories)
    : descriptor(descriptor), library(descriptor->SharedObject, GetSharedLibraryExtensions(), searchDirectories) {}

ChannelMixerPlugin::~ChannelMixerPlugin() = default;

bool ChannelMixerPlugin::Init() {
    if (!library.IsLoaded()) {
        QZLOG_ERROR("Failed to initialize ChannelMixerPlugin %s due to missing library %s", descriptor->Name.c_str(),
                    descriptor->SharedObject.c_str());
        return false;
    }
    if (library.DoResolveSymbol("GetChannelMixerPluginInterface") == nullptr) {
        QZLOG_ERROR("Library %s does not export GetChannelMixerPluginInterface", library.GetName().c_str());
        return false;
    }
    // The plug-in interface table is not served by this server yet.
    QZLOG_ERROR("Library %s: channel-mixer plug-ins are not supported by this server; ignoring",
                library.GetName().c_str());
    return initialized;
}

std::unique_ptr<ChannelMixer> ChannelMixerPlugin::CreateChannelMixer(const std::string& channelName,
                                                                     const ConfigurationSettingsMap& channelSettings,
                                                                     TSYState* state) {
    if (!initialized) {
        QZLOG_ERROR("Failed to create channel mixer, need to call Init() first");
        return nullptr;
    }
    return std::make_unique<ChannelMixer>(state, channelName);
}
