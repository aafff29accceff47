/*
 * Drives a command server on a device from the host. A ZeroMQ request socket reaches the server
 * through a port forward; each command is a frame of a short name followed by big-endian fields,
 * and the answer is a frame starting with ACK, NAK or ERR. Exchange pairs SendRequest with
 * ReceiveReply, and these share the replyOwed, owedReplyDue and unreachable state. That state lets
 * a reply lost to cancellation be drained before the next request, and makes a device that stopped
 * answering be refused at once. Channels between host and device ports are made through the
 * accessor, retried on fresh ports by MapWithFreshPorts, and recorded under portsMutex in two
 * pairs of maps, one pair per host role.
 */
#include "SocketServerClient.h"

#include <algorithm>

#include "EphemeralPort.h"
#include "Log.h"
#include "StringUtils.h"
#include "WaitCancellation.h"

const char* const SocketServerClient::kDevicePackageIdentifier = "com.korvane.yarrowind.server";

namespace {

const char kAck[] = "ACK";
// Longer reply waits count as this long (a day: no command waits that long).
const int64_t kLongestReplyWaitMs = 24 * 3600 * 1000;

// True only when reply begins with the three bytes ACK; a shorter reply gives false.
bool StartsWithAck(const std::string& reply) { return reply.compare(0, 3, kAck) == 0 && reply.size() >= 3; }

// A free host port, or -1.
int32_t FreeLocalPort() {
    uint32_t port = 0;
    // The port comes back signed so that -1 can mark a failed lookup.
    return GetEphemeralPort(port) ? static_cast<int32_t>(port) : -1;
}

// A port that the server binds itself once the device was told of it: nobody else may take it
// meanwhile.
int32_t ReservedLocalPort() {
    uint32_t port = 0;
    return GetReservedPort(port) ? static_cast<int32_t>(port) : -1;
}

// A command frame starts with its name; the fields follow.
std::string Frame(const char* name, size_t fieldBytes) {
    // Frame("TSY", 2) gives "TSY" followed by two zero bytes, which the caller then overwrites at
    // offsets 3 and 4.
    std::string frame(name);
    frame.resize(frame.size() + fieldBytes);
    return frame;
}

}  // namespace

SocketServerClient::SocketServerClient(zmq::context_t* context, const std::string& serial, int32_t socketServerPort)
    : SocketServerBase(context),
      socketServerPort(socketServerPort),
      accessor(std::make_unique<QzlinkAccessor>(serial)),
      serial(serial) {
    // A REQ socket must strictly alternate send and receive; the owed-reply handling below exists
    // because no new request can go out while a reply is still pending.
    socket = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::req);
    socket->set(zmq::sockopt::routing_id, "socket server");
    // Like every socket of the system: closing never waits for unsent frames.
    socket->set(zmq::sockopt::linger, 0);
}

// The socket goes first; the accessor's release afterwards removes the channel that the socket was
// connected through.
SocketServerClient::~SocketServerClient() {
    if (socket) {
        socket->close();
        socket.reset();
    }
    // Removes every forward and reverse this client made, Connect's forward included.
    accessor.reset();
}

// Picks a free host port and forwards it to socketServerPort on the device, retrying with another
// port if that one was taken; only then is the socket connected. On failure the socket stays
// unconnected.
bool SocketServerClient::Connect() {
    int32_t localPort = -1;
    if (!MapWithFreshPorts([&] { return (localPort = FreeLocalPort()) >= 0; },
                           [&] { return accessor->ForwardPort(localPort, socketServerPort); })) {
        return false;
    }
    socket->connect("tcp://localhost:" + std::to_string(localPort));
    return true;
}

