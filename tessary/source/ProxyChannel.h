// The server's record of one channel that a sparse device registered. It owns the descriptor
// built from the device's description; the state registers a copy of it.
#pragma once

#include <memory>

#include "Channel.h"
#include "descriptors.pb.h"

class ProxyChannel : public Channel {
public:
    explicit ProxyChannel(const qz::descriptors::data::ChannelDescription& description);
    ~ProxyChannel() override;

private:
    std::unique_ptr<ChannelDescriptor> ownDescriptor;
};
