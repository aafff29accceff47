#include "ZMQSocketAddressProvider.h"

#include "EphemeralPort.h"

ZMQSocketAddressProvider::ZMQSocketAddressProvider(const std::string& host, int32_t basePort)
    : hostPrefix((host.empty() ? std::string("localhost") : host) + ":"), basePort(basePort) {
    ports[""] = basePort;
}

MessageAddress ZMQSocketAddressProvider::Resolve(const std::string& logicalName, bool forceNew) {
    auto found = ports.find(logicalName);
    int32_t port;
    if (found == ports.end() || forceNew) {
        uint32_t freePort = 0;
        if (!GetEphemeralPort(freePort)) {
            return MessageAddress();
        }
        port = static_cast<int32_t>(freePort);
        ports[logicalName] = port;
    } else {
        port = found->second;
    }
    return MessageAddress(MessageAddressKind::SOCKET, hostPrefix + std::to_string(port), "");
}
