// Clients of a running server, as tests need them: a request/reply client, a subscriber to the
// server's event addresses, and a sparse device that registers itself, declares channels, serves
// the requests the server forwards to it on an endpoint of its own, and publishes channel data.
// They speak to the server over real sockets, through the same messaging library as any client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <zmq.hpp>

#include "AChannelMessage.h"
#include "AMessageContext.h"
#include "AMessagePipeEventListener.h"
#include "AMessagePipeEventSender.h"
#include "AMessagePipeRequestReply.h"
#include "MessageAddress.h"
#include "descriptors.pb.h"
#include "stats.pb.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace testclient {

using google::protobuf::MessageLite;

constexpr int64_t kAnswerTimeoutMs = 20000;

// The serialized payload of a received message.
std::string PayloadOf(const AMessage* message);

// Requests to the server's request/reply address.
class TestClient {
public:
    explicit TestClient(const MessageAddress& serverAddress);
    explicit TestClient(const std::string& serverAddressText)
        : TestClient(MessageAddress::FromString(serverAddressText)) {}
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // The answer to a request as it came; null when none came in time.
    std::unique_ptr<AMessage> Exchange(const MessageLite& request, int64_t timeoutMs = kAnswerTimeoutMs);
    // Sends a request of the given type name with a payload of raw bytes; the answer as it came.
    std::unique_ptr<AMessage> ExchangeRaw(const std::string& typeName, const std::string& payload,
                                          int64_t timeoutMs = kAnswerTimeoutMs);
    // True when the answer had the type of `answer` and decoded into it.
    bool Request(const MessageLite& request, MessageLite& answer, int64_t timeoutMs = kAnswerTimeoutMs);
    // The text of the qz.tsy.Error that answered the request; "<no error: TYPE>" for another answer
    // and "<no answer>" for none.
    std::string RequestError(const MessageLite& request, int64_t timeoutMs = kAnswerTimeoutMs);

    // The text of a qz.tsy.Error answer as RequestError gives it.
    std::string ErrorText(const AMessage* received) const;
    // True when the answer decoded into `reply`. Otherwise `refusal` holds the text of the request's
    // own typed refusal (`Refusal`, a message with a `message` field), or "<no answer>" when neither
    // came.
    template <typename Refusal>
    bool RequestOrRefusal(const MessageLite& request, MessageLite& reply, std::string& refusal) {
        std::unique_ptr<AMessage> answer = Exchange(request);
        if (answer != nullptr && Decode(answer.get(), reply)) {
            return true;
        }
        Refusal refused;
        refusal = answer != nullptr && Decode(answer.get(), refused) ? refused.message() : "<no answer>";
        return false;
    }
    // "" when the request was answered with its `Reply`, else the refusal's text as
    // RequestOrRefusal gives it; the server's qz.tsy.Error unless the request has its own.
    template <typename Reply, typename Refusal = qz::tsy::Error>
    std::string RefusalOf(const MessageLite& request) {
        Reply reply;
        std::string refusal;
        return RequestOrRefusal<Refusal>(request, reply, refusal) ? "" : refusal;
    }
    // Decodes a received message into `message` (false for another type).
    bool Decode(const AMessage* received, MessageLite& message) const;

    // The three event addresses the server hands out.
    std::string GetServerEventAddress();
    std::string GetServerDataEventBroadcastAddress();
    std::string GetServerHeartbeatEventAddress();

    AMessageContext* GetContext() const { return context; }
    const MessageAddress& GetServerAddress() const { return serverAddress; }
    AMessagePipeRequestReply* GetPipe() const { return pipe; }

private:
    MessageAddress serverAddress;
    AMessageContext* context;
    AMessagePipeRequestReply* pipe;
};

// A subscriber to one of the server's event addresses. It keeps everything it receives.
class EventSubscriber {
public:
    // Connects to `address` (a text from the server) and subscribes to types beginning with
    // `prefix` (all for an empty one).
    EventSubscriber(AMessageContext* context, const std::string& address, const std::string& prefix = "");
    ~EventSubscriber();
    EventSubscriber(const EventSubscriber&) = delete;
    EventSubscriber& operator=(const EventSubscriber&) = delete;

