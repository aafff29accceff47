// The common base of every channel object: an id, a role and the channel's descriptor.
#pragma once

#include <cstdint>

#include "ChannelDescriptor.h"
#include "channels.pb.h"

using ChannelRole = qz::ch::ChannelRole;

class Channel {
public:
    Channel() = default;
    virtual ~Channel() = default;

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int32_t GetChannelId() const { return channelId; }
    // Given by whoever registers the channel; 0 until then.
    void SetChannelId(int32_t id) { channelId = id; }
    ChannelRole GetRole() const { return role; }
    void SetRole(ChannelRole newRole) { role = newRole; }
    // Not owned: a factory's channel points into the factory's descriptor map.
    ChannelDescriptor* GetDescriptor() const { return descriptor; }
    void SetDescriptor(ChannelDescriptor* newDescriptor) { descriptor = newDescriptor; }

protected:
    int32_t channelId = 0;
    ChannelRole role = qz::ch::CHANNEL_ROLE_OBSERVER;
    ChannelDescriptor* descriptor = nullptr;
};
