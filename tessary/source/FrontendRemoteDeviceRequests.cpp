// The front-end requests that connect and disconnect a remote device: its socket server, the
// server's announcement to it, and the mirroring of portable shared-memory blocks.
#include "FrontendCommandHandler.h"
#include "TSYComms.h"
#include "tsyrequests.pb.h"

namespace {

// The oldest device API level the server speaks to.
const uint32_t kMinimumDeviceLevel = 1;

}  // namespace

bool FrontendCommandHandler::OnConnectRemoteDevice(AMessage* message) {
    qz::tsy::ConnectRemoteDevice request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    std::string error;
    if (!comms->ConnectRemoteDevice(request.device_id(), request.port(), kMinimumDeviceLevel, error)) {
        return SendGenericError(error);
    }
    return SendReply(qz::tsy::ConnectRemoteDevice::Reply());
}

bool FrontendCommandHandler::OnDisconnectRemoteDevice(AMessage* message) {
    qz::tsy::DisconnectRemoteDevice request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    if (!comms->DisconnectRemoteDevice(request.device_id())) {
        return SendGenericError("failed to disconnect remote device");
    }
    return SendReply(qz::tsy::DisconnectRemoteDevice::Reply());
}
