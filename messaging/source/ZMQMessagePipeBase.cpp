/*
 * Wraps one ZeroMQ socket for the message pipes, serializing socket calls behind pipeLock and
 * turning the pipes' millisecond timeouts into ZeroMQ receive flags, temporary socket receive
 * timeouts or polls. RecvMessages reads a fixed number of frames, and ReceiveWholeMessage reads a
 * message of any length up to a cap. Both report Ok, NothingWaiting, Failed or Consumed, so
 * callers can tell an empty socket from a message that was read and thrown away. SendMessages
 * sends frames as one multipart message and hands back the ZeroMQ error number. The constructor
 * and ReplaceSocket both set linger to 0 and cache the socket's own receive timeout, which
 * RecvMessages restores after a bounded wait.
 */
#include "ZMQMessagePipeBase.h"

#include <cerrno>

#include "Log.h"
#include "MessageTimeout.h"
#include "StringUtils.h"

// Records the creating thread so that calls from other threads show up in the trace log; linger 0
// lets the socket close without waiting on unsent frames.
ZMQMessagePipeBase::ZMQMessagePipeBase(zmq::socket_t socket)
    : socket(std::move(socket)), creatorThread(std::this_thread::get_id()) {
    this->socket.set(zmq::sockopt::linger, 0);
    // Cached because RecvMessages overrides ZMQ_RCVTIMEO for a bounded wait and must put this
    // value back afterwards.
    socketReceiveTimeoutMs = this->socket.get(zmq::sockopt::rcvtimeo);
}

// Takes pipeLock so the socket is not closed while another call is inside a locked section;
// unbinding first stops listening on the endpoint this pipe bound, if any.
ZMQMessagePipeBase::~ZMQMessagePipeBase() {
    std::lock_guard<std::mutex> lock(pipeLock);
    QZLOG_TRACE("CLOSING ZMQ_SOCKET = %p", socket.handle());
    if (!boundEndpoint.empty()) {
        zmq_unbind(socket.handle(), boundEndpoint.c_str());
    }
    socket.close();
}

// The old socket is closed before the new one is installed; the new one gets the same linger and
// cached receive timeout as in the constructor, so bounded receives restore its own value.
void ZMQMessagePipeBase::ReplaceSocket(zmq::socket_t replacement) {
    std::lock_guard<std::mutex> lock(pipeLock);
    QZLOG_TRACE("CLOSING ZMQ_SOCKET = %p", socket.handle());
    socket.close();
    socket = std::move(replacement);
    socket.set(zmq::sockopt::linger, 0);
    socketReceiveTimeoutMs = socket.get(zmq::sockopt::rcvtimeo);
}

