/*
 * Receives published channel events as two-frame messages and turns each into a ZMQChannelMessage.
 * ReceiveNext reads both frames through the pipe base and splits the header frame into type name,
 * channel name and a little-endian channel id. It then hands both frames to the message, so a
 * sender can forward the header and payload unchanged. Subscribe changes the socket's subscription
 * under the pipe lock.
 */
#include "ZMQMessagePipeEventListener.h"

#include <cstring>

#include "Log.h"
#include "StringUtils.h"
#include "ZMQChannelMessage.h"

ZMQMessagePipeEventListener::ZMQMessagePipeEventListener(AMessageContext* context,
                                                         const MessageAddress& address,
                                                         zmq::socket_t socket)
    : AMessagePipeEventListener(context, address), ZMQMessagePipeBase(std::move(socket)) {}

// Returns null when the pipe is aborted, when no complete two-frame message arrived, or when the
// header doesn't parse; only the receive sets timedOut.
std::unique_ptr<AMessage> ZMQMessagePipeEventListener::ReceiveNext(int64_t timeoutMs,
                                                                   bool* timedOut) {
    if (IsAborted()) {
        return nullptr;
    }
    zmq::message_t frames[2];
    if (ReceiveMessage(timeoutMs, frames, 2, timedOut) != RecvResult::Ok) {
        return nullptr;
    }

    // Header: type name, 0, channel name, 0, then exactly four bytes of channel id.
    const zmq::message_t& header = frames[0];
    auto begin = static_cast<const char*>(header.data());
    auto end = begin + header.size();
    auto typeEnd = static_cast<const char*>(std::memchr(begin, 0, header.size()));
    auto channelEnd = typeEnd == nullptr
                          ? nullptr
                          : static_cast<const char*>(std::memchr(typeEnd + 1, 0, end - typeEnd - 1));
    // Example: a header of T, 0, C, 0 and four id bytes has size 8, with channelEnd at index 3, so
    // end - channelEnd - 1 is 4; any other count of bytes after the second zero is rejected.
    if (channelEnd == nullptr || end - channelEnd - 1 != 4) {
        QZLOG_ERROR("invalid event message frame: %s", HexDump(header.data(), header.size()).c_str());
        return nullptr;
    }
    auto idBytes = reinterpret_cast<const unsigned char*>(channelEnd + 1);
    // Bytes are assembled least significant first, as MakeEventHeader writes them, so the id comes
    // out the same on any host byte order.
    uint32_t id = static_cast<uint32_t>(idBytes[0]) | static_cast<uint32_t>(idBytes[1]) << 8 |
                  static_cast<uint32_t>(idBytes[2]) << 16 | static_cast<uint32_t>(idBytes[3]) << 24;

    auto message = std::make_unique<ZMQChannelMessage>(std::string(begin, typeEnd),
                                                       std::string(typeEnd + 1, channelEnd),
                                                       static_cast<int32_t>(id), std::move(frames[0]),
                                                       std::move(frames[1]));
    QZLOG_TRACE("Read event data from %s:\n\t%s", GetAddress().ToString().c_str(),
                HexDump(message->GetPayload().data(), message->GetPayload().size()).c_str());
    return message;
}

// ZeroMQ matches the prefix against the start of the header frame, which begins with the type
// name, so a prefix selects events by type.
void ZMQMessagePipeEventListener::Subscribe(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(pipeLock);
    socket.set(zmq::sockopt::subscribe, prefix);
}
