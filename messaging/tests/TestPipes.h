// Shared pieces of the transport tests: a messaging context of their own, unique addresses, and
// waiting until a subscriber is really connected to its publisher.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "AMessagePipeProvider.h"
#include "TestSupport.h"
#include "ZMQChannelMessage.h"
#include "ZMQMessageContext.h"

namespace testpipes {

// A messaging context over a ZeroMQ context of its own, so tests never share sockets.
class TestContext {
public:
    TestContext()
        : context(std::make_unique<ZMQMessageContext>(
              MessageAddress(MessageAddressKind::LOOPBACK, testsupport::UniqueName("ctx")), &zmqContext)) {}
    ~TestContext() { context.reset(); }

    ZMQMessageContext& Context() { return *context; }
    AMessagePipeProvider& Provider() { return *context->GetPipeProvider(); }
    zmq::context_t& Zmq() { return zmqContext; }

private:
    zmq::context_t zmqContext;
    std::unique_ptr<ZMQMessageContext> context;
};

inline MessageAddress UniqueLoopback(const std::string& prefix = "pipe") {
    return MessageAddress(MessageAddressKind::LOOPBACK, testsupport::UniqueName(prefix));
}

// A socket address on the loopback host whose port the provider picks (a free one).
inline MessageAddress LoopbackSocket(const std::string& logicalName = "") {
    return MessageAddress(MessageAddressKind::SOCKET, "localhost",
                          logicalName.empty() ? testsupport::UniqueName("tcp") : logicalName);
}

inline std::unique_ptr<AChannelMessage> MakeEvent(const std::string& type, const std::string& channel,
                                                  int32_t id, const std::string& payload) {
    auto event = std::make_unique<ZMQChannelMessage>();
    event->SetTypeName(type);
    event->SetChannelName(channel);
    event->SetChannelId(id);
    event->GetPayload().rebuild(payload.data(), payload.size());
    return event;
}

inline std::string PayloadOf(const AMessage& message) {
    auto& body = dynamic_cast<const ZMQMessageBody&>(message);
    return std::string(static_cast<const char*>(body.GetPayload().data()), body.GetPayload().size());
}

constexpr const char* kProbeType = "~probe";

// Publishes probes until the listener receives one, then a fence, and swallows every probe up to
// the fence: afterwards the listener's subscriptions (made before this call) are in place and
// nothing of the handshake is queued.
inline bool ConnectEvents(AMessagePipeEventSender& sender, AMessagePipeEventListener& listener) {
    listener.Subscribe(kProbeType);
    bool connected = testsupport::WaitFor([&] {
        auto probe = MakeEvent(kProbeType, "probe", 0, "");
        sender.SendNext(probe.get(), 1000, nullptr);
        return listener.ReceiveNext(5, nullptr) != nullptr;
    });
    if (!connected) {
        return false;
    }
    auto fence = MakeEvent(kProbeType, "fence", 0, "");
    if (!sender.SendNext(fence.get(), 1000, nullptr)) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto received = listener.ReceiveNext(100, nullptr);
        if (received && dynamic_cast<AChannelMessage&>(*received).GetChannelName() == "fence") {
            return true;
        }
    }
    return false;
}

}  // namespace testpipes
