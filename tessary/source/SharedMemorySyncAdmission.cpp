#include "SharedMemorySyncAdmission.h"

#include <algorithm>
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
// How soon a connection let in goes on with its handshake, should its peer still be there: its
// peer's part came with its greeting, before it asked.
const std::chrono::milliseconds kGoesOn(250);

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
    endsAtLook = endsTaken;
    TakeEvents();
    TakeRequests();
    if (!admitted) {
        return false;
    }
    // Looking also takes the reader's pending work, the end of a connection whose last message was
    // given among it.
    if ((reader.get(zmq::sockopt::events) & ZMQ_POLLOUT) != 0) {
        succeeded = true;
        return false;
    }
    if (succeeded) {
        admitted = false;
        // The monitor may tell its end only after the reader showed it; that end is no refusal.
        endOwed = endsWhileConnected == 0;
        endsWhileConnected = 0;
        endedAt = Clock::now();
        endedMark = admittedMark;
        return true;
    }
    const auto since = Clock::now() - admittedAt;
    if (since > std::chrono::milliseconds(kHandshakeMs) + kLookMargin || (mayHaveEnded && since > kGoesOn)) {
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
    handler.get(zmq::sockopt::events);
    // A connection is accepted before it asks: whoever asked is accepted among the events taken.
    TakeEvents();
    while (!admitted && !waiting.empty()) {
        const Request next = std::move(waiting.front());
        waiting.pop_front();
        if (LetIn(next)) {
            Admitted(false);
            mayHaveEnded = endsTaken > next.endsBefore;
        }
    }
}

void SharedMemorySyncAdmission::TakeEvents() {
    uint16_t number = 0;
    uint32_t value = 0;
    while (TakeMonitorEvent(events, number, value)) {
        ++eventCount;
        const int fd = static_cast<int>(value);
        if (number == ZMQ_EVENT_ACCEPTED) {
            if (acceptedAt.size() < kMaxRemembered) {
                acceptedAt[fd] = eventCount;
            }
        } else if (number == ZMQ_EVENT_DISCONNECTED) {
            TakeEnd(fd, failing);
            failing = false;
        } else if (number != ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            failing = true;
        } else if (!admitted) {
            // A handshake taken for ended, or timed out, succeeded after all: its connection is the
            // one connected, and no other is let in before it ended.
            Admitted(true);
        } else {
            succeeded = true;
        }
    }
}

void SharedMemorySyncAdmission::Admitted(bool connected) {
    admitted = true;
    succeeded = connected;
    endsWhileConnected = 0;
    mayHaveEnded = false;
    admittedAt = Clock::now();
    admittedMark = eventCount + 1;
}

void SharedMemorySyncAdmission::TakeEnd(int fd, bool failed) {
    uint64_t accepted = 0;
    const auto found = acceptedAt.find(fd);
    if (found != acceptedAt.end()) {
        accepted = found->second;
        acceptedAt.erase(found);
    }
    if (!failed && endOwed && accepted < endedMark) {
        endOwed = false;
        if (Clock::now() - endedAt < kLookMargin) {
            return;
        }
    }
    const bool maybeOurs = admitted && accepted < admittedMark;
    if (maybeOurs && !succeeded) {
        // Nothing came on it: the next connection is let in at once.
        admitted = false;
        return;
    }
    if (maybeOurs && !failed && ++endsWhileConnected < 2) {
        return;
    }
    // The end of a connection not connected, maybe of one that asked and waits.
    ++endsTaken;
    if (failed) {
        return;
    }
    endsWhileConnected = std::min(endsWhileConnected, 1);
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
            waiting.push_back({frames[0].to_string(), frames[3].to_string(), endsAtLook});
        }
        frames.clear();
        if (waiting.size() > kMaxWaiting) {
            waiting.pop_front();
        }
        uint64_t heldBack = 0;
        if (admitted && waitNotes.Allow(&heldBack)) {
            QZLOG_INFO("SharedMemorySync for %s: a connection to the read port waits until the one connected leaves%s",
                       LogSafeText(blockName).c_str(), LogRateLimit::HeldBackNote(heldBack).c_str());
        }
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
