// The process-wide entry point of the transport: one messaging context per address, and the
// standard addresses of the system.
#pragma once

#include "AMessageContext.h"
#include "MessageAddress.h"

class AMessageManager {
public:
    // Deletes every context (closing all pipes) and ends the ZeroMQ context; returns at once.
    virtual void Shutdown() = 0;
    virtual ~AMessageManager() = default;

    // LOOPBACK:default
    virtual MessageAddress GetDefaultLocalAddress() = 0;
    // The server that this process's clients talk to: QZ_TSY_ADDRESS, else the only registered
    // server, else the default server address.
    virtual MessageAddress GetServerAddress() = 0;
    // SOCKET:localhost:17975
    virtual MessageAddress GetDefaultServerAddress() = 0;
    // NONE:
    virtual MessageAddress GetNullAddress() = 0;
    // The context of the address, made on first request; never null. Owned by the manager.
    virtual AMessageContext* GetOrCreateContext(const MessageAddress& address) = 0;
    // The existing context of the address, or null.
    virtual AMessageContext* FindContext(const MessageAddress& address) = 0;
};
