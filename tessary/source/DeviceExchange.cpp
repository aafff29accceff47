/*
 * Sends each queued request on its device's request/reply pipe without blocking, then polls every
 * sent pipe and the stop wake descriptor in short slices, decoding answers as they arrive. A
 * request moves from queued to sent to ended, and End is the one place that ends it and runs its
 * callback. Each pass of Run first calls SendQueued, so chained requests and requests held back by
 * a busy or full pipe go out on a later pass. Add must come before Run, and outcomes are read
 * afterwards by the index Add returned.
 */
#include "DeviceExchange.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "AMessageContext.h"
#include "AMessagePipeRequestReply.h"
#include "Log.h"
#include "StringUtils.h"
#include "MessageTimeout.h"
#include "MessageUtils.h"
#include "ProxySparseDevice.h"
#include "StopRequest.h"
#include "TSYComms.h"
#include "ZMQMessagePipeBase.h"
#include "tsy.pb.h"

namespace {

// The longest single wait: the heartbeat (every 150 ms) must not fall behind while devices are
// silent.
const int64_t kKeepAliveSliceMs = 25;

// The steady clock keeps the deadline unaffected by changes to the wall clock.
int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Null for a pipe that is not a ZMQ pipe; such a request is never polled and stays pending until
// Run stops waiting.
void* SocketOf(AMessagePipeRequestReply* pipe) {
    auto* zmqPipe = dynamic_cast<ZMQMessagePipeBase*>(pipe);
    return zmqPipe != nullptr ? zmqPipe->GetSocketHandle() : nullptr;
}

// Only used for log text; a device without a descriptor logs an empty name.
const char* NameOf(const ProxySparseDevice* device) {
    return device->GetDescriptor() != nullptr ? device->GetDescriptor()->name.c_str() : "";
}

}  // namespace

DeviceExchange::DeviceExchange(TSYComms* comms, int64_t timeoutMs) : comms(comms), timeoutMs(timeoutMs) {}

size_t DeviceExchange::Add(ProxySparseDevice* device, const MessageLite& request, MessageLite& reply,
                           MessageLite* error, std::function<void()> then) {
    // Requests are only ever appended, so the returned index stays valid for the life of the
    // exchange.
    Request entry{device, &request, &reply, error, std::move(then)};
    requests.push_back(std::move(entry));
    return requests.size() - 1;
}

DeviceExchange::Outcome DeviceExchange::ExchangeOne(TSYComms* comms, ProxySparseDevice* device,
                                                    const MessageLite& request, MessageLite& reply,
                                                    MessageLite* error, int64_t timeoutMs) {
    // A fresh exchange holding one request, so its index is 0.
    DeviceExchange exchange(comms, timeoutMs);
    exchange.Add(device, request, reply, error);
    exchange.Run();
    return exchange.GetOutcome(0);
}

void DeviceExchange::End(size_t index, Outcome outcome) {
    Request& request = requests[index];
    // The outcome is set before the callback runs, so the callback sees the request as ended and
    // IsPipeBusy no longer counts it, which lets a chained request to the same pipe go out on the
    // next SendQueued.
    request.outcome = outcome;
    // The callback may add requests; it gets its own copy, as the deque may grow under it.
    std::function<void()> then = std::move(request.then);
    if (then) {
        then();
    }
}

// A pipe counts as busy while a request sent on it is still pending, which keeps at most one
// outstanding request per request/reply socket.
bool DeviceExchange::IsPipeBusy(const AMessagePipeRequestReply* pipe) const {
    for (const Request& request : requests) {
        if (request.sent && request.outcome == Outcome::kPending && request.pipe == pipe) {
            return true;
        }
    }
    return false;
}

bool DeviceExchange::AllEnded() const {
    for (const Request& request : requests) {
        if (request.outcome == Outcome::kPending) {
            return false;
        }
    }
    return true;
}

bool DeviceExchange::SendQueued() {
    bool waitingToSend = false;
    // By index: a failure's callback may add requests.
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].sent || requests[i].outcome != Outcome::kPending) {
            continue;
        }
        // The pipe is read at send time and recorded below, so Receive and IsPipeBusy use the pipe
        // the request actually went out on.
        AMessagePipeRequestReply* pipe = requests[i].device->GetRequestReplyPipe();
        if (pipe == nullptr || pipe->IsAborted()) {
            End(i, Outcome::kFailed);
            continue;
        }
        if (IsPipeBusy(pipe)) {
            continue;
        }
        bool notReady = false;
        if (MessageUtils::Send(pipe, *requests[i].request, kNoWait, &notReady)) {
            requests[i].pipe = pipe;
            requests[i].sent = true;
        } else if (notReady) {
            waitingToSend = true;
        } else {
            End(i, Outcome::kFailed);
        }
    }
    return waitingToSend;
}

