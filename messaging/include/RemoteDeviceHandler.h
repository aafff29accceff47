// The connections of one messaging context to real devices: one socket-server client per device
// serial. The pipe provider owns the handler; its clean-up disconnects every device.
//
// Clients stay owned by the handler: callers keep no pointer to one past its disconnection. Not
// safe for concurrent use (in the server every user runs on the main loop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

class AMessageContext;
class SocketServerClient;

class RemoteDeviceHandler {
public:
    RemoteDeviceHandler();
    // Disconnects every device.
    virtual ~RemoteDeviceHandler();

    RemoteDeviceHandler(const RemoteDeviceHandler&) = delete;
    RemoteDeviceHandler& operator=(const RemoteDeviceHandler&) = delete;

    // The client of device `serial`, connected to its socket server at `port` and version-checked
    // against `minimumLevel`; the stored one when the device is connected at that port already.
    // Null with `error` set otherwise. `context` must be a ZeroMQ messaging context (the client's
    // socket is made in its ZeroMQ context); any other is a programming error that stops the
    // process. The serial must be one that `qzlink devices` lists and that the tool can be given
    // safely.
    SocketServerClient* ConnectRemoteClient(AMessageContext* context, const std::string& serial, int32_t port,
                                            uint32_t minimumLevel, std::string& error);
    // Destroys the device's client (closing its socket and removing its port mappings). False
    // when the device is not connected.
    bool DisconnectRemoteClient(const std::string& serial);
    // Disconnects every device.
    void DisconnectAllRemoteClients();
    // The client stored for `serial`, or null.
    SocketServerClient* GetRemoteClient(const std::string& serial) const;
    // The first client whose own device serial is `serial`, or null.
    SocketServerClient* FindRemoteClient(const std::string& serial) const;
    // Every connected device's client by serial, as a copy that stays valid while devices come
    // and go (the clients themselves only until their disconnection).
    std::unordered_map<std::string, SocketServerClient*> GetRemoteClients() const;

private:
    std::unordered_map<std::string, std::unique_ptr<SocketServerClient>> clients;
};
