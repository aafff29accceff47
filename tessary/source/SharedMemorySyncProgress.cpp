#include "SharedMemorySyncProgress.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include "Log.h"
#include "SharedMemorySyncMonitorEvent.h"

namespace {

// Each sync has a context of its own, so one address serves them all.
const char kMonitorAddress[] = "inproc://SharedMemorySync.writer";

}  // namespace

SharedMemorySyncProgress::SharedMemorySyncProgress(zmq::context_t& context, zmq::socket_t& writer)
    : monitor(context, zmq::socket_type::pair) {
    monitor.set(zmq::sockopt::linger, 0);
    if (zmq_socket_monitor(writer.handle(), kMonitorAddress, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0) {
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
            ReadAcknowledged(acknowledged);
        } else if (number == ZMQ_EVENT_DISCONNECTED) {
            connection = -1;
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
