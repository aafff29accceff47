/*
 * Formats a message for logs: its address and type name, then a hex dump of the payload.
 */
#include "ZMQMessage.h"

#include <sstream>

#include "StringUtils.h"

std::string ZMQMessage::ToString() const {
    std::ostringstream text;
    text << static_cast<const void*>(this) << ": (" << typeName << ")\n\t"
         << HexDump(payload.data(), payload.size());
    return text.str();
}
