// What a mixer hears about the producers of its channel: a plug-in object registered through
// IChannelMixerServerInterface::AddListener. The server calls it on its main thread only.
#pragma once

#include "ChannelMixerProducer.h"

class IChannelMixerListener {
public:
    // Never called by the server; a listener belongs to its plug-in.
    virtual ~IChannelMixerListener() = default;
    // A device started producing the channel.
    virtual void ProducerAdded(ChannelMixerProducer producer) = 0;
    // A device stopped producing the channel, or was unregistered.
    virtual void ProducerRemoved(ChannelMixerProducer producer) = 0;
};
