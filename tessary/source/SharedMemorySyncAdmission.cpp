#include "SharedMemorySyncAdmission.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "Log.h"
#include "SharedMemorySyncMonitorEvent.h"
#include "StringUtils.h"

namespace {

// Where ZeroMQ asks, in the reader's context: each sync has a context of its own, so one address
// serves them all, as it does for the monitor.
const char kHandlerAddress[] = "inproc://zeromq.zap.01";
const char kEventsAddress[] = "inproc://SharedMemorySync.reader";
// Any domain: with one, ZeroMQ asks the handler for every connection.
const char kDomain[] = "mirror";
// Past a handshake's longest, the time the read thread may take to look.
const std::chrono::milliseconds kLookMargin(1000);

}  // namespace

SharedMemorySyncAdmission::SharedMemorySyncAdmission(zmq::context_t& context, zmq::socket_t& reader,
                                                     std::string blockName)
    : reader(reader),
      blockName(std::move(blockName)),
      handler(context, zmq::socket_type::router),
      events(context, zmq::socket_type::pair) {
    handler.set(zmq::sockopt::linger, 0);
    // An answer to a connection that is gone fails rather than vanishes.
    handler.set(zmq::sockopt::router_mandatory, 1);
    handler.bind(kHandlerAddress);
    reader.set(zmq::sockopt::zap_domain, kDomain);
    reader.set(zmq::sockopt::handshake_ivl, kHandshakeMs);
    reader.set(zmq::sockopt::router_mandatory, 1);
    events.set(zmq::sockopt::linger, 0);
    const int watched = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                        ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_DISCONNECTED;
    if (zmq_socket_monitor(reader.handle(), kEventsAddress, watched) != 0) {
        throw zmq::error_t();
    }
    events.connect(kEventsAddress);
}

bool SharedMemorySyncAdmission::ConnectionEnded() {
    TakeEvents();
    TakeRequests();
    if (!admitted) {
        return false;
    }
    // Looking also takes the reader's pending work, the end of a connection whose last message was
    // given among it.
    if ((reader.get(zmq::sockopt::events) & ZMQ_POLLOUT) != 0) {
        if (!succeeded) {
            // The reader knows the connection before the monitor tells its success.
            Connected();
            successUntold = true;
        }
        return false;
    }
    if (succeeded) {
        admitted = false;
        return true;
    }
    if (Clock::now() - admittedAt > std::chrono::milliseconds(kHandshakeMs) + kLookMargin) {
        admitted = false;
    }
    return false;
}

void SharedMemorySyncAdmission::AdmitNext() {
    if (admitted || waiting.empty()) {
        return;
    }
    // Looking takes the handler's pending work first, the ends of connections that asked and left
    // among it: an answer to one of those then fails rather than lets in no one.
    static_cast<void>(handler.get(zmq::sockopt::events));
    // A connection is accepted before it asks: whoever asked is accepted among the events taken.
    TakeEvents();
    while (!admitted && !waiting.empty()) {
        const Request next = std::move(waiting.front());
        waiting.pop_front();
        if (LetIn(next)) {
            Admitted();
            // None that it could be is open: it ended after it asked.
            admitted = !candidates.empty() || candidatesUnknown;
        }
    }
}

void SharedMemorySyncAdmission::TakeEvents() {
    uint16_t number = 0;
    uint32_t value = 0;
    while (TakeMonitorEvent(events, number, value)) {
        const int fd = static_cast<int>(value);
        if (number == ZMQ_EVENT_ACCEPTED) {
            TakeAccepted(fd);
        } else if (number == ZMQ_EVENT_DISCONNECTED) {
            TakeEnd(fd, failing);
            failing = false;
        } else if (number != ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            failing = true;
        } else if (successUntold) {
            successUntold = false;
        } else {
            if (!admitted || succeeded) {
                // A handshake taken for over (its limit passed) succeeded after all: its connection
                // is the one connected, and no other is let in before it ended.
                Admitted();
            }
            Connected();
        }
    }
}

void SharedMemorySyncAdmission::TakeAccepted(int fd) {
    if (open.size() < kMaxRemembered) {
        open.insert(fd);
    } else {
        ++unremembered;
    }
}

