// The definition of one channel, from a manifest or from a sparse device that registers it.
// Kept header-only: the channel classes of the messaging library point at descriptors without
// linking this library.
#pragma once

#include <string>

#include "ConfigurationSettingsMap.h"
#include "descriptors.pb.h"
#include "tsy.pb.h"

class ChannelDescriptor {
public:
    ChannelDescriptor(const std::string& name, const std::string& label, const std::string& type,
                      const std::string& defaultProducer, bool resizable, bool userVisible)
        : ChannelName(name),
          ChannelLabel(label),
          ChannelType(type),
          DefaultProducer(defaultProducer),
          Resizable(resizable),
          UserVisible(userVisible) {}

    // A description carries no label: the name stands in for it. Its role is not kept here.
    explicit ChannelDescriptor(const qz::descriptors::data::ChannelDescription& description)
        : ChannelName(description.name()),
          ChannelLabel(description.name()),
          ChannelType(description.type()),
          DefaultProducer(description.default_producer()),
          Resizable(description.resizable()),
          UserVisible(description.user_visible()) {}

    explicit ChannelDescriptor(const qz::tsy::ChannelInfo& info)
        : ChannelName(info.name()),
          ChannelLabel(info.label()),
          ChannelType(info.type()),
          DefaultProducer(info.default_producer()),
          Resizable(info.resizable()),
          UserVisible(info.user_visible()) {}

    virtual ~ChannelDescriptor() = default;

    // The same channel: name and type agree. Label, producer, mixer and flags do not take part.
    bool operator==(const ChannelDescriptor& other) const {
        return ChannelName == other.ChannelName && ChannelType == other.ChannelType;
    }
    bool operator!=(const ChannelDescriptor& other) const { return !(*this == other); }

    std::string ChannelName;
    std::string ChannelLabel;
    // The channel type's display name.
    std::string ChannelType;
    // The sparse device mapped as producer when nothing else is.
    std::string DefaultProducer;
    // The channel-mixer descriptor that merges several producers; empty for none.
    std::string Mixer;
    ConfigurationSettingsMap MixerSettings;
    bool Resizable = false;
    bool UserVisible = true;
};
