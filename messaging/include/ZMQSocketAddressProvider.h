// TCP addresses: each logical name under a host gets its own free port, kept until the name is
// released or a fresh one is forced (after a failed bind). No two names hold the same port: a
// port handed out for a socket that connects stays free in the system until its peer binds it,
// so the system may offer it again meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>

#include "TransportProvider.h"

class ZMQSocketAddressProvider : public TransportProvider {
public:
    ZMQSocketAddressProvider(const std::string& host, int32_t basePort);
    MessageAddress Resolve(const std::string& logicalName, bool forceNew) override;
    void Release(const std::string& logicalName) override;
    bool HoldsNothing() const override;

private:
    std::string hostPrefix;
    int32_t basePort;
    std::map<std::string, int32_t> ports;
    std::unordered_set<int32_t> portsHeld;
};
