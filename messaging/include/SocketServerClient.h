// The host side of the command protocol spoken with the server package on a real device. The
// client reaches the device's socket-server port through a port forward made with the
// device-bridge tool, checks the device's API level, asks the device for free ports, announces
// this server to the device, connects and disconnects mirrored shared-memory blocks, and keeps
// the pairings of host and device ports it made so that addresses can be translated between the
// two sides.
//
// One command is one frame on a REQ socket, answered by one frame. After a command whose reply
// never came the socket still waits for that reply: the client then counts the device as
// unreachable, and later commands fail at once instead of each waiting its time-out, until the
// client is replaced. A wait that the thread's cancellation (the server's stop) cut short is no
// such time-out: the reply stays owed, and the next command first takes it within what is left of
// its command's time-out; only when it does not come by then is the device unreachable. Not safe
// for concurrent use, but for its port pairings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/message_lite.h>
#include <zmq.hpp>

#include "QzlinkAccessor.h"
#include "SocketServerBase.h"

class SocketServerClient : public SocketServerBase {
public:
    // Host roles: which way a pairing of a host port and a device port goes.
    // Reverse: a program on the device connects to the device port and reaches the host port.
    static constexpr int32_t kHostRoleReverse = 0;
    // Forward: a program on the host connects to the host port and reaches the device port.
    static constexpr int32_t kHostRoleForward = 1;

    static constexpr int64_t kDefaultCommandTimeoutMs = 5000;
    // Connecting and disconnecting a shared-memory block takes the device longer.
    static constexpr int64_t kMemoryTimeoutMs = 15000;

    // The device-side server package, named in the texts that tell the user what to check.
    static const char* const kDevicePackageIdentifier;

    // Makes the REQ socket in `context` (not owned) and the device-bridge accessor for `serial`.
    // Throws zmq::error_t when the socket cannot be made.
    SocketServerClient(zmq::context_t* context, const std::string& serial, int32_t socketServerPort);
    // Closes the socket, then removes every port mapping made for this client.
    ~SocketServerClient();

    SocketServerClient(const SocketServerClient&) = delete;
    SocketServerClient& operator=(const SocketServerClient&) = delete;

    // Forwards a free host port to the socket-server port and connects the socket to it. An
    // absent device server shows only as a time-out of the first command.
    bool Connect();
    // False without a socket; otherwise CommandVersion.
    bool CheckVersion(uint32_t minimumLevel, std::string& error);
    // Asks the device's API level; false with a text for the user when the device cannot be
    // talked to or is older than `minimumLevel`.
    bool CommandVersion(uint32_t minimumLevel, std::string& error);
    // Asks the device for a free device port.
    bool CommandGetPort(uint16_t& devicePort);
    // CommandGetPort; -1 when the device gave none.
    bool GetRemotePort(int32_t& devicePort);
    // Reverses a new device port to `hostPort` (this server's port) and announces it to the
    // device together with `serial`.
    bool AdvertiseTSY(int32_t hostPort, const std::string& serial);
    bool CommandAdvertiseTSY(int32_t devicePort, const std::string& serial);
    // Pairs a read channel (device writes, host reads: a reverse) and a write channel (host
    // writes, device reads: a forward) and sends the block's description `message` to the device.
    // Ports that could not be had are -1. When the device was sent the block but the wait for its
    // answer was cancelled, `unanswered` (when given) is set and the pairings stay: the device may
    // mirror the block, and whoever tells it to let go removes them.
    bool ConnectSharedMemory(const google::protobuf::MessageLite& message, int32_t& localReadPort,
                             int32_t& localWritePort, int32_t& deviceWritePort, int32_t& deviceReadPort,
                             bool* unanswered = nullptr);
    // `unanswered` as for ConnectSharedMemory.
    bool CommandConnectSharedMemory(int32_t deviceWritePort, int32_t deviceReadPort,
                                    const google::protobuf::MessageLite& message, bool* unanswered = nullptr);
    // Tells the device to drop block `name`, then removes the read and the write pairing; each
    // step runs only when the one before succeeded.
    bool DisconnectSharedMemory(const std::string& name, uint8_t flag, int32_t localReadPort,
                                int32_t localWritePort, int32_t deviceWritePort, int32_t deviceReadPort);
    bool CommandDisconnectSharedMemory(const std::string& name, uint8_t flag);
    // The device's test command; the three values are passed through unchanged.
    bool RunRemoteTest(uint8_t value, uint16_t first, uint16_t second);
    bool CommandRunRemoteTest(uint8_t value, uint16_t first, uint16_t second);

