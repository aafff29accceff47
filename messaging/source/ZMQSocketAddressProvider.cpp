#include "ZMQSocketAddressProvider.h"

#include "EphemeralPort.h"
#include "Log.h"

namespace {

// How often a port already held by another name is asked for again before giving up.
const int kPortTries = 64;

}  // namespace

ZMQSocketAddressProvider::ZMQSocketAddressProvider(const std::string& host, int32_t basePort)
    : hostPrefix((host.empty() ? std::string("localhost") : host) + ":"), basePort(basePort) {
    ports[""] = basePort;
    portsHeld.insert(basePort);
}

MessageAddress ZMQSocketAddressProvider::Resolve(const std::string& logicalName, bool forceNew) {
    auto found = ports.find(logicalName);
    int32_t port;
    if (found == ports.end() || forceNew) {
        uint32_t freePort = 0;
        int tries = 0;
        do {
            if (!GetEphemeralPort(freePort)) {
                return MessageAddress();
            }
        } while (portsHeld.count(static_cast<int32_t>(freePort)) != 0 && ++tries < kPortTries);
        if (tries == kPortTries) {
            QZLOG_ERROR("No free port for %s%s that no other address holds", hostPrefix.c_str(), logicalName.c_str());
            return MessageAddress();
        }
        port = static_cast<int32_t>(freePort);
        if (found != ports.end()) {
            portsHeld.erase(found->second);
        }
        ports[logicalName] = port;
        portsHeld.insert(port);
    } else {
        port = found->second;
    }
    return MessageAddress(MessageAddressKind::SOCKET, hostPrefix + std::to_string(port), "");
}

void ZMQSocketAddressProvider::Release(const std::string& logicalName) {
    if (logicalName.empty()) {
        return;  // the base address stays
    }
    auto found = ports.find(logicalName);
    if (found != ports.end()) {
        portsHeld.erase(found->second);
        ports.erase(found);
    }
}

bool ZMQSocketAddressProvider::HoldsNothing() const {
    // Only the base port, as the address names it (a failed bind may have moved it).
    return ports.size() == 1 && ports.begin()->first.empty() && ports.begin()->second == basePort;
}