bool SocketServerClient::Exchange(const std::string& request, std::string& reply, int64_t sendTimeoutMs,
                                  int64_t recvTimeoutMs, bool* sendTimedOut, bool* recvTimedOut) {
    // reply is cleared first, so it is empty on every failed return.
    reply.clear();
    // A client marked unreachable fails at once instead of waiting out another time-out.
    if (RefuseUnreachable()) {
        return false;
    }
    zmq::message_t replyFrame;
    // The receive runs only after a successful send, and each failure records its own time-out
    // flag.
    if (!SendRequest(request, sendTimeoutMs, sendTimedOut) || !ReceiveReply(replyFrame, recvTimeoutMs, recvTimedOut)) {
        return false;
    }
    reply.assign(static_cast<const char*>(replyFrame.data()), replyFrame.size());
    return true;
}

bool SocketServerClient::SendRequest(const std::string& request, int64_t timeoutMs, bool* sendTimedOut) {
    // Work that was cancelled starts no command: its reply would only be owed.
    if (WaitCancellation::IsRequested() || !TakeOwedReply()) {
        return false;
    }
    // Reaching here means no reply is pending. A send time-out caused by cancellation leaves the
    // client usable, while an uncancelled one marks it unreachable through NoteTimeOut.
    bool timedOut = false;
    zmq::message_t requestFrame(request.data(), request.size());
    if (!Send(*socket, requestFrame, timeoutMs, &timedOut)) {
        NoteTimeOut(timedOut, sendTimedOut);
        return false;
    }
    return true;
}

bool SocketServerClient::ReceiveReply(zmq::message_t& replyFrame, int64_t timeoutMs, bool* recvTimedOut) {
    // The due time is taken before waiting, so a cancelled wait knows how long the device still
    // has: a 5000 ms wait cancelled after 1200 ms leaves the reply owed for about 3800 ms more.
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::min<int64_t>(std::max<int64_t>(timeoutMs, 0), kLongestReplyWaitMs));
    bool timedOut = false;
    if (!Recv(*socket, replyFrame, timeoutMs, &timedOut)) {
        NoteTimeOut(timedOut, recvTimedOut, &due);
        return false;
    }
    return true;
}

// Called before every request. With nothing owed it succeeds at once; otherwise it waits for the
// late reply until owedReplyDue (zero wait if that time has passed) and discards it, because the
// REQ socket takes a new request only after the previous reply was received.
bool SocketServerClient::TakeOwedReply() {
    if (!replyOwed) {
        return true;
    }
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             owedReplyDue - std::chrono::steady_clock::now())
                             .count();
    zmq::message_t late;
    bool timedOut = false;
    if (Recv(*socket, late, std::max<int64_t>(left, 0), &timedOut)) {
        replyOwed = false;
        QZLOG_VERBOSE("Device %s answered an earlier command late; that answer was dropped",
                      LogSafeText(serial).c_str());
        return true;
    }
    // A fault of the poll, or a wait cancelled again before the reply was due: still owed.
    if (!timedOut || (WaitCancellation::IsRequested() && std::chrono::steady_clock::now() < owedReplyDue)) {
        return false;
    }
    // The due time passed without a reply, so the pending reply can never be drained; the client
    // is marked unreachable and later requests are refused.
    replyOwed = false;
    unreachable = true;
    return false;
}

// Only reports and logs; nothing here clears unreachable.
bool SocketServerClient::RefuseUnreachable() const {
    if (unreachable) {
        QZLOG_VERBOSE("Device %s did not answer an earlier command in time; not asking it again", serial.c_str());
    }
    return unreachable;
}

// Called after a failed send (replyDue null) or a failed receive; failures that are not time-outs
// leave unreachable unchanged.
void SocketServerClient::NoteTimeOut(bool timedOut, bool* flag, const std::chrono::steady_clock::time_point* replyDue) {
    if (flag != nullptr) {
        *flag = timedOut;
    }
    // The stop cancelled the wait, not the device: it still has the rest of its time to answer.
    // A request that was not sent is owed nothing.
    if (timedOut && WaitCancellation::IsRequested() &&
        (replyDue == nullptr || std::chrono::steady_clock::now() < *replyDue)) {
        if (replyDue != nullptr) {
            replyOwed = true;
            owedReplyDue = *replyDue;
        }
        return;
    }
    // The socket still waits for the lost reply, or has no device to talk to: every further
    // command would wait its whole time-out for nothing.
    unreachable = unreachable || timedOut;
}

