/*
 * Formats a channel message for logs: its address, type, channel name and id, then a hex dump of
 * the payload.
 */
#include "ZMQChannelMessage.h"

#include <sstream>

#include "StringUtils.h"

std::string ZMQChannelMessage::ToString() const {
    std::ostringstream text;
    text << static_cast<const void*>(this) << ": (" << typeName << ") -> " << channelName << " : "
         << channelId << "\n\t" << HexDump(payload.data(), payload.size());
    return text.str();
}