void SharedMemorySyncAdmission::Admitted() {
    admitted = true;
    succeeded = false;
    admittedAt = Clock::now();
    candidates = open;
    candidatesUnknown = unremembered > 0;
}

void SharedMemorySyncAdmission::Connected() {
    succeeded = true;
    mayBeConnected.insert(candidates.begin(), candidates.end());
    ++endsOwed;
    endsOwed = std::min(endsOwed, mayBeConnected.size());
}

void SharedMemorySyncAdmission::TakeEnd(int fd, bool failed) {
    const bool known = open.erase(fd) > 0;
    if (!known && unremembered > 0) {
        --unremembered;
    }
    if (admitted && !succeeded && candidates.erase(fd) > 0 && candidates.empty() && !candidatesUnknown) {
        // Every connection the one let in could be has ended, its own too: nothing came on it.
        admitted = false;
    }
    // A connection that was connected ends without a failed handshake.
    if (mayBeConnected.erase(fd) > 0 && !failed && known && endsOwed > 0) {
        --endsOwed;
        endsOwed = std::min(endsOwed, mayBeConnected.size());
        return;
    }
    endsOwed = std::min(endsOwed, mayBeConnected.size());
    if (failed || !known) {
        return;
    }
    NoteRefused();
}

void SharedMemorySyncAdmission::NoteRefused() {
    uint64_t heldBack = 0;
    if (refusedNotes.Allow(&heldBack)) {
        QZLOG_WARNING("SharedMemorySync for %s: refused a connection to the read port: the peer's ZeroMQ is older "
                      "than 4.0 (it speaks an older protocol than ZMTP 3, which the read port does not take), or "
                      "the peer is no device's DEALER%s",
                      LogSafeText(blockName).c_str(), LogRateLimit::HeldBackNote(heldBack).c_str());
    }
}

void SharedMemorySyncAdmission::TakeRequests() {
    // ZeroMQ's own request: the connection's name with the handler, an empty delimiter, the
    // version, the request's id, then what the handler needs not look at.
    std::vector<zmq::message_t> frames;
    zmq::message_t frame;
    while (handler.recv(frame, zmq::recv_flags::dontwait)) {
        const bool more = frame.more();
        frames.push_back(std::move(frame));
        if (more) {
            continue;
        }
        if (frames.size() >= 4) {
            Wait({frames[0].to_string(), frames[3].to_string()});
        }
        frames.clear();
        uint64_t heldBack = 0;
        if (admitted && waitNotes.Allow(&heldBack)) {
            QZLOG_INFO("SharedMemorySync for %s: a connection to the read port waits until the one connected leaves%s",
                       LogSafeText(blockName).c_str(), LogRateLimit::HeldBackNote(heldBack).c_str());
        }
    }
}

void SharedMemorySyncAdmission::Wait(Request request) {
    // The handler names the pipe of each connection that asks by a number one past the last
    // connection's (after a zero byte), counting on from a random start and around at 2^32.
    const std::string& name = request.peer;
    if (name.size() == 5 && name[0] == '\0') {
        for (size_t i = 1; i < name.size(); ++i) {
            request.order = (request.order << 8) | static_cast<uint8_t>(name[i]);
        }
        request.ordered = true;
    }
    auto at = waiting.end();
    while (request.ordered && at != waiting.begin()) {
        const auto before = std::prev(at);
        if (!before->ordered || static_cast<int32_t>(request.order - before->order) > 0) {
            break;
        }
        at = before;
    }
    waiting.insert(at, std::move(request));
    if (waiting.size() > kMaxWaiting) {
        waiting.pop_front();
    }
}

bool SharedMemorySyncAdmission::LetIn(const Request& request) {
    const std::string version = "1.0";
    const std::string status = "200";
    try {
        handler.send(zmq::buffer(request.peer), zmq::send_flags::sndmore);
        for (const std::string& part : {std::string(), version, request.id, status, std::string("OK"), std::string()}) {
            handler.send(zmq::buffer(part), zmq::send_flags::sndmore);
        }
        // No metadata.
        handler.send(zmq::message_t(), zmq::send_flags::none);
    } catch (const zmq::error_t&) {
        return false;
    }
    return true;
}