// Only the exact three bytes ACK pass; anything else, including ACK followed by more bytes, goes
// to HandleErrorsAndLog and returns false.
bool SocketServerClient::ExpectPlainAck(const std::string& reply) {
    if (reply == kAck) {
        return true;
    }
    return HandleErrorsAndLog(reply);
}

// Always returns false and always sets text. The first three bytes pick the case: "NAKbusy" gives
// the text "busy"; an ACK here means more than a plain ACK came back, so text becomes a
// version-mismatch hint. A reply shorter than three bytes, or with another prefix, is kept whole
// as text.
bool SocketServerClient::HandleErrors(const std::string& reply, std::string& text) {
    if (reply.size() >= 3) {
        text = reply.substr(3);
        const std::string prefix = reply.substr(0, 3);
        if (prefix == "NAK") {
            QZLOG_ERROR("Got NAK from server: %s", LogSafeText(text).c_str());
            return false;
        }
        if (prefix == "ERR") {
            QZLOG_ERROR("Got ERR from server: %s", LogSafeText(text).c_str());
            return false;
        }
        if (prefix == kAck) {
            QZLOG_ERROR("Got unexpected ACK from server: %s", LogSafeText(text).c_str());
            text = "Unexpected content in ACK message: client and server may be different versions";
            return false;
        }
    }
    text = reply;
    QZLOG_ERROR("Got unknown reply from server: %s", LogSafeText(text).c_str());
    return false;
}

// Logs the text that HandleErrors extracted, so a NAK or ERR is logged twice, once with its prefix
// and once as text; returns false in every case.
bool SocketServerClient::HandleErrorsAndLog(const std::string& reply) {
    std::string text;
    HandleErrors(reply, text);
    if (!text.empty()) {
        QZLOG_ERROR("%s", LogSafeText(text).c_str());
    }
    return false;
}

// Without a socket it returns false and leaves error as the caller passed it.
bool SocketServerClient::CheckVersion(uint32_t minimumLevel, std::string& error) {
    if (!socket) {
        return false;
    }
    return CommandVersion(minimumLevel, error);
}

// error stays empty on failures that are neither time-outs nor a known refusal, such as a poll
// fault or a cancelled wait.
bool SocketServerClient::CommandVersion(uint32_t minimumLevel, std::string& error) {
    error.clear();
    const std::string package = kDevicePackageIdentifier;
    std::string request = Frame("VER", 1);
    request[3] = 3;
    // Exchange is not used here, so the unreachable check is repeated to give the caller an error
    // text.
    if (RefuseUnreachable()) {
        error = "The device did not answer before.\nBe sure the device is connected properly and that the " +
                package + " package is running.";
        return false;
    }
    bool timedOut = false;
    if (!SendRequest(request, commandTimeoutMs, &timedOut)) {
        if (timedOut) {
            error = "Was not able to send version check request.\nBe sure the device is connected properly and that the " +
                    package + " package is running.";
        } else if (unreachable) {
            // The reply an earlier command owed never came.
            error = "The device did not answer before.\nBe sure the device is connected properly and that the " +
                    package + " package is running.";
        }
        return false;
    }
    zmq::message_t replyFrame;
    if (!ReceiveReply(replyFrame, commandTimeoutMs, &timedOut)) {
        if (timedOut) {
            error = "Did not receive a reply to the version check request.\n"
                    "NOTE: this usually indicates a mismatch between a consumer vs. R&D device.\n"
                    "If you have a consumer device, you need an official release of Sorell SDK to talk to it.\n"
                    "Otherwise, be sure the device is connected properly and that the " +
                    package + " package is running.";
        }
        return false;
    }
    const std::string reply(static_cast<const char*>(replyFrame.data()), replyFrame.size());
    // Any non-ACK reply is turned into text by HandleErrors; the one refusal text that an outdated
    // device package gives is replaced by an install hint.
    if (!StartsWithAck(reply)) {
        HandleErrors(reply, error);
        if (error == "Bad VER message") {
            error = "The " + package + " package on device is out-of-date.  Please install a newer version.";
        }
        return false;
    }
    // The reply needs ACK plus four level bytes, seven in all.
    if (reply.size() < 7) {
        error = "Unexpectedly short reply to VER command.  Verify that Yarrowind and the " + package +
                " package match.";
        return false;
    }
    // The level is big-endian at offset 3: bytes 00 00 00 1E give 30, which fails a minimum of 31.
    const uint32_t level = ReadU32(reply.data(), 3);
    if (level < minimumLevel) {
        error = "The device is running an older platform API level (" + std::to_string(level) + ") " +
                "than the minimum level (" + std::to_string(minimumLevel) + "). " +
                "Verify that you are using a Sorell SDK and Yarrowind compatible with the device image.";
        return false;
    }
    QZLOG_VERBOSE("Got ACK from remote");
    return true;
}

