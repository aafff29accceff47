/*
 * Names loopback addresses under a base name, "_" when that is empty: base "a" resolves "b" to
 * "a.b", and an empty name to "a".
 */
#include "ZMQLoopbackAddressProvider.h"

ZMQLoopbackAddressProvider::ZMQLoopbackAddressProvider(const std::string& baseName)
    : baseName(baseName.empty() ? "_" : baseName) {}

MessageAddress ZMQLoopbackAddressProvider::Resolve(const std::string& logicalName, bool) {
    return MessageAddress(MessageAddressKind::LOOPBACK,
                          logicalName.empty() ? baseName : baseName + "." + logicalName, "");
}
