/*
 * Keeps at most one connected SocketServerClient per device serial, owning each one in a map keyed
 * by that serial. ConnectRemoteClient first asks CheckStoredClient whether a stored client can be
 * reused, must be dropped or conflicts. It then has BuildRemoteClient check the request and make a
 * new client, and AdoptRemoteClient stores that client. Lookups hand out raw pointers that the map
 * still owns, so they stay valid only until the client is disconnected, released or replaced;
 * ReleaseRemoteClient instead gives ownership to the caller. The destructor disconnects every
 * client still held.
 */
#include "RemoteDeviceHandler.h"

#include <algorithm>

#include "Log.h"
#include "QzlinkAccessor.h"
#include "SocketServerClient.h"
#include "StringUtils.h"
#include "ZMQMessageContext.h"

RemoteDeviceHandler::RemoteDeviceHandler() = default;

RemoteDeviceHandler::~RemoteDeviceHandler() { DisconnectAllRemoteClients(); }

// Returns the stored client when one for this serial already uses the same port. It returns
// nullptr with error set when the stored client uses another port, or when a new client cannot be
// built. Otherwise it returns the newly built client, which the map now owns. For example, a
// client stored at port 5000 and asked for again at 5001 gives "Remote client already connected at
// port 5000".
SocketServerClient* RemoteDeviceHandler::ConnectRemoteClient(AMessageContext* context, const std::string& serial,
                                                             int32_t port, uint32_t minimumLevel,
                                                             std::string& error) {
    error.clear();
    SocketServerClient* stored = nullptr;
    if (!CheckStoredClient(serial, port, stored, error)) {
        return nullptr;
    }
    if (stored != nullptr) {
        return stored;
    }
    std::unique_ptr<SocketServerClient> client = BuildRemoteClient(context, serial, port, minimumLevel, error);
    // The pointer is taken before the move, because client is empty afterwards; it is nullptr when
    // building failed.
    SocketServerClient* connected = client.get();
    if (client) {
        AdoptRemoteClient(std::move(client));
    }
    return connected;
}

// Returns false only on a port clash. Returning true with stored null means no usable client
// exists and one may be built. A client found unreachable is removed first, and is handed to
// dropped when the caller gives a place for it, so a reconnect can replace it.
bool RemoteDeviceHandler::CheckStoredClient(const std::string& serial, int32_t port, SocketServerClient*& stored,
                                            std::string& error, std::unique_ptr<SocketServerClient>* dropped) {
    stored = nullptr;
    auto found = clients.find(serial);
    if (found != clients.end() && found->second->IsUnreachable()) {
        // Its socket still waits for a reply that will not come: a fresh client, for a device
        // that is back, takes its place (with its own forward).
        QZLOG_INFO("Remote client %s did not answer before; connecting it afresh", serial.c_str());
        if (dropped != nullptr) {
            *dropped = std::move(found->second);
        }
        clients.erase(found);
        // The removed entry is treated as absent, so the checks below take the fresh-connection
        // path.
        found = clients.end();
    }
    if (found == clients.end()) {
        return true;
    }
    if (found->second->GetSocketServerPort() == port) {
        QZLOG_INFO("Remote client already connected");
        stored = found->second.get();
        return true;
    }
    error = "Remote client already connected at port " + std::to_string(found->second->GetSocketServerPort());
    return false;
}

