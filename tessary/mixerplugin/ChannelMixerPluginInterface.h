// The entry of a channel-mixer plug-in library. The library exports one C function,
// GetChannelMixerPluginInterface, that returns its interface table (or null); the table stays
// valid while the library is loaded.
//
// A plug-in is loaded into the server process and exchanges the server's own in-memory types
// (text, settings, producer data, channel data), so it is built with these headers and the
// headers they include, and does not link the server's libraries: it resolves them from the
// program that loads it, sharing one logger, one channel-type registrar and one copy of the
// generated wire types.
#pragma once

#include <cstdint>
#include <string>

#include "ChannelMixerProducer.h"
#include "ConfigurationSettingsMap.h"
#include "IChannelMixer.h"
#include "IChannelMixerListener.h"
#include "IChannelMixerServerInterface.h"

struct IChannelMixerPluginInterface {
    // Must be sizeof(IChannelMixerPluginInterface), 40.
    uint32_t size;
    // Must return kChannelMixerPluginVersion.
    int32_t (*version)();
    // Sets up the plug-in's logging from command-line words: argv[0] is a placeholder program
    // name, argv[1] the library's file name, then the words that reproduce the server's logging
    // settings; argv[argc] is null. False refuses the plug-in.
    bool (*initLogging)(int32_t argc, char** argv);
    // A mixer for the channel, or null. Every setting carries its name (the map key) in its
    // `name` field; the channel's mixer settings override the mixer's own of the same name.
    IChannelMixer* (*create)(const std::string& mixerName, const std::string& channelName,
                             const ConfigurationSettingsMap& settings, IChannelMixerServerInterface* server);
    // Destroys a mixer made by create.
    void (*destroy)(IChannelMixer* mixer);
};

constexpr uint32_t kChannelMixerPluginInterfaceSize = 40;
constexpr int32_t kChannelMixerPluginVersion = 1;
static_assert(sizeof(IChannelMixerPluginInterface) == kChannelMixerPluginInterfaceSize,
              "the interface table is 40 bytes on every 64-bit build");

#define CHANNEL_MIXER_PLUGIN_ENTRY_NAME "GetChannelMixerPluginInterface"
using GetChannelMixerPluginInterfaceFunction = const IChannelMixerPluginInterface* (*)();

// Declares the entry with C linkage and default visibility; the plug-in defines it.
#define CHANNEL_MIXER_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