void DeviceExchange::Receive(size_t index) {
    Request& request = requests[index];
    // The answer is tried as the expected reply, then as the request's own error type, then as a
    // generic Error only for logging; anything else fails.
    std::unique_ptr<AMessage> answer = request.pipe->ReceiveNext(kNoWait, nullptr);
    AMessageContext* context = request.pipe->GetContext();
    if (!answer || context == nullptr) {
        End(index, Outcome::kFailed);  // a malformed answer, already logged by the pipe
        return;
    }
    if (context->DecodeMessage(answer.get(), *request.reply)) {
        End(index, Outcome::kReplied);
        return;
    }
    if (request.error != nullptr && context->DecodeMessage(answer.get(), *request.error)) {
        End(index, Outcome::kDeviceError);
        return;
    }
    qz::tsy::Error generic;
    if (context->DecodeMessage(answer.get(), generic)) {
        QZLOG_ERROR("got protocol error from %s: %s", request.request->GetTypeName().c_str(), LogSafeText(generic.message()).c_str());
    } else {
        QZLOG_ERROR("Unexpected message received, wanted %s, got %s", request.reply->GetTypeName().c_str(),
                    LogSafeText(answer->GetTypeName()).c_str());
    }
    End(index, Outcome::kFailed);
}

void DeviceExchange::KeepServerAlive() {
    // Once shut down the server has left the registry; its self-check must not put it back.
    if (comms != nullptr && !comms->IsShutDown()) {
        comms->SendHeartbeatUpdate();
        comms->ReportPeriodicStatus();
    }
}

void DeviceExchange::Run(const std::function<bool()>& settled) {
    // One deadline for the whole Run, which requests added by callbacks share.
    const int64_t deadline = NowMilliseconds() + timeoutMs;
    const int wakeDescriptor = StopRequest::GetWakeDescriptor();
    std::vector<zmq_pollitem_t> items;
    std::vector<size_t> polled;
    bool answerKnown = false;
    while (true) {
        // Sending comes before the end check, so a request that fails to send is counted as ended
        // and chained requests it triggers are counted as pending.
        const bool waitingToSend = SendQueued();
        if (AllEnded() || (settled && settled())) {
            answerKnown = true;
            break;
        }
        const int64_t remaining = deadline - NowMilliseconds();
        if (remaining <= 0) {
            ranOutOfTime = true;
            break;
        }
        KeepServerAlive();

        // Rebuilt each pass because the set of sent, pending requests changes; polled[k] maps
        // items[k] back to a request index, and the wake descriptor goes last so items.back()
        // finds it.
        items.clear();
        polled.clear();
        for (size_t i = 0; i < requests.size(); ++i) {
            const Request& request = requests[i];
            if (request.sent && request.outcome == Outcome::kPending) {
                if (void* socket = SocketOf(request.pipe)) {
                    items.push_back({socket, 0, ZMQ_POLLIN, 0});
                    polled.push_back(i);
                }
            }
        }
        if (wakeDescriptor >= 0) {
            items.push_back({nullptr, wakeDescriptor, ZMQ_POLLIN, 0});
        }
        // A request that could not be sent yet is tried again after a short wait.
        const int64_t slice = std::min(remaining, waitingToSend ? int64_t{1} : kKeepAliveSliceMs);
        const int ready = zmq_poll(items.data(), static_cast<int>(items.size()), static_cast<long>(slice));
        // An interrupted poll is simply retried; any other error ends the wait, and the pending
        // requests then fail below.
        if (ready < 0) {
            if (zmq_errno() != EINTR) {
                QZLOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
                break;
            }
            continue;
        }
        // The stop is checked before the answers, so answers that arrived in the same poll are not
        // read and their requests fail.
        if (wakeDescriptor >= 0 && (items.back().revents & ZMQ_POLLIN) != 0) {
            // The stop is acted on by the main loop, which this wait must hand back to at once.
            QZLOG_VERBOSE("Stop requested while waiting for sparse devices");
            interrupted = true;
            break;
        }
        // Only the first polled.size() items are sockets; the wake item after them is never taken
        // for an answer.
        for (size_t k = 0; k < polled.size(); ++k) {
            if ((items[k].revents & ZMQ_POLLIN) != 0) {
                Receive(polled[k]);
            }
        }
    }
    // By index: a failure's callback may still add requests, which fail with it.
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].outcome == Outcome::kPending) {
            // When the caller settled or every request ended, leftovers were not needed, so their
            // failure is not logged.
            if (!answerKnown) {
                QZLOG_VERBOSE("No answer to %s from sparse device '%s'", requests[i].request->GetTypeName().c_str(),
                              LogSafeText(NameOf(requests[i].device)).c_str());
            }
            End(i, Outcome::kFailed);
        }
    }
}
