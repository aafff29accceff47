// One entry of the server registry: a running server, where it serves requests and publishes its
// heartbeat and shared-memory events, and the protocol versions it speaks.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "MessageAddress.h"

struct ServerDescriptor {
    // Never holds a tab, a line end or a NUL byte: the registry text has no escaping.
    std::string name;
    MessageAddress address;  // request/reply address
    int32_t protocol = 0;
    int32_t minimumProtocol = 0;
    uint32_t pid = 0;
    MessageAddress heartbeatAddress;
    MessageAddress memoryEventAddress;

    ServerDescriptor() = default;
    ServerDescriptor(const std::string& name, const MessageAddress& address, int32_t protocol,
                     int32_t minimumProtocol, uint32_t pid, const MessageAddress& heartbeatAddress,
                     const MessageAddress& memoryEventAddress);

    bool operator==(const ServerDescriptor& other) const;
    bool operator!=(const ServerDescriptor& other) const { return !(*this == other); }
};

// "ServerDescriptor: address=...; heartbeatAddress=...; memoryEventAddress=...; pid=...;
// protocol=...; minimumProtocol=..." for logs; the name is not part of it.
std::ostream& operator<<(std::ostream& stream, const ServerDescriptor& descriptor);
