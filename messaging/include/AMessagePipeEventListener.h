// The receiving end of events (a subscriber). It receives nothing until it subscribes.
#pragma once

#include <string>

#include "AMessageReader.h"

class AMessagePipeEventListener : public AMessageReader {
public:
    AMessagePipeEventListener(AMessageContext* context, const MessageAddress& address)
        : context(context), address(address) {}

    AMessageContext* GetContext() const override { return context; }
    const MessageAddress& GetAddress() const override { return address; }

    // Receive every event whose type name starts with `prefix` (all events for an empty one).
    // A ZeroMQ failure propagates as zmq::error_t.
    virtual void Subscribe(const std::string& prefix) = 0;

private:
    AMessageContext* context;
    MessageAddress address;
};
