// One channel-mixer plug-in library, named by a mixer descriptor of the manifests, from which the
// state makes the mixer of each channel that names this mixer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChannelMixerDescriptor.h"
#include "ChannelMixerPluginInterface.h"
#include "SharedLibrary.h"

class ChannelMixer;
class TSYState;

class ChannelMixerPlugin {
public:
    // Loads the library named by the descriptor's SharedObject from the first of the directories
    // that has it. Only absolute directories are searched, and a SharedObject that is not a plain
    // library name (one holding a directory or "..") loads nothing. The descriptor stays with the
    // state.
    ChannelMixerPlugin(const ChannelMixerDescriptor* descriptor, const std::vector<std::string>& searchDirectories);
    ~ChannelMixerPlugin();
    ChannelMixerPlugin(const ChannelMixerPlugin&) = delete;
    ChannelMixerPlugin& operator=(const ChannelMixerPlugin&) = delete;

    // Checks the library's plug-in interface and hands it the server's logging settings; false
    // when the plug-in cannot be used.
    bool Init();
    // A mixer bound to the channel, made with the mixer's settings overridden by the channel's,
    // or null. The caller still has to initialize it.
    std::unique_ptr<ChannelMixer> CreateChannelMixer(const std::string& channelName,
                                                     const ConfigurationSettingsMap& channelSettings,
                                                     TSYState* state);

    const ChannelMixerDescriptor* GetDescriptor() const { return descriptor; }
    // The file the library was loaded from; empty when none loaded.
    const std::string& GetLibraryName() const { return library->GetName(); }

    // False (with the reason in `error`) for a SharedObject that names a directory or holds "..".
    static bool IsPlainLibraryName(const std::string& sharedObject, std::string& error);

private:
    const ChannelMixerDescriptor* descriptor;
    std::unique_ptr<SharedLibrary> library;
    const IChannelMixerPluginInterface* table = nullptr;
};
