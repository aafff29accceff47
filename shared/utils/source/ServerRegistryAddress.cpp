// How a program that is not told a server address chooses one: from the environment, from the
// server registry, or the default port on the local host.
#include <cstdlib>
#include <string>
#include <vector>

#include "Log.h"
#include "ServerRegistry.h"

namespace {

const uint64_t kRegistryTimeoutMs = 5000;

}  // namespace

MessageAddress ServerRegistry::GetUserServerAddress() {
    const char* value = std::getenv("QZ_TSY_ADDRESS");
    if (value == nullptr) {
        return MessageAddress();
    }
    MessageAddress address = MessageAddress::FromString(value);
    if (!address.IsEmpty()) {
        return address;
    }
    int32_t port = 0;
    if (!ParseNumber(value, port)) {
        QZLOG_ERROR("Invalid address or port for server: %s", value);
        return MessageAddress();
    }
    // The port stays as the user wrote it.
    return MessageAddress(MessageAddressKind::SOCKET, std::string("localhost:") + value, "");
}

MessageAddress ServerRegistry::GetServerAddress() { return GetServerAddress(GetServerRegistry()); }

MessageAddress ServerRegistry::GetServerAddress(ServerRegistry& registry) {
    MessageAddress address = GetUserServerAddress();
    if (!address.IsEmpty()) {
        return address;
    }
    const char* name = std::getenv("QZ_TSY_NAME");
    if (name != nullptr && *name != '\0') {
        ServerDescriptor server;
        if (registry.FindServerByName(name, server, kRegistryTimeoutMs)) {
            return server.address;
        }
        QZLOG_ERROR("No running Yarrowind server named '%s'", name);
        return MessageAddress();
    }
    std::vector<ServerDescriptor> servers;
    if (registry.ReadServers(servers, kRegistryTimeoutMs) && !servers.empty()) {
        if (servers.size() > 1) {
            QZLOG_WARNING("More than one Yarrowind server is running: set QZ_TSY_NAME or QZ_TSY_ADDRESS to select one");
        }
        return servers.front().address;
    }
    return MessageAddress(MessageAddressKind::SOCKET, "localhost:" + std::to_string(kDefaultPort), "");
}
