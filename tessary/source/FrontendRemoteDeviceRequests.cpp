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
    // Answered when the device is connected or refused; other requests are served meanwhile.
    const std::string token = SetAnswerAside();
    comms->ConnectRemoteDevice(request.device_id(), request.port(), kMinimumDeviceLevel,
                               [this, token](bool success, const std::string& error) {
                                   AnswerSetAside(token, [&] {
                                       if (!success) {
                                           SendGenericError(error);
                                       } else {
                                           SendReply(qz::tsy::ConnectRemoteDevice::Reply());
                                       }
                                   });
                               });
    return true;
}

bool FrontendCommandHandler::OnDisconnectRemoteDevice(AMessage* message) {
    qz::tsy::DisconnectRemoteDevice request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const std::string token = SetAnswerAside();
    comms->DisconnectRemoteDevice(request.device_id(), true, RemoteDeviceWork::Origin::Request,
                                  [this, token](bool success, const std::string& error) {
        AnswerSetAside(token, [&] {
            if (!success) {
                SendGenericError(error.empty() ? "failed to disconnect remote device" : error);
            } else {
                SendReply(qz::tsy::DisconnectRemoteDevice::Reply());
            }
        });
    });
    return true;
}
