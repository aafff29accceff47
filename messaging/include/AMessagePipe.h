// The base every pipe shares exactly once: its context, its address and the aborted flag.
#pragma once

#include <atomic>

#include "MessageAddress.h"

class AMessageContext;

class AMessagePipe {
public:
    virtual ~AMessagePipe() = default;

    virtual AMessageContext* GetContext() const = 0;
    // The concrete address the socket was bound or connected to.
    virtual const MessageAddress& GetAddress() const = 0;

    // Once aborted, receives return nothing and sends fail at once, without touching the socket.
    // Set by the provider's AbortAllPipes and never cleared; read from any thread.
    bool IsAborted() const { return aborted.load(std::memory_order_relaxed); }
    void Abort() { aborted.store(true, std::memory_order_relaxed); }

private:
    std::atomic<bool> aborted{false};
};
