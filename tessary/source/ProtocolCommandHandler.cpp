#include "ProtocolCommandHandler.h"

#include "AMessagePipeEventListener.h"
#include "RemoteDeviceHandler.h"
#include "SocketServerClient.h"
#include "TSYComms.h"
#include "TessaryUtils.h"
#include "tsyrequests.pb.h"

ProtocolCommandHandler::ProtocolCommandHandler(TSYComms* comms, TSYState* state)
    : ACommandHandler(kProtocolHandler, comms, state), sharedMemoryManager(comms->GetSharedMemoryManager()) {}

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
    MessageAddress mapped;
    std::string error;
    if (!TessaryUtils::MapHostAddressToDevice(comms->GetRemoteDeviceHandler(), message->senderIdentity, address,
                                              hostRole, mapped, error)) {
        return SendGenericError(error);
    }
    Reply reply;
    reply.set_address(mapped.ToString());
    return SendReply(reply);
}

bool ProtocolCommandHandler::OnGetServerEventAddress(AMessage* message) {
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
    return SendMappedAddress<qz::tsy::CreateServerDataEventListenerAddress::Reply>(
        message, listener->GetAddress(), TessaryUtils::kHostRoleForward);
}

bool ProtocolCommandHandler::OnMapRemotePort(AMessage* message) {
    qz::tsy::MapRemotePort request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    RemoteDeviceHandler* remotes = comms->GetRemoteDeviceHandler();
    SocketServerClient* remote = remotes != nullptr ? remotes->FindRemoteClient(message->senderIdentity) : nullptr;
    if (remote == nullptr) {
        return SendGenericError(message->senderIdentity.empty()
                                    ? "Cannot map remote ports from host"
                                    : "Unknown remote client '" + message->senderIdentity + "'");
    }
    const int32_t hostRole = request.host_role() ? TessaryUtils::kHostRoleForward : TessaryUtils::kHostRoleReverse;
    int32_t localPort = 0;
    if (!remote->FindPairedLocalPort(hostRole, request.port(), localPort) &&
        !remote->CreatePairedLocalPort(hostRole, request.port(), localPort)) {
        return SendGenericError("failed to map remote port to local");
    }
    qz::tsy::MapRemotePort::Reply reply;
    reply.set_local_port(localPort);
    return SendReply(reply);
}

bool ProtocolCommandHandler::OnPing(AMessage* /*message*/) {
    return SendReply(qz::tsy::Ping::Reply());
}
