// The connections of one messaging context to real devices: one socket-server client per device
// serial. The pipe provider owns the handler; its clean-up disconnects every device.
//
// Clients stay owned by the handler: callers keep no pointer to one past its disconnection. Not
// safe for concurrent use (in the server every user of the handler runs on the main loop; a
// client itself may be used by one other thread at a time).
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
    // The parts of ConnectRemoteClient, for callers that connect beside their main thread.
    // Whether a client may be made for the device at `port`: true with the stored client when it
    // is connected there already (and answers), or with none; false with `error` when it is
    // connected at another port. A stored client that stopped answering is dropped: handed to
    // `dropped` when given (destroying it removes its port mappings, which takes a while).
    bool CheckStoredClient(const std::string& serial, int32_t port, SocketServerClient*& stored, std::string& error,
                           std::unique_ptr<SocketServerClient>* dropped = nullptr);
    // Makes, connects and version-checks a client without storing it: touches nothing of the
    // handler, so it may run on another thread. Null with `error` set when that fails.
    static std::unique_ptr<SocketServerClient> BuildRemoteClient(AMessageContext* context, const std::string& serial,
                                                                 int32_t port, uint32_t minimumLevel,
                                                                 std::string& error);
    // Stores a client made by BuildRemoteClient under its serial, replacing any stored one.
    void AdoptRemoteClient(std::unique_ptr<SocketServerClient> client);
    // Takes the device's client out of the handler (null when it has none): the caller destroys
    // it, which may take a while (its port mappings are removed through the device-bridge tool).
    std::unique_ptr<SocketServerClient> ReleaseRemoteClient(const std::string& serial);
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
