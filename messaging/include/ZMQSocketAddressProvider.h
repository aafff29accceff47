// TCP addresses: each logical name under a host gets its own free port, kept for the life of
// the provider unless a fresh one is forced (after a failed bind).
#pragma once

#include <cstdint>
#include <map>

#include "TransportProvider.h"

class ZMQSocketAddressProvider : public TransportProvider {
public:
    ZMQSocketAddressProvider(const std::string& host, int32_t basePort);
    MessageAddress Resolve(const std::string& logicalName, bool forceNew) override;

private:
    std::string hostPrefix;
    int32_t basePort;
    std::map<std::string, int32_t> ports;
};
