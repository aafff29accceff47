// The pipe factory of one messaging context. It resolves logical addresses, makes and caches
// pipes per (address, pipe name) and kind, and owns the context's remote device handler. Pipes
// belong to the provider: callers give them back with DisposePipe and never delete them.
#pragma once

#include <cstddef>

#include <string>

#include "AMessagePipeEventListener.h"
#include "AMessagePipeEventSender.h"
#include "AMessagePipeRequestReply.h"
#include "MessageAddress.h"

class AMessageContext;
class RemoteDeviceHandler;

class AMessagePipeProvider {
public:
    virtual ~AMessagePipeProvider() = default;

    // Disposes of every pipe, forgets resolved ports and disconnects every remote device.
    virtual void Cleanup() = 0;
    virtual AMessageContext* GetContext() const = 0;
    virtual RemoteDeviceHandler* GetRemoteDeviceHandler() const = 0;
    // The concrete address behind an address's logical name (NONE when it cannot be resolved).
    // `forceNew` takes a fresh port for a socket address.
    virtual MessageAddress Resolve(const MessageAddress& address, bool forceNew) = 0;
    // Each returns the cached pipe of that kind for (address, pipe name) or makes one; null when
    // no pipe could be made. A server binds, a client connects; senders and listeners connect
    // when `connect` is true and bind otherwise (the flag is not looked at for a cached pipe).
    virtual AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address,
                                                            const std::string& pipeName) = 0;
    virtual AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address,
                                                            const std::string& pipeName) = 0;
    virtual AMessagePipeEventSender* GetEventSender(const MessageAddress& address,
                                                    const std::string& pipeName, bool connect) = 0;
    virtual AMessagePipeEventListener* GetEventListener(const MessageAddress& address,
                                                        const std::string& pipeName,
                                                        bool connect) = 0;
    // The request/reply client of GetRequestReplyClient, counted per user: each open is undone
    // by one ReleaseSharedPipe, and the last release disposes of the pipe. For users that come
    // and go, such as the devices that share one address.
    virtual AMessagePipeRequestReply* OpenSharedRequestReplyClient(const MessageAddress& address,
                                                                   const std::string& pipeName) = 0;
    virtual void ReleaseSharedPipe(AMessagePipe* pipe) = 0;
    // Pipes opened shared that some user still holds.
    virtual size_t GetSharedPipeCount() const = 0;
    // Forgets and deletes one of this provider's pipes (closing its socket).
    virtual void DisposePipe(AMessagePipe* pipe) = 0;
    // Marks every pipe aborted: from then on their receives and sends return at once.
    virtual void AbortAllPipes() = 0;
};
