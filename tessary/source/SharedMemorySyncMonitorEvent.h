// Reads the events a ZeroMQ socket monitor sends a sync: each is two frames, the event's number
// (2 bytes) and value (4 bytes), then the endpoint's address.
#pragma once

#include <cstdint>
#include <cstring>

#include <zmq.hpp>

// Takes the next event from `monitor` without waiting; false when none waits. A malformed event is
// skipped.
inline bool TakeMonitorEvent(zmq::socket_t& monitor, uint16_t& number, uint32_t& value) {
    zmq::message_t event;
    zmq::message_t address;
    while (monitor.recv(event, zmq::recv_flags::dontwait)) {
        if (!event.more() || !monitor.recv(address, zmq::recv_flags::dontwait) || event.size() < 6) {
            continue;
        }
        std::memcpy(&number, event.data(), sizeof number);
        std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof number, sizeof value);
        return true;
    }
    return false;
}