    // The next event, or null when none came in time.
    std::unique_ptr<AChannelMessage> Next(int64_t timeoutMs);
    // Waits for the next event of the type of `event` and decodes it; events of other types that
    // come first are passed over (and counted in GetSkippedTypes).
    bool WaitFor(MessageLite& event, int64_t timeoutMs = kAnswerTimeoutMs);
    // Waits until an event of `typeName` arrives: the subscription is live from then on. Servers
    // publish their hello every 250 ms, which makes it the usual choice.
    bool WaitUntilLive(const std::string& typeName, int64_t timeoutMs = kAnswerTimeoutMs);
    // Collects events until one of `lastType` arrived or time ran out; their type names in order,
    // leaving out `ignoredType` (for instance the periodic hello).
    std::vector<std::string> CollectUntil(const std::string& lastType, const std::string& ignoredType,
                                          std::vector<std::unique_ptr<AChannelMessage>>* messages = nullptr,
                                          int64_t timeoutMs = kAnswerTimeoutMs);
    bool Decode(const AMessage* received, MessageLite& message) const;

    const std::vector<std::string>& GetSkippedTypes() const { return skipped; }

private:
    AMessageContext* context;
    AMessagePipeEventListener* listener;
    std::vector<std::string> skipped;
};

// A client that sends requests without waiting for their answers, as a DEALER socket does, with
// a context of its own. Relay frames, when given, stand before the empty delimiter, as a proxy in
// between would add them; answers come back with them.
class PipelinedClient {
public:
    explicit PipelinedClient(const std::string& serverAddress);

    void Send(const MessageLite& request, const std::vector<std::string>& relays = {});
    struct Answer {
        // Empty when none came in time.
        std::string type;
        std::string payload;
        std::vector<std::string> relays;
        // The error text of a qz.tsy.Error, empty for any other answer.
        std::string ErrorText() const;
    };
    Answer Receive(int64_t timeoutMs = kAnswerTimeoutMs);
    zmq::socket_t& Socket() { return socket; }

private:
    zmq::context_t context{1};
    zmq::socket_t socket;
};

// How long a heartbeat, or another client's answer, may be late while the server's main loop
// serves on beside work that waits: room for a busy machine, where a main loop held up by the
// work misses it by seconds.
constexpr std::chrono::milliseconds kServedWithin{1500};

// Watches the server's heartbeat on a thread of its own and keeps the longest time between two
// heartbeats, for tests that show the server's main loop goes on while something waits.
class HeartbeatWatch {
public:
    explicit HeartbeatWatch(TestClient& client);
    ~HeartbeatWatch();
    HeartbeatWatch(const HeartbeatWatch&) = delete;
    HeartbeatWatch& operator=(const HeartbeatWatch&) = delete;

    // Waits until heartbeats arrive; gaps count from the first one.
    bool WaitUntilLive(std::chrono::milliseconds timeout = std::chrono::milliseconds(kAnswerTimeoutMs));
    // The longest time without a heartbeat since the first, the time since the last one included.
    std::chrono::milliseconds LongestGap() const;

private:
    void Watch();

    EventSubscriber heartbeats;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::chrono::steady_clock::time_point last{};
    std::chrono::milliseconds longest{0};
    std::thread watcher;
};

// Another client that pings the server every 10 ms on a thread of its own and keeps the slowest
// answer (a Ping not answered within 10 s counts as 10 s), for tests that show other clients are
// served while the server stops or cuts something short.
class PingWatch {
public:
    explicit PingWatch(const std::string& serverAddress);
    ~PingWatch();
    PingWatch(const PingWatch&) = delete;
    PingWatch& operator=(const PingWatch&) = delete;

    // Waits until the first Ping was answered.
    bool WaitUntilLive(std::chrono::milliseconds timeout = std::chrono::milliseconds(kAnswerTimeoutMs));
    // Stops pinging (after the Ping under way) and returns the slowest answer.
    std::chrono::milliseconds Stop();

private:
    void Watch();

    TestClient client;
    std::atomic<bool> stopping{false};
    std::atomic<int> answered{0};
    std::atomic<int64_t> slowestMs{0};
    std::thread watcher;
};