// Checks run from cheapest to costliest: context type, serial and port syntax, the device list
// from the bridge tool, and only then the socket and version. The checks made here set error when
// they fail. The caller gets sole ownership of a client that has connected and passed the version
// check.
std::unique_ptr<SocketServerClient> RemoteDeviceHandler::BuildRemoteClient(AMessageContext* context,
                                                                           const std::string& serial, int32_t port,
                                                                           uint32_t minimumLevel, std::string& error) {
    error.clear();
    auto* zmqContext = dynamic_cast<ZMQMessageContext*>(context);
    QZCHECK(zmqContext != nullptr) << "remote devices need a ZeroMQ messaging context";
    if (zmqContext == nullptr) {
        return nullptr;
    }
    // The serial comes from a client request and is handed to the device-bridge tool: only a
    // device the tool itself lists, named by a serial it cannot take for an option, is used.
    if (!QzlinkAccessor::IsValidSerial(serial)) {
        error = "Invalid device serial: a serial must not be empty, start with '-' nor hold blanks or control "
                "characters";
        return nullptr;
    }
    if (!QzlinkAccessor::IsValidPort(port)) {
        error = "Invalid socket-server port " + std::to_string(port) + ": ports are 1 to 65535";
        return nullptr;
    }
    std::vector<std::string> devices;
    // A failed listing and a device missing from the list give different errors, so the caller
    // learns which one happened.
    if (!QzlinkAccessor(std::string()).GetConnectedDevices(devices)) {
        error = "Failed to talk to qzlink.";
        return nullptr;
    }
    if (std::find(devices.begin(), devices.end(), serial) == devices.end()) {
        error = "Device '" + serial + "' is not connected";
        return nullptr;
    }

    std::unique_ptr<SocketServerClient> client;
    try {
        client = std::make_unique<SocketServerClient>(zmqContext->GetZmqContext(), serial, port);
        if (!client->Connect()) {
            error = "Remote client is not available";
            return nullptr;
        }
    } catch (const zmq::error_t& failure) {
        // A socket that cannot be made or connected (the ZeroMQ context is ending, no descriptors
        // left) fails this connection, not the server.
        QZLOG_ERROR("Failed to set up the socket for remote device %s: %s", LogSafeText(serial).c_str(),
                    failure.what());
        error = "Remote client is not available";
        return nullptr;
    }
    if (!client->CheckVersion(minimumLevel, error)) {
        // Destroying the client removes the forward that Connect made.
        return nullptr;
    }
    return client;
}

// The key is read before the move, since client is empty afterwards. An entry already stored under
// the same serial is replaced and destroyed. client must not be null.
void RemoteDeviceHandler::AdoptRemoteClient(std::unique_ptr<SocketServerClient> client) {
    const std::string serial = client->GetDeviceSerial();
    clients[serial] = std::move(client);
}

// Hands ownership to the caller and forgets the serial without disconnecting; returns nullptr when
// the serial is unknown.
std::unique_ptr<SocketServerClient> RemoteDeviceHandler::ReleaseRemoteClient(const std::string& serial) {
    auto stored = clients.find(serial);
    if (stored == clients.end()) {
        return nullptr;
    }
    std::unique_ptr<SocketServerClient> client = std::move(stored->second);
    clients.erase(stored);
    return client;
}

// Destroys the client before erasing its entry; returns false when no client is stored under
// serial.
bool RemoteDeviceHandler::DisconnectRemoteClient(const std::string& serial) {
    auto stored = clients.find(serial);
    if (stored == clients.end()) {
        return false;
    }
    stored->second.reset();
    clients.erase(stored);
    return true;
}

void RemoteDeviceHandler::DisconnectAllRemoteClients() {
    for (auto& entry : clients) {
        entry.second.reset();
    }
    clients.clear();
}

SocketServerClient* RemoteDeviceHandler::GetRemoteClient(const std::string& serial) const {
    auto stored = clients.find(serial);
    return stored == clients.end() ? nullptr : stored->second.get();
}

// Unlike GetRemoteClient, this matches each client's own serial rather than the map key and skips
// empty entries. Keys set by AdoptRemoteClient come from that same serial.
SocketServerClient* RemoteDeviceHandler::FindRemoteClient(const std::string& serial) const {
    for (const auto& entry : clients) {
        if (entry.second && entry.second->GetDeviceSerial() == serial) {
            return entry.second.get();
        }
    }
    return nullptr;
}

// The pointers are not owned: they dangle once the handler disconnects, releases or replaces the
// client.
std::unordered_map<std::string, SocketServerClient*> RemoteDeviceHandler::GetRemoteClients() const {
    std::unordered_map<std::string, SocketServerClient*> copy;
    for (const auto& entry : clients) {
        copy[entry.first] = entry.second.get();
    }
    return copy;
}