bool SocketServerClient::CommandGetPort(uint16_t& devicePort) {
    std::string reply;
    // GET has no fields; a good reply is exactly five bytes, ACK plus a 16-bit device port.
    if (!Exchange("GET", reply, commandTimeoutMs, commandTimeoutMs)) {
        return false;
    }
    if (reply.size() != 5 || !StartsWithAck(reply)) {
        return HandleErrorsAndLog(reply);
    }
    // Bytes 0x13 0x88 after ACK give port 5000.
    devicePort = ReadU16(reply.data(), 3);
    QZLOG_VERBOSE("Got ACK %d from remote", static_cast<int>(devicePort));
    return true;
}

// Widens the port to int32 and sets -1 on failure, the value the mapping code uses for none.
bool SocketServerClient::GetRemotePort(int32_t& devicePort) {
    uint16_t port = 0;
    if (!CommandGetPort(port)) {
        devicePort = -1;
        return false;
    }
    devicePort = port;
    return true;
}

bool SocketServerClient::CommandAdvertiseTSY(int32_t devicePort, const std::string& serial) {
    // An invalid port is refused before any frame is built; the cast below keeps only 16 bits.
    if (!QzlinkAccessor::IsValidPort(devicePort)) {
        QZLOG_ERROR("Refusing to announce the device port %d: ports are 1 to 65535", devicePort);
        return false;
    }
    // Layout: TSY, then the device port at bytes 3 and 4, then the serial text with no length
    // field, so it runs to the end of the frame.
    std::string request = Frame("TSY", 2) + serial;
    WriteU16(&request[0], 3, static_cast<uint16_t>(devicePort));
    std::string reply;
    if (!Exchange(request, reply, commandTimeoutMs, commandTimeoutMs)) {
        return false;
    }
    if (reply != kAck) {
        return HandleErrorsAndLog(reply);
    }
    QZLOG_VERBOSE("Got ACK %d from remote", devicePort);
    return true;
}

