// Turns channel descriptors into producer or observer channels, and received channel events into
// channel data. The channel types live in a process-wide registrar, filled with the built-in
// types by the first factory of the process.
//
// A producer needs the factory's event sender and an observer its event listener; a factory made
// without them (the server's) only decodes data. Channels point into the factory's descriptors,
// so the factory must outlive them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AChannelMessage.h"
#include "AMessageContext.h"
#include "AMessagePipeEventListener.h"
#include "AMessagePipeEventSender.h"
#include "Channel.h"
#include "ChannelDescriptor.h"
#include "IData.h"
#include "Log.h"

class ChannelFactory;

// Makes the channel of one type for a role; null when it cannot.
using ChannelCreator = std::function<std::unique_ptr<Channel>(ChannelFactory*, ChannelDescriptor*, ChannelRole)>;
// Decodes one received event of one type into data; null for anything else.
using DataCreator = std::function<std::unique_ptr<IData>(AMessageContext*, const AChannelMessage*)>;

class ChannelFactory {
public:
    class Registrar {
    public:
        static Registrar& GetInstance();

        // Registers a channel type under its display name, whose events have the full type name
        // `eventTypeName`. A known display name gets the new channel creator; every registration
        // adds its data creator.
        void Register(const std::string& displayName, const std::string& eventTypeName,
                      ChannelCreator channelCreator, DataCreator dataCreator);
        // An empty function when the display name is not registered.
        ChannelCreator GetChannelCreator(const std::string& displayName) const;
        // Every data creator, in registration order.
        std::vector<DataCreator> GetDataCreators() const;
        size_t GetChannelTypeCount() const;
        // The data of the first creator registered for the message's type name that decodes it;
        // null when none does. The creators are found by the type name, not tried one by one.
        std::unique_ptr<IData> CreateData(AMessageContext* context, const AChannelMessage* message) const;

    private:
        Registrar() = default;

        mutable std::shared_mutex mutex;
        std::map<std::string, ChannelCreator> channelCreators;
        std::vector<DataCreator> dataCreators;
        std::unordered_map<std::string, std::vector<DataCreator>> dataCreatorsByType;
    };

    // Registers the built-in channel types when the registrar holds none yet.
    ChannelFactory(AMessageContext* context, AMessagePipeEventSender* sender,
                   AMessagePipeEventListener* listener);
    ~ChannelFactory();

    ChannelFactory(const ChannelFactory&) = delete;
    ChannelFactory& operator=(const ChannelFactory&) = delete;

    // Takes every descriptor of the list, which is left empty. The first descriptor of a name
    // wins; later ones of that name are deleted.
    void AddChannelDescriptors(std::vector<std::unique_ptr<ChannelDescriptor>>& descriptors);
    // The descriptor of the name, made with the given type and producer when there is none yet.
    // Owned by the factory.
    ChannelDescriptor* CreateChannelDescriptor(const std::string& name, const std::string& type,
                                               const std::string& defaultProducer);
    ChannelDescriptor* FindChannelDescriptor(const std::string& name) const;

    // The channel for a descriptor of this factory, or null (logged).
    std::unique_ptr<Channel> CreateChannel(const std::string& name, ChannelRole role);
    std::unique_ptr<Channel> CreateChannel(ChannelDescriptor* descriptor, ChannelRole role);

    // The producer or the observer of one channel type, made from this factory's context and its
    // sender or listener.
    template <class Producer, class Observer>
    std::unique_ptr<Channel> CreateChannelOfType(ChannelDescriptor* descriptor, ChannelRole role);

    // The data of a received channel event, or null when no channel type decodes it.
    std::unique_ptr<IData> CreateChannelData(const AChannelMessage* message) const;

    AMessageContext* GetContext() const { return context; }
    AMessagePipeEventSender* GetEventSender() const { return eventSender; }
    AMessagePipeEventListener* GetEventListener() const { return eventListener; }

private:
    std::map<std::string, std::unique_ptr<ChannelDescriptor>> descriptors;
    AMessageContext* context;
    AMessagePipeEventSender* eventSender;
    AMessagePipeEventListener* eventListener;
};

template <class Producer, class Observer>
std::unique_ptr<Channel> ChannelFactory::CreateChannelOfType(ChannelDescriptor* descriptor,
                                                             ChannelRole role) {
    switch (role) {
        case qz::ch::CHANNEL_ROLE_PRODUCER: {
            auto producer = std::make_unique<Producer>(context, descriptor);
            producer->SetEventSender(eventSender);
            return producer;
        }
        case qz::ch::CHANNEL_ROLE_OBSERVER:
            return std::make_unique<Observer>(context, eventListener, descriptor);
        default:
            QZLOG_ERROR("Failed to create channel for %s - invalid channel role",
                        descriptor != nullptr ? descriptor->ChannelName.c_str() : "");
            return nullptr;
    }
}
