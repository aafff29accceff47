// One channel-mixer plug-in library, named by a mixer descriptor of the manifests, from which the
// state makes the mixer of each channel that names this mixer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChannelMixerDescriptor.h"
#include "SharedLibrary.h"

class ChannelMixer;
class TSYState;

class ChannelMixerPlugin {
public:
    // Loads the library named by the descriptor's SharedObject from the first of the directories
    // that has it. The descriptor stays with the state.
    ChannelMixerPlugin(const ChannelMixerDescriptor* descriptor, const std::vector<std::string>& searchDirectories);
    ~ChannelMixerPlugin();

    // Checks the library's plug-in interface; false when the plug-in cannot be used.
    bool Init();
    // A mixer bound to the channel, or null.
    std::unique_ptr<ChannelMixer> CreateChannelMixer(const std::string& channelName,
                                                     const ConfigurationSettingsMap& channelSettings,
                                                     TSYState* state);

    const ChannelMixerDescriptor* GetDescriptor() const { return descriptor; }

private:
    const ChannelMixerDescriptor* descriptor;
    SharedLibrary library;
    bool initialized = false;
};