// On a true result, flags holds ZMQ_DONTWAIT for kNoWait and 0 otherwise, and for a bounded wait
// the socket is ready for the given events. kNoWait and kWaitForever return at once without
// polling. False means the poll failed or the time ran out, and *timedOut is set only in the
// second case.
bool ZMQMessagePipeBase::PollFor(short events, int& flags, int64_t timeoutMs, bool* timedOut) {
    // Only traced, not refused: the call goes on from any thread.
    if (std::this_thread::get_id() != creatorThread) {
        QZLOG_TRACE("Accessing message pipe %p from wrong thread", static_cast<void*>(this));
    }
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    flags = 0;
    if (timeoutMs == kNoWait) {
        flags = ZMQ_DONTWAIT;
        return true;
    }
    if (timeoutMs == kWaitForever) {
        return true;
    }

    // The lock is taken only for the bounded case, the only one that touches the socket here.
    std::lock_guard<std::mutex> lock(pipeLock);
    // A socket that is ready already needs no poll: asking it costs no system call, where
    // zmq_poll always makes one.
    int ready = 0;
    size_t readySize = sizeof ready;
    if (zmq_getsockopt(socket.handle(), ZMQ_EVENTS, &ready, &readySize) == 0 && (ready & events) != 0) {
        return true;
    }
    zmq_pollitem_t item{socket.handle(), 0, events, 0};
    // An interrupted poll is retried, and each retry starts the full timeout again.
    do {
        ready = zmq_poll(&item, 1, ToPollTimeout(timeoutMs));
    } while (ready < 0 && zmq_errno() == EINTR);
    if (ready < 0) {
        QZLOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
        return false;
    }
    // A result of 0 means no event arrived within the timeout.
    if (ready == 0) {
        if (timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    }
    return true;
}

// kNoWait becomes a non-blocking receive, kWaitForever a receive limited only by the socket's own
// receive timeout, and any other value a receive bounded by that many milliseconds through a
// temporary ZMQ_RCVTIMEO.
ZMQMessagePipeBase::RecvResult ZMQMessagePipeBase::ReceiveMessage(int64_t timeoutMs,
                                                                  zmq::message_t* frames, size_t count,
                                                                  bool* timedOut, bool leaveRest) {
    if (std::this_thread::get_id() != creatorThread) {
        QZLOG_TRACE("Accessing message pipe %p from wrong thread", static_cast<void*>(this));
    }
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    RecvResult result;
    if (timeoutMs == kNoWait) {
        result = RecvMessages(ZMQ_DONTWAIT, frames, count, kSocketReceiveTimeout, leaveRest);
        // Without waiting, every failure of the receive itself counts as the time running out.
        if (result != RecvResult::Ok && timedOut != nullptr) {
            *timedOut = true;
        }
    } else if (timeoutMs == kWaitForever) {
        result = RecvMessages(0, frames, count, kSocketReceiveTimeout, leaveRest);
    } else {
        result = RecvMessages(0, frames, count, static_cast<int>(ToPollTimeout(timeoutMs)), leaveRest);
        // Only NothingWaiting counts as a timeout here; Failed and Consumed are reported through
        // the result alone.
        if (result == RecvResult::NothingWaiting && timedOut != nullptr) {
            *timedOut = true;
        }
    }
    return result;
}

// Fills frames[0] to frames[count - 1] from one message, so count must be at least 1. Only the
// first frame gets flags and the bounded wait; later frames belong to a message already arriving.
// EAGAIN on the first frame gives NothingWaiting, any other first-frame error gives Failed, and
// any failure after that gives Consumed, since part of a message is gone from the socket.
ZMQMessagePipeBase::RecvResult ZMQMessagePipeBase::RecvMessages(int flags, zmq::message_t* frames,
                                                                size_t count, int waitMs, bool leaveRest) {
    std::lock_guard<std::mutex> lock(pipeLock);
    for (size_t i = 0; i < count; ++i) {
        // kSocketReceiveTimeout as waitMs means keep the socket's own timeout, so nothing is set
        // or restored.
        const bool bounded = i == 0 && waitMs != kSocketReceiveTimeout;
        if (bounded) {
            zmq_setsockopt(socket.handle(), ZMQ_RCVTIMEO, &waitMs, sizeof waitMs);
        }
        int rc;
        do {
            rc = zmq_msg_recv(frames[i].handle(), socket.handle(), i == 0 ? flags : 0);
        } while (rc < 0 && zmq_errno() == EINTR);
        if (bounded) {
            // The restoring setsockopt could overwrite errno, so the receive's error is saved and
            // put back for the check below.
            int error = zmq_errno();
            zmq_setsockopt(socket.handle(), ZMQ_RCVTIMEO, &socketReceiveTimeoutMs, sizeof socketReceiveTimeoutMs);
            errno = error;
        }
        if (rc < 0) {
            int error = zmq_errno();
            if (error == EAGAIN && i == 0) {
                return RecvResult::NothingWaiting;
            }
            QZLOG_ERROR("Failed to receive message: %s", zmq_strerror(error));
            return i == 0 ? RecvResult::Failed : RecvResult::Consumed;
        }
        QZLOG_TRACE("Read frame %d: %s", static_cast<int>(i),
                    HexDump(frames[i].data(), frames[i].size()).c_str());
        // A frame without the more flag before the last expected one means the message is shorter
        // than the framing. Example: count 2 and a one-frame message gives Consumed.
        if (i + 1 < count && !frames[i].more()) {
            QZLOG_ERROR("expected MORE after frame: %s",
                        HexDump(frames[i].data(), frames[i].size()).c_str());
            return RecvResult::Consumed;
        }
    }
    // A message with more frames than the framing has would otherwise leave its tail in the
    // socket, to be misread as the start of the next message: drop the whole message.
    if (!leaveRest && frames[count - 1].more()) {
        zmq::message_t extra;
        // Reads and discards frames until one lacks the more flag; a failed read stops the drain
        // early.
        do {
            if (zmq_msg_recv(extra.handle(), socket.handle(), 0) < 0) {
                break;
            }
        } while (extra.more());
        QZLOG_ERROR("unexpected frame after frame %d: %s", static_cast<int>(count - 1),
                    HexDump(frames[count - 1].data(), frames[count - 1].size()).c_str());
        return RecvResult::Consumed;
    }
    return RecvResult::Ok;
}

// The first frame goes through ReceiveMessage with leaveRest set, so its timeout rules apply, and
// the rest are drained under pipeLock. On any result other than Ok, frames is left empty. Example:
// maxFrames 3 and a five-frame message: frames 0 to 2 fill the vector, frames 3 and 4 overwrite
// its last slot, and the whole message is dropped as Consumed.
ZMQMessagePipeBase::RecvResult ZMQMessagePipeBase::ReceiveWholeMessage(int64_t timeoutMs,
                                                                       std::vector<zmq::message_t>& frames,
                                                                       size_t maxFrames, bool* timedOut) {
    frames.clear();
    frames.emplace_back();
    RecvResult result = ReceiveMessage(timeoutMs, frames.data(), 1, timedOut, true);
    if (result != RecvResult::Ok) {
        frames.clear();
        return result;
    }
    std::lock_guard<std::mutex> lock(pipeLock);
    // The rest of a message is there once its first frame is.
    bool tooMany = false;
    while (frames.back().more()) {
        zmq::message_t next;
        if (zmq_msg_recv(next.handle(), socket.handle(), 0) < 0) {
            QZLOG_ERROR("Failed to receive message: %s", zmq_strerror(zmq_errno()));
            frames.clear();
            return RecvResult::Consumed;
        }
        if (frames.size() >= maxFrames) {
            tooMany = true;
            frames.back() = std::move(next);  // only its "more" flag matters from here on
            continue;
        }
        frames.push_back(std::move(next));
    }
    if (tooMany) {
        QZLOG_ERROR("dropped a message of more than %zu frames", maxFrames);
        frames.clear();
        return RecvResult::Consumed;
    }
    return RecvResult::Ok;
}

// Sends count frames as one multipart message, with ZMQ_SNDMORE on all but the last and flags on
// the first only. Returns 0, or the error number of the first frame that failed. EAGAIN is not
// logged, since it is the normal outcome of a non-blocking send to a socket that can't take more.
int ZMQMessagePipeBase::SendMessages(int flags, zmq::message_t* frames, size_t count) {
    std::lock_guard<std::mutex> lock(pipeLock);
    for (size_t i = 0; i < count; ++i) {
        QZLOG_TRACE("Sending frame %d: %s", static_cast<int>(i),
                    HexDump(frames[i].data(), frames[i].size()).c_str());
        int frameFlags = (i == 0 ? flags : 0) | (i + 1 < count ? ZMQ_SNDMORE : 0);
        int rc;
        do {
            rc = zmq_msg_send(frames[i].handle(), socket.handle(), frameFlags);
        } while (rc < 0 && zmq_errno() == EINTR);
        if (rc < 0) {
            int error = zmq_errno();
            if (error != EAGAIN) {
                QZLOG_ERROR("Failed to send message: %s", zmq_strerror(error));
            }
            return error;
        }
    }
    return 0;
}
