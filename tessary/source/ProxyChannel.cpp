/*
 * Makes a channel from a registered description: it owns the descriptor it points to and takes the
 * described role.
 */
#include "ProxyChannel.h"

ProxyChannel::ProxyChannel(const qz::descriptors::data::ChannelDescription& description)
    : ownDescriptor(std::make_unique<ChannelDescriptor>(description)) {
    SetDescriptor(ownDescriptor.get());
    SetRole(description.role());
}

ProxyChannel::~ProxyChannel() = default;