// A sparse device: registers with the server and serves its own request/reply endpoint on a
// thread, answering each request the server forwards (by default with an empty Reply).
class TestSparseDevice {
public:
    // What the device's endpoint received: type name and payload, in arrival order.
    struct ReceivedRequest {
        std::string typeName;
        std::string payload;
        std::string senderIdentity;
    };

    TestSparseDevice(TestClient& client, const std::string& name, const std::string& type = "Generic");
    ~TestSparseDevice();
    TestSparseDevice(const TestSparseDevice&) = delete;
    TestSparseDevice& operator=(const TestSparseDevice&) = delete;

    static qz::descriptors::data::ChannelDescription Producer(const std::string& name, const std::string& type,
                                                              const std::string& defaultProducer = "");
    static qz::descriptors::data::ChannelDescription Observer(const std::string& name, const std::string& type,
                                                              const std::string& defaultProducer = "");

    // Fields of the description sent at registration.
    std::string label;
    uint32_t deviceApplicationId = 0;
    uint32_t sdkApplicationId = 0;

    // Registers the device; true when the server replied, which also gives the id.
    bool Register(qz::tsy::RegisterSparseDevice::Reply* reply = nullptr);
    // Registers channels; true with the ids of the reply.
    bool RegisterChannels(const std::vector<qz::descriptors::data::ChannelDescription>& channels, bool autoMap,
                          std::vector<int32_t>* ids = nullptr);
    bool UnregisterChannels(const std::vector<int32_t>& ids);
    bool ReportInitialized();
    bool SendEvent(const std::string& eventType, const std::string& data);
    bool SendStats(const qz::st::StatsCollection& stats);
    bool Unregister();

    // Data publishing: asks the server for the device's data-event listener address and binds a
    // publisher there; then Publish sends channel data events the server receives.
    bool OpenDataEventSender(std::string* address = nullptr);
    bool Publish(const std::string& channelName, int32_t channelId, const MessageLite& data);
    // The publisher OpenDataEventSender bound, for channel producers of the device; null before.
    AMessagePipeEventSender* GetDataSender() const { return dataSender; }
    // A device heartbeat: a hello with the device's id on channel id 0, as devices send them to
    // keep from being pruned.
    bool SendHello();

    // How the endpoint answers a request type (full type name): with `answer` (type name and
    // serialized payload, which may lack required fields).
    void SetAnswer(const std::string& requestType, const MessageLite& answer);
    void SetAnswerBytes(const std::string& requestType, const std::string& answerType, const std::string& payload);
    // Holds the next answer to the type back for `delay`, as a slow or hung device would; later
    // requests of the type are answered at once again.
    void SetDelay(const std::string& requestType, std::chrono::milliseconds delay);
    // Answers the type with what `respond` makes of each request (answer type name and serialized
    // payload), for a device that keeps state. It runs on the device's own thread.
    using Responder = std::function<std::pair<std::string, std::string>(const std::string& payload)>;
    void SetResponder(const std::string& requestType, Responder respond);

    std::vector<ReceivedRequest> GetReceivedRequests() const;
    // How many requests of the type arrived so far.
    size_t CountRequests(const std::string& typeName) const;
    bool WaitForRequests(const std::string& typeName, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    int32_t GetId() const { return id; }
    const std::string& GetName() const { return name; }
    // The text form of the device's own request/reply address.
    const std::string& GetAddressText() const { return addressText; }

private:
    struct Answer {
        std::chrono::milliseconds delay{0};
        std::string typeName;
        std::string payload;
        Responder respond;
    };

    void Serve();

    TestClient& client;
    std::string name;
    std::string type;
    int32_t id = 0;
    std::string addressText;

    zmq::context_t zmqContext;
    // Bound by the constructor, then used by the serving thread alone.
    zmq::socket_t replySocket;
    std::thread server;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::unordered_map<std::string, Answer> answers;
    std::vector<ReceivedRequest> received;

    AMessagePipeEventSender* dataSender = nullptr;
};

// A registration of a generic sparse device `name` that listens at `address`.
qz::tsy::RegisterSparseDevice DeviceRegistration(const std::string& name, const std::string& label,
                                                 const std::string& address);

}  // namespace testclient
