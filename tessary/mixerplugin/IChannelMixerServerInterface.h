// What the server offers the mixer of one channel: the producers of the channel and listening to
// their changes. Handed to the plug-in's create function; valid until the mixer is destroyed.
#pragma once

#include <vector>

#include "ChannelMixerProducer.h"
#include "IChannelMixerListener.h"

class IChannelMixerServerInterface {
public:
    // Not for the plug-in to call: the server owns this object.
    virtual ~IChannelMixerServerInterface() = default;
    // Registers a listener once; registering it again changes nothing. Not owned.
    virtual void AddListener(IChannelMixerListener* listener) = 0;
    // Removes the listener; an unknown one is ignored.
    virtual void RemoveListener(IChannelMixerListener* listener) = 0;
    // The devices producing the channel now.
    virtual std::vector<ChannelMixerProducer> GetProducers() = 0;
};
