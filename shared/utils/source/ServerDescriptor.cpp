/*
 * A value type describing one registered server: a name, the server's address, heartbeat and
 * memory-event message addresses, a process id and a protocol range. It provides equality over all
 * of these and a one-line text form for logs.
 */
#include "ServerDescriptor.h"

ServerDescriptor::ServerDescriptor(const std::string& name, const MessageAddress& address, int32_t protocol,
                                   int32_t minimumProtocol, uint32_t pid, const MessageAddress& heartbeatAddress,
                                   const MessageAddress& memoryEventAddress)
    : name(name),
      address(address),
      protocol(protocol),
      minimumProtocol(minimumProtocol),
      pid(pid),
      heartbeatAddress(heartbeatAddress),
      memoryEventAddress(memoryEventAddress) {}

bool ServerDescriptor::operator==(const ServerDescriptor& other) const {
    // Two descriptors are equal only when all seven fields match, the name included.
    return name == other.name && address == other.address && protocol == other.protocol &&
           minimumProtocol == other.minimumProtocol && pid == other.pid &&
           heartbeatAddress == other.heartbeatAddress && memoryEventAddress == other.memoryEventAddress;
}

std::ostream& operator<<(std::ostream& stream, const ServerDescriptor& descriptor) {
    // The text form leaves out the name, so two descriptors that differ only by name print the
    // same. Each field is printed as key=value, separated by '; ', and addresses go through
    // ToString.
    return stream << "ServerDescriptor: address=" << descriptor.address.ToString()
                  << "; heartbeatAddress=" << descriptor.heartbeatAddress.ToString()
                  << "; memoryEventAddress=" << descriptor.memoryEventAddress.ToString()
                  << "; pid=" << descriptor.pid << "; protocol=" << descriptor.protocol
                  << "; minimumProtocol=" << descriptor.minimumProtocol;
}
