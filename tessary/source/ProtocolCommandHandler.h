// The requests any client needs before it can take part: where the server's events, data events
// and heartbeats can be heard, a data-event listener for a producing device, the server's
// shared-memory blocks and their portable configurations, and a ping.
// Addresses are mapped for the asking client, so that one on a remote device gets an address it
// can reach.
#pragma once

#include "ACommandHandler.h"
#include "MessageAddress.h"
#include "portablesharedmemoryconfiguration.pb.h"

class SharedMemoryManager;

class ProtocolCommandHandler : public ACommandHandler {
public:
    ProtocolCommandHandler(TSYComms* comms, TSYState* state);

    void RegisterCommands(CommandMap& commandMap) override;

    bool OnGetServerEventAddress(AMessage* message);
    bool OnGetServerDataEventBroadcastAddress(AMessage* message);
    bool OnGetServerHeartbeatEventAddress(AMessage* message);
    bool OnCreateServerDataEventListenerAddress(AMessage* message);
    // For clients on a remote device: the local port paired with a port of their device.
    bool OnMapRemotePort(AMessage* message);
    bool OnPing(AMessage* message);

    // Shared memory (ProtocolSharedMemoryRequests.cpp); each event they publish goes out before
    // the reply.
    bool OnCreateServerSharedMemory(AMessage* message);
    bool OnFindServerSharedMemory(AMessage* message);
    bool OnResizeServerSharedMemory(AMessage* message);
    bool OnDeleteServerSharedMemory(AMessage* message);
    bool OnSetPortableSharedMemoryConfiguration(AMessage* message);
    bool OnClearPortableSharedMemoryConfiguration(AMessage* message);
    bool OnGetPortableSharedMemoryConfiguration(AMessage* message);

private:
    // Maps the address for the request's sender and answers with a Reply of type `Reply` carrying
    // it, or with the mapping's error.
    template <typename Reply>
    bool SendMappedAddress(const AMessage* message, const MessageAddress& address, int hostRole);
    // Sets the block's portable configuration (null: clears it) and answers with `reply` once the
    // devices follow it, or with the error.
    bool ConfigurePortable(const std::string& name, const qz::tsy::PortableSharedMemoryConfiguration* configuration,
                           const google::protobuf::MessageLite& reply);

    // The comms hub's; made before the handlers.
    SharedMemoryManager* sharedMemoryManager;
};
