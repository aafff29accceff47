// The sending end of events (a publisher).
#pragma once

#include "AChannelMessage.h"
#include "AMessageWriter.h"

// Keeps the context and address it was created with and returns them unchanged.
class AMessagePipeEventSender : public AMessageWriter {
public:
    AMessagePipeEventSender(AMessageContext* context, const MessageAddress& address)
        : context(context), address(address) {}

    AMessageContext* GetContext() const override { return context; }
    const MessageAddress& GetAddress() const override { return address; }

    // A new empty event, which carries a channel id and name besides the type name and payload,
    // ready for SendNext.
    virtual std::unique_ptr<AChannelMessage> CreateChannelMessage() = 0;

private:
    AMessageContext* context;
    MessageAddress address;
};