// hostPort is the host side of a reverse channel. The device port comes from the server by GET,
// and the reverse channel is made with it before the port is announced.
bool SocketServerClient::AdvertiseTSY(int32_t hostPort, const std::string& serial) {
    // Announced again (the device was connected once more): the reverse made the first time still
    // leads to the server, and a new one would only pile up beside it.
    int32_t devicePort = -1;
    if (FindPairedRemotePort(kHostRoleReverse, hostPort, devicePort)) {
        return CommandAdvertiseTSY(devicePort, serial);
    }
    if (!MapWithFreshPorts([&] { return GetRemotePort(devicePort); },
                           [&] { return accessor->ReversePort(hostPort, devicePort); })) {
        QZLOG_ERROR("Failed to allocate port to device %s", LogSafeText(serial).c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(portsMutex);
        // Both directions are recorded under portsMutex so later lookups find this channel;
        // ReversePort itself ran outside the lock.
        reverseLocalToDevice[hostPort] = devicePort;
        reverseDeviceToLocal[devicePort] = hostPort;
    }
    return CommandAdvertiseTSY(devicePort, serial);
}

bool SocketServerClient::CommandConnectSharedMemory(int32_t deviceWritePort, int32_t deviceReadPort,
                                                    const google::protobuf::MessageLite& message, bool* unanswered) {
    if (!QzlinkAccessor::IsValidPort(deviceWritePort) || !QzlinkAccessor::IsValidPort(deviceReadPort)) {
        QZLOG_ERROR("Refusing to connect shared memory on the device ports %d and %d: ports are 1 to 65535",
                    deviceWritePort, deviceReadPort);
        return false;
    }
    // A message that misses a required field is never sent.
    if (!message.IsInitialized()) {
        QZLOG_ERROR("protoMessage '%s' is not initialized", message.GetTypeName().c_str());
        return false;
    }
    // MEM frame: device write port at bytes 3 and 4, device read port at bytes 5 and 6, then the
    // serialized message.
    std::string request = Frame("MEM", 4);
    WriteU16(&request[0], 3, static_cast<uint16_t>(deviceWritePort));
    WriteU16(&request[0], 5, static_cast<uint16_t>(deviceReadPort));
    if (!message.AppendToString(&request)) {
        QZLOG_ERROR("Failed to serialize '%s'", message.GetTypeName().c_str());
        return false;
    }
    std::string reply;
    bool recvTimedOut = false;
    // The send uses the normal command time and the reply the longer kMemoryTimeoutMs; only the
    // receive time-out is observed.
    if (!Exchange(request, reply, commandTimeoutMs, kMemoryTimeoutMs, nullptr, &recvTimedOut)) {
        // unanswered means the request went out and its reply is now owed after a cancelled wait,
        // so the device may still act on it.
        if (unanswered != nullptr) {
            *unanswered = recvTimedOut && replyOwed;
        }
        return false;
    }
    if (!ExpectPlainAck(reply)) {
        return false;
    }
    QZLOG_VERBOSE("Got ACK from remote");
    return true;
}

// All outputs are -1 until set. The read channel is a reverse from a reserved host port that the
// server binds later; the write channel is a forward from a free host port. Both device ports come
// from GET.
bool SocketServerClient::ConnectSharedMemory(const google::protobuf::MessageLite& message, int32_t& localReadPort,
                                             int32_t& localWritePort, int32_t& deviceWritePort,
                                             int32_t& deviceReadPort, bool* unanswered) {
    localReadPort = localWritePort = deviceWritePort = deviceReadPort = -1;
    bool sentUnanswered = false;
    if (unanswered != nullptr) {
        *unanswered = false;
    }

    // A failed read mapping returns at once, since nothing has been made that needs undoing.
    if (!MapWithFreshPorts([&] { return (localReadPort = ReservedLocalPort()) >= 0 && GetRemotePort(deviceReadPort); },
                           [&] { return PerformPortForwardReverse(kHostRoleReverse, localReadPort, deviceReadPort); })) {
        QZLOG_ERROR("Failed to allocate read port to device");
        return false;
    }
    // writeMapped tells the cleanup below whether the forward exists; it stays false if every try
    // failed.
    bool writeMapped = false;
    if (!MapWithFreshPorts(
            [&] { return (localWritePort = FreeLocalPort()) >= 0 && GetRemotePort(deviceWritePort); },
            [&] { return writeMapped = PerformPortForwardReverse(kHostRoleForward, localWritePort, deviceWritePort); })) {
        QZLOG_ERROR("Failed to allocate write port to device");
    } else if (CommandConnectSharedMemory(deviceWritePort, deviceReadPort, message, &sentUnanswered)) {
        return true;
    } else if (sentUnanswered) {
        // The device may still answer and set the block up, so the channels stay in place and the
        // caller learns this through unanswered.
        if (unanswered != nullptr) {
            *unanswered = true;
        }
        return false;
    }
    // The device does not mirror the block: the channels made for it would only pile up with
    // every retry.
    PerformPortUnforwardReverse(kHostRoleReverse, localReadPort, deviceReadPort);
    if (writeMapped) {
        PerformPortUnforwardReverse(kHostRoleForward, localWritePort, deviceWritePort);
    }
    return false;
}

// MUM frame: one flag byte at offset 3 with the name after it; both waits use kMemoryTimeoutMs.
bool SocketServerClient::CommandDisconnectSharedMemory(const std::string& name, uint8_t flag) {
    std::string request = Frame("MUM", 1) + name;
    request[3] = static_cast<char>(flag);
    std::string reply;
    if (!Exchange(request, reply, kMemoryTimeoutMs, kMemoryTimeoutMs)) {
        return false;
    }
    if (!ExpectPlainAck(reply)) {
        return false;
    }
    QZLOG_VERBOSE("Got ACK from remote");
    return true;
}

// Channels are removed only after the device acknowledged, and each step runs only if the one
// before it succeeded.
bool SocketServerClient::DisconnectSharedMemory(const std::string& name, uint8_t flag, int32_t localReadPort,
                                                int32_t localWritePort, int32_t deviceWritePort,
                                                int32_t deviceReadPort) {
    return CommandDisconnectSharedMemory(name, flag) &&
           PerformPortUnforwardReverse(kHostRoleReverse, localReadPort, deviceReadPort) &&
           PerformPortUnforwardReverse(kHostRoleForward, localWritePort, deviceWritePort);
}

bool SocketServerClient::CommandRunRemoteTest(uint8_t value, uint16_t first, uint16_t second) {
    // TEST has a four-byte name, so the fields start at offset 4: the value byte, then first at 5
    // and 6 and second at 7 and 8, nine bytes in all.
    std::string request = Frame("TEST", 5);
    request[4] = static_cast<char>(value);
    WriteU16(&request[0], 5, first);
    WriteU16(&request[0], 7, second);
    std::string reply;
    if (!Exchange(request, reply, commandTimeoutMs, commandTimeoutMs)) {
        return false;
    }
    if (!ExpectPlainAck(reply)) {
        return false;
    }
    QZLOG_VERBOSE("Got ACK from remote");
    return true;
}

bool SocketServerClient::RunRemoteTest(uint8_t value, uint16_t first, uint16_t second) {
    return CommandRunRemoteTest(value, first, second);
}

// Shares the lookup with the const overload, and the const_cast only removes the const added to
// make that call; an unknown role gives nullptr.
SocketServerClient::PortMap* SocketServerClient::LocalToDevice(int32_t hostRole) {
    return const_cast<PortMap*>(static_cast<const SocketServerClient*>(this)->LocalToDevice(hostRole));
}

SocketServerClient::PortMap* SocketServerClient::DeviceToLocal(int32_t hostRole) {
    return const_cast<PortMap*>(static_cast<const SocketServerClient*>(this)->DeviceToLocal(hostRole));
}

// Host-to-device map for the role; callers hold portsMutex while using the result.
const SocketServerClient::PortMap* SocketServerClient::LocalToDevice(int32_t hostRole) const {
    switch (hostRole) {
        case kHostRoleReverse: return &reverseLocalToDevice;
        case kHostRoleForward: return &forwardLocalToDevice;
        default: QZLOG_ERROR("unexpected hostRole %d", hostRole); return nullptr;
    }
}

const SocketServerClient::PortMap* SocketServerClient::DeviceToLocal(int32_t hostRole) const {
    switch (hostRole) {
        case kHostRoleReverse: return &reverseDeviceToLocal;
        case kHostRoleForward: return &forwardDeviceToLocal;
        default: QZLOG_ERROR("unexpected hostRole %d", hostRole); return nullptr;
    }
}

// The accessor call runs outside portsMutex, and only a successful mapping is recorded, in both
// directions: a reverse from 40001 to 5000 stores 40001 to 5000 and 5000 to 40001.
bool SocketServerClient::PerformPortForwardReverse(int32_t hostRole, int32_t localPort, int32_t devicePort) {
    bool mapped;
    switch (hostRole) {
        case kHostRoleReverse: mapped = accessor->ReversePort(localPort, devicePort); break;
        case kHostRoleForward: mapped = accessor->ForwardPort(localPort, devicePort); break;
        default: QZLOG_ERROR("unexpected hostRole %d", hostRole); return false;
    }
    if (!mapped) {
        return false;
    }
    std::lock_guard<std::mutex> lock(portsMutex);
    (*LocalToDevice(hostRole))[localPort] = devicePort;
    (*DeviceToLocal(hostRole))[devicePort] = localPort;
    return true;
}

// Entries are erased only when the accessor removed the channel, so a failed removal keeps its
// record.
bool SocketServerClient::PerformPortUnforwardReverse(int32_t hostRole, int32_t localPort, int32_t devicePort) {
    bool removed;
    switch (hostRole) {
        case kHostRoleReverse: removed = accessor->UnreversePort(localPort, devicePort); break;
        case kHostRoleForward: removed = accessor->UnforwardPort(localPort, devicePort); break;
        default: QZLOG_ERROR("unexpected hostRole %d", hostRole); return false;
    }
    if (!removed) {
        return false;
    }
    std::lock_guard<std::mutex> lock(portsMutex);
    LocalToDevice(hostRole)->erase(localPort);
    DeviceToLocal(hostRole)->erase(devicePort);
    return true;
}

// The device port is fixed, and a fresh host port is chosen on each try.
bool SocketServerClient::CreatePairedLocalPort(int32_t hostRole, int32_t devicePort, int32_t& localPort) {
    return MapWithFreshPorts([&] { return (localPort = FreeLocalPort()) >= 0; },
                             [&] { return PerformPortForwardReverse(hostRole, localPort, devicePort); });
}

// The host port is fixed, and each try asks the server for a device port by GET, so every retry
// costs one command.
bool SocketServerClient::CreatePairedRemotePort(int32_t hostRole, int32_t localPort, int32_t& devicePort) {
    return MapWithFreshPorts([&] { return GetRemotePort(devicePort); },
                             [&] { return PerformPortForwardReverse(hostRole, localPort, devicePort); });
}

// Both ends are chosen fresh on each try.
bool SocketServerClient::CreatePairedPorts(int32_t hostRole, int32_t& localPort, int32_t& devicePort) {
    devicePort = -1;
    return MapWithFreshPorts([&] { return (localPort = FreeLocalPort()) >= 0 && GetRemotePort(devicePort); },
                             [&] { return PerformPortForwardReverse(hostRole, localPort, devicePort); });
}

// choose picks ports and map makes the channel. The loop gives up when choose fails, after
// kMappingTries attempts, or when a mapping fails for any reason other than a taken port, since
// only a taken port is worth retrying with fresh ones.
bool SocketServerClient::MapWithFreshPorts(const std::function<bool()>& choose, const std::function<bool()>& map) {
    for (int attempt = 1;; ++attempt) {
        if (!choose()) {
            return false;
        }
        if (map()) {
            return true;
        }
        if (attempt == kMappingTries || !accessor->LastMappingFoundPortTaken()) {
            return false;
        }
        QZLOG_WARNING("A port was taken before qzlink could listen on it; trying fresh ports");
    }
}

// localPort is -1 whenever false is returned, whether for an unknown role or for no channel
// recorded for devicePort.
bool SocketServerClient::FindPairedLocalPort(int32_t hostRole, int32_t devicePort, int32_t& localPort) const {
    localPort = -1;
    std::lock_guard<std::mutex> lock(portsMutex);
    const PortMap* map = DeviceToLocal(hostRole);
    if (map == nullptr) {
        return false;
    }
    auto found = map->find(devicePort);
    if (found == map->end()) {
        return false;
    }
    localPort = found->second;
    return true;
}

// Lookup from host port to device port, setting -1 when the entry is absent.
bool SocketServerClient::FindPairedRemotePort(int32_t hostRole, int32_t localPort, int32_t& devicePort) const {
    devicePort = -1;
    std::lock_guard<std::mutex> lock(portsMutex);
    const PortMap* map = LocalToDevice(hostRole);
    if (map == nullptr) {
        return false;
    }
    auto found = map->find(localPort);
    if (found == map->end()) {
        return false;
    }
    devicePort = found->second;
    return true;
}