    // Maps the pair through the device-bridge tool in `hostRole` and records it.
    bool PerformPortForwardReverse(int32_t hostRole, int32_t localPort, int32_t devicePort);
    // Removes the pair's mapping and its record.
    bool PerformPortUnforwardReverse(int32_t hostRole, int32_t localPort, int32_t devicePort);
    // A free host port paired with `devicePort`.
    bool CreatePairedLocalPort(int32_t hostRole, int32_t devicePort, int32_t& localPort);
    // A device port from the device paired with `localPort`.
    bool CreatePairedRemotePort(int32_t hostRole, int32_t localPort, int32_t& devicePort);
    // A free host port and a device port from the device, paired.
    bool CreatePairedPorts(int32_t hostRole, int32_t& localPort, int32_t& devicePort);
    // The recorded pairings; -1 when there is none.
    bool FindPairedLocalPort(int32_t hostRole, int32_t devicePort, int32_t& localPort) const;
    bool FindPairedRemotePort(int32_t hostRole, int32_t localPort, int32_t& devicePort) const;

    // Logs a reply that is not the expected acknowledgement and puts its text into `text`.
    // Always false.
    bool HandleErrors(const std::string& reply, std::string& text);
    // HandleErrors, then the text logged once more on its own. Always false.
    bool HandleErrorsAndLog(const std::string& reply);

    const std::string& GetDeviceSerial() const { return serial; }
    int32_t GetSocketServerPort() const { return socketServerPort; }
    // The accessor that makes and removes this client's port mappings.
    QzlinkAccessor& GetAccessor() { return *accessor; }

    // Whether a command could not be sent or was not answered in time; from then on no command
    // is sent.
    bool IsUnreachable() const { return unreachable; }
    // Whether the reply to a command whose wait was cancelled has not been taken yet.
    bool OwesReply() const { return replyOwed; }

    // The time-out of the commands that take the default one (tests shorten it).
    void SetCommandTimeout(int64_t timeoutMs) { commandTimeoutMs = timeoutMs; }

private:
    using PortMap = std::map<int32_t, int32_t>;

    // How often a mapping is tried with fresh ports.
    static constexpr int kMappingTries = 3;

    // Chooses ports with `choose`, then maps them with `map`. A port found free is only free until
    // the tool listens on it, and another process may take it meanwhile: when the tool says so,
    // fresh ports are chosen and mapped again, up to kMappingTries times. False when a choice
    // fails or the last mapping did.
    bool MapWithFreshPorts(const std::function<bool()>& choose, const std::function<bool()>& map);

    // Sends `request` and receives the reply; false when either failed or timed out.
    bool Exchange(const std::string& request, std::string& reply, int64_t sendTimeoutMs, int64_t recvTimeoutMs,
                  bool* sendTimedOut = nullptr, bool* recvTimedOut = nullptr);
    // True (after a log line) when the device is unreachable.
    bool RefuseUnreachable() const;
    // Takes the reply a cancelled wait left owed, if any, waiting until its command's time-out ends;
    // true once the socket may send again. A reply that does not come by then marks the device
    // unreachable; a wait cancelled again leaves it owed.
    bool TakeOwedReply();
    // Passes a send's or receive's time-out on to `flag` (when given) and marks the device
    // unreachable after one. A wait that was cancelled is no time-out: for a receive
    // (`replyDue` given: when its command's time-out ends) the reply is owed from then on.
    void NoteTimeOut(bool timedOut, bool* flag, const std::chrono::steady_clock::time_point* replyDue = nullptr);
    // Sends `request` after the owed reply was taken; false when either failed.
    bool SendRequest(const std::string& request, int64_t timeoutMs, bool* sendTimedOut = nullptr);
    // Receives a reply within `timeoutMs`; false when none came.
    bool ReceiveReply(zmq::message_t& replyFrame, int64_t timeoutMs, bool* recvTimedOut = nullptr);
    // True for an exact "ACK"; otherwise the reply is reported.
    bool ExpectPlainAck(const std::string& reply);
    // The maps of a role, or null (after the log line) for another role.
    PortMap* LocalToDevice(int32_t hostRole);
    PortMap* DeviceToLocal(int32_t hostRole);
    const PortMap* LocalToDevice(int32_t hostRole) const;
    const PortMap* DeviceToLocal(int32_t hostRole) const;

    int32_t socketServerPort;
    std::unique_ptr<QzlinkAccessor> accessor;
    std::unique_ptr<zmq::socket_t> socket;
    int64_t commandTimeoutMs = kDefaultCommandTimeoutMs;
    bool unreachable = false;
    // A cancelled wait left its reply on the way, due by `owedReplyDue`.
    bool replyOwed = false;
    std::chrono::steady_clock::time_point owedReplyDue;
    // The pairings may be looked up and added from two threads: the one that runs the client's
    // commands and the server's main thread, which maps ports of devices registering from it.
    mutable std::mutex portsMutex;
    PortMap forwardLocalToDevice;
    PortMap reverseLocalToDevice;
    PortMap forwardDeviceToLocal;
    PortMap reverseDeviceToLocal;
    std::string serial;
};
