#include "SharedMemorySyncProgress.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include "Log.h"
#include "SharedMemorySyncMonitorEvent.h"
#include "WaitCancellation.h"

namespace {

// Each sync has a context of its own, so one address serves them all.
const char kMonitorAddress[] = "inproc://SharedMemorySync.writer";
// A frame's header on the wire: its flags and a one-byte size, or an eight-byte one for a longer frame.
const uint64_t kShortHeader = 2;
const uint64_t kLongHeader = 9;
const uint64_t kLongestShortFrame = 255;

uint64_t FrameBytes(uint64_t size) { return (size > kLongestShortFrame ? kLongHeader : kShortHeader) + size; }

}  // namespace

SharedMemorySyncProgress::SharedMemorySyncProgress(zmq::context_t& context, zmq::socket_t& writer,
                                                   size_t identityLength)
    : monitor(context, zmq::socket_type::pair), writer(writer), identityLength(identityLength) {
    monitor.set(zmq::sockopt::linger, 0);
    const int events = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED;
    if (zmq_socket_monitor(writer.handle(), kMonitorAddress, events) != 0) {
        QZLOG_VERBOSE("No monitor on the sync's writer (%s); judging the device by room alone",
                      zmq_strerror(zmq_errno()));
        return;
    }
    try {
        monitor.connect(kMonitorAddress);
        watching = true;
    } catch (const zmq::error_t& error) {
        QZLOG_VERBOSE("No monitor on the sync's writer (%s); judging the device by room alone", error.what());
    }
}

uint64_t SharedMemorySyncProgress::WireBytes(uint64_t frameSize) { return FrameBytes(0) + FrameBytes(frameSize); }

uint64_t SharedMemorySyncProgress::HandshakeBytes() const {
    // The greeting is 64 bytes; the READY command names the socket type and carries the routing id.
    const uint64_t kGreeting = 64;
    const uint64_t kReadyWithoutIdentity = 42;
    return kGreeting + FrameBytes(kReadyWithoutIdentity + identityLength);
}

bool SharedMemorySyncProgress::Advanced() {
    FollowConnection();
    uint64_t now = 0;
    if (connection < 0 || !ReadAcknowledged(now) || now == acknowledged) {
        return false;
    }
    acknowledged = now;
    return true;
}

bool SharedMemorySyncProgress::Unsent(uint64_t& bytes) {
    FollowConnection();
    int queued = 0;
    if (connection < 0 || ioctl(connection, SIOCOUTQ, &queued) != 0 || queued < 0) {
        return false;
    }
    bytes = static_cast<uint64_t>(queued);
    return true;
}

SharedMemorySyncProgress::Left SharedMemorySyncProgress::HasLeft(uint64_t wireBytes) {
    FollowConnection();
    if (!watching) {
        return Left::kUnknown;
    }
    if (connection < 0) {
        // Nothing leaves before the writer is connected (again).
        return Left::kNo;
    }
    if (!countHolds) {
        return HasLeftByLooks();
    }
    uint64_t taken = 0;
    if (!ReadAcknowledged(taken)) {
        return Left::kUnknown;
    }
    return taken >= HandshakeBytes() + wireBytes ? Left::kYes : Left::kNo;
}

SharedMemorySyncProgress::Left SharedMemorySyncProgress::HasLeftByLooks() {
    if (!narrowed) {
        writer.set(zmq::sockopt::sndhwm, 1);
        narrowed = true;
    }
    uint64_t unsent = 0;
    uint64_t taken = 0;
    if (!Unsent(unsent) || !ReadAcknowledged(taken)) {
        return Left::kUnknown;
    }
    zmq::pollitem_t item = {static_cast<void*>(writer), 0, ZMQ_POLLOUT, 0};
    const bool queueEmpty = zmq::poll(&item, 1, std::chrono::milliseconds(0)) > 0 && (item.revents & ZMQ_POLLOUT);
    // What ZeroMQ wrote on the connection so far: a look that finds it moved starts the count again.
    const uint64_t written = taken + unsent;
    if (!queueEmpty || unsent != 0) {
        emptyLooks = 0;
    } else {
        emptyLooks = emptyLooks > 0 && written == writtenAtLook ? emptyLooks + 1 : 1;
    }
    writtenAtLook = written;
    return emptyLooks >= 2 ? Left::kYes : Left::kNo;
}

bool SharedMemorySyncProgress::WaitUntilLeft(uint64_t wireBytes, int64_t quietMs, Clock::time_point deadline,
                                             const std::function<void()>& advanced,
                                             const std::function<bool()>& interrupted) {
    const std::chrono::milliseconds kLook(10);
    Clock::time_point lastProgress = Clock::now();
    while (HasLeft(wireBytes) == Left::kNo) {
        const Clock::time_point now = Clock::now();
        if (Advanced()) {
            lastProgress = now;
            if (advanced) {
                advanced();
            }
        } else if (quietMs > 0 && now - lastProgress >= std::chrono::milliseconds(quietMs)) {
            return false;
        }
        if (now >= deadline || WaitCancellation::IsRequested() || (interrupted && interrupted())) {
            return false;
        }
        std::this_thread::sleep_for(kLook);
    }
    return true;
}

void SharedMemorySyncProgress::FollowConnection() {
    if (!watching) {
        return;
    }
    uint16_t number = 0;
    uint32_t value = 0;
    while (TakeMonitorEvent(monitor, number, value)) {
        if (number == ZMQ_EVENT_CONNECTED) {
            // The value is the connection's descriptor, ZeroMQ's own: it is only ever asked for its
            // count here. Should it be closed and reused before the event says so, the count read
            // meanwhile is another connection's, which at worst delays the judgement a little.
            connection = static_cast<int>(value);
            acknowledged = 0;
            handshaken = false;
            ReadAcknowledged(acknowledged);
        } else if (number == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            handshaken = true;
        } else if (number == ZMQ_EVENT_DISCONNECTED) {
            // ZeroMQ hands a connection messages only once its handshake is done: one dropped
            // before that carried none.
            countHolds = countHolds && !handshaken;
            connection = -1;
            handshaken = false;
        }
    }
}

bool SharedMemorySyncProgress::ReadAcknowledged(uint64_t& count) const {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return false;
    }
    count = info.tcpi_bytes_acked;
    return true;
}
