// An event: a message that also names the channel it belongs to. The server's own events carry
// an empty channel name and id 0.
#pragma once

#include <cstdint>
#include <string>

#include "AMessage.h"

class AChannelMessage : public AMessage {
public:
    virtual int32_t GetChannelId() const = 0;
    virtual const std::string& GetChannelName() const = 0;
    virtual void SetChannelId(int32_t channelId) = 0;
    virtual void SetChannelName(const std::string& channelName) = 0;
};
