/*
 * Answers the protocol requests of clients: the addresses of the server's event, data-event
 * broadcast and heartbeat pipes, a new data-event listener for a device, mapping a device port to
 * a local one, and a ping. The address replies all go through SendMappedAddress. It asks comms to
 * translate the address for the requester and answers from comms's callback. A requester with a
 * sender identity has its answer set aside under a token, so that other requests are served while
 * the mapping completes. OnMapRemotePort also sets its answer aside and runs the port pairing on
 * the named remote client.
 */
#include "ProtocolCommandHandler.h"

#include <memory>

#include "AMessagePipeEventListener.h"
#include "RemoteDeviceHandler.h"
#include "SocketServerClient.h"
#include "TSYComms.h"
#include "TessaryUtils.h"
#include "tsyrequests.pb.h"

// Dereferences comms to keep its shared memory manager, so comms must be non-null when the handler
// is built.
ProtocolCommandHandler::ProtocolCommandHandler(TSYComms* comms, TSYState* state)
    : ACommandHandler(kProtocolHandler, comms, state), sharedMemoryManager(comms->GetSharedMemoryManager()) {}

// Ties each request message type to its handler in commandMap.
void ProtocolCommandHandler::RegisterCommands(CommandMap& commandMap) {
    Bind<qz::tsy::GetServerEventAddress>(commandMap, &ProtocolCommandHandler::OnGetServerEventAddress);
    Bind<qz::tsy::GetServerDataEventBroadcastAddress>(commandMap,
                                                      &ProtocolCommandHandler::OnGetServerDataEventBroadcastAddress);
    Bind<qz::tsy::GetServerHeartbeatEventAddress>(commandMap,
                                                  &ProtocolCommandHandler::OnGetServerHeartbeatEventAddress);
    Bind<qz::tsy::CreateServerDataEventListenerAddress>(commandMap,
                                                        &ProtocolCommandHandler::OnCreateServerDataEventListenerAddress);
    Bind<qz::tsy::CreateServerSharedMemory>(commandMap, &ProtocolCommandHandler::OnCreateServerSharedMemory);
    Bind<qz::tsy::FindServerSharedMemory>(commandMap, &ProtocolCommandHandler::OnFindServerSharedMemory);
    Bind<qz::tsy::ResizeServerSharedMemory>(commandMap, &ProtocolCommandHandler::OnResizeServerSharedMemory);
    Bind<qz::tsy::DeleteServerSharedMemory>(commandMap, &ProtocolCommandHandler::OnDeleteServerSharedMemory);
    Bind<qz::tsy::SetPortableSharedMemoryConfiguration>(
        commandMap, &ProtocolCommandHandler::OnSetPortableSharedMemoryConfiguration);
    Bind<qz::tsy::ClearPortableSharedMemoryConfiguration>(
        commandMap, &ProtocolCommandHandler::OnClearPortableSharedMemoryConfiguration);
    Bind<qz::tsy::GetPortableSharedMemoryConfiguration>(
        commandMap, &ProtocolCommandHandler::OnGetPortableSharedMemoryConfiguration);
    Bind<qz::tsy::MapRemotePort>(commandMap, &ProtocolCommandHandler::OnMapRemotePort);
    Bind<qz::tsy::Ping>(commandMap, &ProtocolCommandHandler::OnPing);
}

template <typename Reply>
bool ProtocolCommandHandler::SendMappedAddress(const AMessage* message, const MessageAddress& address,
                                               int hostRole) {
    // A requester on a device may have to wait for a port pairing: its answer is set aside.
    const std::string token = message->senderIdentity.empty() ? std::string() : SetAnswerAside();
    comms->MapAddressForRequester(message->senderIdentity, address, hostRole,
                                  [this, token](bool success, const MessageAddress& mapped, const std::string& error) {
                                      AnswerSetAside(token, [&] {
                                          if (!success) {
                                              SendGenericError(error);
                                              return;
                                          }
                                          Reply reply;
                                          reply.set_address(mapped.ToString());
                                          SendReply(reply);
                                      });
                                  });
    // Returns true at once: the reply or the error is sent from the callback, which for a
    // set-aside answer may run after this returns.
    return true;
}

