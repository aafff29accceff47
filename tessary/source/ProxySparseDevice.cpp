/*
 * Sets up and uses the proxy's request/reply pipe. SetupRemoteComms gives back any earlier pipe,
 * picks the server's message context and opens a pipe to the device's mapped address. Send and
 * both SendReceive forms return false at once without a usable pipe. Both exchanges go through a
 * DeviceExchange that waits on the main loop. The destructor drops the channels before it gives
 * the pipe back.
 */
#include "ProxySparseDevice.h"

#include "AMessagePipeProvider.h"
#include "Channel.h"
#include "DeviceExchange.h"
#include "Log.h"
#include "StringUtils.h"
#include "TSYComms.h"
#include "TessaryUtils.h"
#include "ZMQMessageManager.h"

ProxySparseDevice::ProxySparseDevice(SparseDeviceDescriptor* descriptor, TSYComms* comms,
                                     const std::string& senderIdentity)
    : ASparseDevice(descriptor), comms(comms), senderIdentity(senderIdentity) {
    // Automatic mapping is off for a proxy, and the state flag starts cleared.
    autoMapping = false;
    stateFlag = false;
}

ProxySparseDevice::~ProxySparseDevice() {
    ClearChannels();
    ReleasePipe();
}

void ProxySparseDevice::ReleasePipe() {
    // The last device at an address closes the pipe; none is left to release once the transport
    // was shut down.
    if (requestReplyPipe != nullptr && messageContext != nullptr && ZMQMessageManager::GetInstance().HasZmqContext()) {
        messageContext->GetPipeProvider()->ReleaseSharedPipe(requestReplyPipe);
    }
    // Cleared even when nothing was released, so a later call never gives back the same pipe
    // twice.
    requestReplyPipe = nullptr;
}

void ProxySparseDevice::ClearChannels() {
    producerChannels.clear();
    observerChannels.clear();
}

bool ProxySparseDevice::SetupRemoteComms(const std::string& deviceAddress) {
    // A repeated setup gives back the pipe it held before opening a new one.
    ReleasePipe();
    ZMQMessageManager& manager = ZMQMessageManager::GetInstance();
    messageManager = &manager;
    // The server's own context: the one its pipes live in.
    messageContext = comms != nullptr && comms->GetContext() != nullptr
                         ? comms->GetContext()
                         : manager.GetOrCreateContext(manager.GetServerAddress());
    // The chosen context's provider; it is used only when the pipe is not opened through comms.
    AMessagePipeProvider* provider = messageContext->GetPipeProvider();
    // The sender identity; the log below shows "host" when it is empty.
    host = senderIdentity;
    // A device on a connected remote device was paired with a local port before: this is the
    // address this machine reaches it at.
    const MessageAddress mapped = MessageAddress::FromString(deviceAddress);
    // When comms' own context was chosen, comms opens the device pipe. Otherwise the provider
    // opens a shared request/reply client at the same address.
    requestReplyPipe = comms != nullptr && comms->GetContext() == messageContext
                           ? comms->OpenDevicePipe(mapped)
                           : provider->OpenSharedRequestReplyClient(mapped, "");
    // On failure no pipe is held, since the earlier one was released above, so HasUsablePipe stays
    // false and every forwarding call returns false.
    if (requestReplyPipe == nullptr) {
        QZLOG_ERROR("Failed to create device request reply pipe");
        return false;
    }
    // Names pass through LogSafeText before they reach the log.
    QZLOG_VERBOSE("Proxy Device Address for %s [%s]: %s", LogSafeText(descriptor->name).c_str(), host.empty() ? "host" : LogSafeText(host).c_str(),
                  requestReplyPipe->GetAddress().ToString().c_str());
    return true;
}

bool ProxySparseDevice::HasUsablePipe() const {
    // An aborted pipe counts as unusable even while it is still held.
    return requestReplyPipe != nullptr && !requestReplyPipe->IsAborted();
}

bool ProxySparseDevice::Send(const google::protobuf::MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    if (!HasUsablePipe()) {
        return false;
    }
    // The timeout and the timed-out flag are handed on to MessageUtils::Send as given.
    return MessageUtils::Send(requestReplyPipe, message, timeoutMs, timedOut);
}

bool ProxySparseDevice::SendReceive(const google::protobuf::MessageLite& request,
                                    google::protobuf::MessageLite& reply, int64_t timeoutMs, bool* timedOut) {
    // This form passes no error message to fill.
    return Exchange(request, reply, nullptr, timeoutMs, timedOut);
}

bool ProxySparseDevice::SendReceive(const google::protobuf::MessageLite& request,
                                    google::protobuf::MessageLite& reply, google::protobuf::MessageLite& error,
                                    int64_t timeoutMs, bool* timedOut) {
    return Exchange(request, reply, &error, timeoutMs, timedOut);
}

bool ProxySparseDevice::Exchange(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply,
                                 google::protobuf::MessageLite* error, int64_t timeoutMs, bool* timedOut) {
    // Cleared first, so it reads false when the pipe is unusable and nothing is sent.
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!HasUsablePipe()) {
        return false;
    }
    // The main loop waits here: the exchange keeps the server's heartbeat going and gives way to a
    // stop request.
    DeviceExchange exchange(comms, timeoutMs);
    // One device with one request, so its result is entry 0 below.
    exchange.Add(this, request, reply, error);
    exchange.Run();
    // Read after Run: whether the exchange's time ran out.
    if (timedOut != nullptr) {
        *timedOut = exchange.RanOutOfTime();
    }
    // True for a reply or for a device error of entry 0; anything else gives false.
    return exchange.IsReplied(0) || exchange.IsDeviceError(0);
}
