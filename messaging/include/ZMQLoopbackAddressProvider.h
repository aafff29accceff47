// In-process addresses: a logical name becomes a suffix of the base name, so
// LOOPBACK:default?events is the endpoint inproc://default.events.
#pragma once

#include "TransportProvider.h"

class ZMQLoopbackAddressProvider : public TransportProvider {
public:
    explicit ZMQLoopbackAddressProvider(const std::string& baseName);
    MessageAddress Resolve(const std::string& logicalName, bool forceNew) override;

private:
    std::string baseName;
};
