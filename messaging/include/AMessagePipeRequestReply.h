// A request/reply pipe: a client (sends requests, receives replies) or a server (receives
// requests, sends replies), reading and writing over one shared AMessagePipe.
#pragma once

#include <string>

#include "AMessageReader.h"
#include "AMessageWriter.h"

class AMessagePipeRequestReply : public AMessageReader, public AMessageWriter {
public:
    AMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address,
                             const std::string& localIdentity)
        : localIdentity(localIdentity), context(context), address(address) {}

    AMessageContext* GetContext() const override { return context; }
    const MessageAddress& GetAddress() const override { return address; }

    // Sent as the first frame of everything this pipe sends.
    std::string senderIdentity;
    // The pipe name the pipe was created under; used in log messages.
    const std::string localIdentity;

private:
    AMessageContext* context;
    MessageAddress address;
};
