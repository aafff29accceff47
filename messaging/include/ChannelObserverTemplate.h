// The observer of one channel type: takes hellos and events of type E, and queues a D made from
// every event that decodes.
#pragma once

#include <memory>
#include <string>

#include "ChannelObserver.h"

template <class E, class D>
class ChannelObserverTemplate : public ChannelObserver {
public:
    // Subscribes the listener to hellos and to events of type E; a transport failure propagates
    // as zmq::error_t.
    ChannelObserverTemplate(AMessageContext* context, AMessagePipeEventListener* listener,
                            ChannelDescriptor* descriptor)
        : ChannelObserver(context, listener) {
        SetDescriptor(descriptor);
        if (listener != nullptr) {
            listener->Subscribe(EventTypeName());
        }
    }

    bool AcceptsMessageType(const std::string& typeName) const override {
        return typeName == EventTypeName() || ChannelObserver::AcceptsMessageType(typeName);
    }

    // An event of type E that decodes is queued (true); anything else gets the base handling.
    bool HandleMessage(const AChannelMessage* message) override {
        E event;
        if (GetContext() != nullptr && GetContext()->DecodeMessage(message, event)) {
            PushNewData(std::make_shared<D>(event));
            return true;
        }
        return ChannelObserver::HandleMessage(message);
    }

    static const std::string& EventTypeName() {
        static const std::string name = E::default_instance().GetTypeName();
        return name;
    }
};