bool ProtocolCommandHandler::OnGetServerEventAddress(AMessage* message) {
    // A missing events sender gives a default MessageAddress, which is still mapped and sent.
    AMessagePipeEventSender* sender = comms->GetEventsSender();
    return SendMappedAddress<qz::tsy::GetServerEventAddress::Reply>(
        message, sender != nullptr ? sender->GetAddress() : MessageAddress(), TessaryUtils::kHostRoleReverse);
}

bool ProtocolCommandHandler::OnGetServerDataEventBroadcastAddress(AMessage* message) {
    return SendMappedAddress<qz::tsy::GetServerDataEventBroadcastAddress::Reply>(
        message, dataEventSender != nullptr ? dataEventSender->GetAddress() : MessageAddress(),
        TessaryUtils::kHostRoleReverse);
}

bool ProtocolCommandHandler::OnGetServerHeartbeatEventAddress(AMessage* message) {
    return SendMappedAddress<qz::tsy::GetServerHeartbeatEventAddress::Reply>(
        message, comms->GetServerDescriptor().heartbeatAddress, TessaryUtils::kHostRoleReverse);
}

bool ProtocolCommandHandler::OnCreateServerDataEventListenerAddress(AMessage* message) {
    qz::tsy::CreateServerDataEventListenerAddress request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    std::string refusal;
    AMessagePipeEventListener* listener =
        comms->CreateDataEventListener(static_cast<uint32_t>(request.device_id()), &refusal);
    if (listener == nullptr) {
        return SendGenericError(refusal.empty() ? std::string("failed to create listener")
                                                : "failed to create listener: " + refusal);
    }
    // The listener's address is mapped with the forward host role, while the server's own pipes
    // above use the reverse role.
    return SendMappedAddress<qz::tsy::CreateServerDataEventListenerAddress::Reply>(
        message, listener->GetAddress(), TessaryUtils::kHostRoleForward);
}

bool ProtocolCommandHandler::OnMapRemotePort(AMessage* message) {
    qz::tsy::MapRemotePort request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const std::string sender = message->senderIdentity;
    // A port pairing needs a remote client, and a host requester has none to pair with.
    if (sender.empty()) {
        return SendGenericError("Cannot map remote ports from host");
    }
    // A true host_role selects the forward role and a false one the reverse role.
    const int32_t hostRole = request.host_role() ? TessaryUtils::kHostRoleForward : TessaryUtils::kHostRoleReverse;
    const int32_t devicePort = static_cast<int32_t>(request.port());
    // The map and answer lambdas are separate copies handed to comms, so the port and the success
    // flag live in shared state that both of them see.
    auto localPort = std::make_shared<int32_t>(0);
    auto mapped = std::make_shared<bool>(false);
    const std::string token = SetAnswerAside();
    // Reuses an existing pairing for this role and device port before creating one; mapped stays
    // false if both calls fail.
    auto map = [hostRole, devicePort, localPort, mapped](SocketServerClient& remote) {
        *mapped = remote.FindPairedLocalPort(hostRole, devicePort, *localPort) ||
                  remote.CreatePairedLocalPort(hostRole, devicePort, *localPort);
    };
    // Checks in order a refusal from comms, then whether the client was found, then whether the
    // mapping worked. The local port is sent only when all three pass.
    auto answer = [this, token, sender, localPort, mapped](bool found, const std::string& refusal) {
        AnswerSetAside(token, [&] {
            if (!refusal.empty()) {
                SendGenericError(refusal);
            } else if (!found) {
                SendGenericError("Unknown remote client '" + sender + "'");
            } else if (!*mapped) {
                SendGenericError("failed to map remote port to local");
            } else {
                qz::tsy::MapRemotePort::Reply reply;
                reply.set_local_port(*localPort);
                SendReply(reply);
            }
        });
    };
    comms->RunWithRemoteClient(sender, map, answer);
    return true;
}

// Replies with an empty Ping reply without decoding the message.
bool ProtocolCommandHandler::OnPing(AMessage* /*message*/) {
    return SendReply(qz::tsy::Ping::Reply());
}
