// The mixer of one channel, made by a plug-in's create function and destroyed only through the
// plug-in's destroy function. The server calls it on its main thread only, one call at a time.
#pragma once

#include <memory>
#include <string>

#include "IData.h"
#include "ProducerData.h"

class IChannelMixer {
public:
    // Asked once after create; false makes the server discard the mixer.
    virtual bool Initialize() = 0;
    // Reworks one batch of the channel's producer data in place: entries may be dropped, replaced,
    // merged or added. What remains is stored as the channel's latest data and published. Every
    // entry must hold data of the channel's type; a batch that does not, or a call that throws, is
    // dropped by the server.
    virtual void MixProducerData(ProducerDataBatch& batch) = 0;
    // Takes absolute data from a client: the event's full type name and its serialized bytes,
    // merged into what the mixer holds or replacing it. `result` receives new channel data to
    // publish, or stays empty.
    virtual void SetAbsoluteData(std::shared_ptr<IData>& result, const std::string& typeName,
                                 const std::string& data, bool merge) = 0;
    // The absolute data held now; false when the mixer has no absolute-data support.
    virtual bool GetAbsoluteData(std::string& typeName, std::string& data) = 0;
    // True when something was reset.
    virtual bool ResetAbsoluteData() = 0;
    // The channel's last producer went away (right after ResetAbsoluteData).
    virtual void ProducersGone() = 0;

protected:
    // Only the plug-in's destroy function deletes a mixer.
    ~IChannelMixer() = default;
};
