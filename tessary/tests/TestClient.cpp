/*
 * Test-side helpers that talk to a running server over ZeroMQ. TestClient sends one request at a
 * time on a request-reply pipe from the shared message context and waits for the reply;
 * EventSubscriber reads broadcast events filtered by a prefix; PipelinedClient writes raw frames
 * on a dealer socket, so a test can keep several requests in flight and add relay frames.
 * HeartbeatWatch and PingWatch each run a background thread: the first measures the longest gap
 * between server heartbeats, the second the slowest ping answer. TestSparseDevice plays a sparse
 * device: it registers through a TestClient and answers the server's requests on its own REP
 * socket in a thread, using answers, delays or responders that the test can script. Pipes are
 * returned to the context's pipe provider in the destructors.
 */
#include "TestClient.h"

#include <algorithm>
#include <climits>
#include <tuple>

#include "AMessagePipeProvider.h"
#include "MessageUtils.h"
#include "TestSupport.h"
#include "ZMQMessageBody.h"
#include "ZMQMessageManager.h"
#include "channels.pb.h"
#include "tsy.pb.h"

namespace testclient {

namespace {

// One process-wide atomic counter serves every kind, so names never repeat. For example the first
// client is "test-client-1" and a subscriber made next is "test-subscriber-2".
std::string NextPipeName(const char* kind) {
    static std::atomic<int> counter{0};
    return std::string("test-") + kind + "-" + std::to_string(++counter);
}

// Returns false when nothing was received or there is no context; otherwise returns the decoder's
// result.
bool DecodeWith(AMessageContext* context, const AMessage* received, MessageLite& message) {
    return received != nullptr && context != nullptr && context->DecodeMessage(received, message);
}

}  // namespace

// Only ZMQMessageBody messages have bytes to return. A null message or any other kind gives an
// empty string, because dynamic_cast of null yields null.
std::string PayloadOf(const AMessage* message) {
    auto body = dynamic_cast<const ZMQMessageBody*>(message);
    if (body == nullptr) {
        return "";
    }
    return std::string(static_cast<const char*>(body->GetPayload().data()), body->GetPayload().size());
}

// --- TestClient ---

TestClient::TestClient(const MessageAddress& serverAddress)
    : serverAddress(serverAddress),
      context(ZMQMessageManager::GetInstance().GetOrCreateContext(serverAddress)),
      pipe(context->GetPipeProvider()->GetRequestReplyClient(serverAddress, NextPipeName("client"))) {}

// The pipe can be null if creating it failed, and only a pipe that exists is disposed.
TestClient::~TestClient() {
    if (pipe != nullptr) {
        context->GetPipeProvider()->DisposePipe(pipe);
    }
}

// The same timeout applies to the send and then to the wait for the reply, so one exchange can
// take up to twice timeoutMs. Returns null if there is no pipe, the send fails or no reply arrives
// in time.
std::unique_ptr<AMessage> TestClient::Exchange(const MessageLite& request, int64_t timeoutMs) {
    if (pipe == nullptr || !MessageUtils::Send(pipe, request, timeoutMs)) {
        return nullptr;
    }
    return pipe->ReceiveNext(timeoutMs, nullptr);
}

// Sends a type name and bytes exactly as given, with no serialization, so the payload need not
// match the type. The bytes are copied into a zmq message and moved into the body; a pipe that
// makes messages of another kind gives null.
std::unique_ptr<AMessage> TestClient::ExchangeRaw(const std::string& typeName, const std::string& payload,
                                                  int64_t timeoutMs) {
    if (pipe == nullptr) {
        return nullptr;
    }
    std::unique_ptr<AMessage> message = pipe->CreateMessage();
    auto body = dynamic_cast<ZMQMessageBody*>(message.get());
    if (body == nullptr) {
        return nullptr;
    }
    message->SetTypeName(typeName);
    zmq::message_t bytes(payload.data(), payload.size());
    body->GetPayload().move(bytes);
    if (!pipe->SendNext(message.get(), timeoutMs, nullptr)) {
        return nullptr;
    }
    return pipe->ReceiveNext(timeoutMs, nullptr);
}

// True only when a reply arrived and decoded into answer.
bool TestClient::Request(const MessageLite& request, MessageLite& answer, int64_t timeoutMs) {
    std::unique_ptr<AMessage> received = Exchange(request, timeoutMs);
    return Decode(received.get(), answer);
}

std::string TestClient::RequestError(const MessageLite& request, int64_t timeoutMs) {
    std::unique_ptr<AMessage> received = Exchange(request, timeoutMs);
    return ErrorText(received.get());
}

// Has three outcomes: "<no answer>" when nothing came, "<no error: TYPE>" naming the received type
// when it does not decode as Error, and otherwise the error's message.
std::string TestClient::ErrorText(const AMessage* received) const {
    if (received == nullptr) {
        return "<no answer>";
    }
    qz::tsy::Error error;
    if (!Decode(received, error)) {
        return "<no error: " + received->GetTypeName() + ">";
    }
    return error.message();
}

bool TestClient::Decode(const AMessage* received, MessageLite& message) const {
    return DecodeWith(context, received, message);
}

// Returns an empty string when the request fails. The next two getters work the same way for their
// own addresses.
std::string TestClient::GetServerEventAddress() {
    qz::tsy::GetServerEventAddress::Reply reply;
    return Request(qz::tsy::GetServerEventAddress(), reply) ? reply.address() : "";
}

std::string TestClient::GetServerDataEventBroadcastAddress() {
    qz::tsy::GetServerDataEventBroadcastAddress::Reply reply;
    return Request(qz::tsy::GetServerDataEventBroadcastAddress(), reply) ? reply.address() : "";
}

std::string TestClient::GetServerHeartbeatEventAddress() {
    qz::tsy::GetServerHeartbeatEventAddress::Reply reply;
    return Request(qz::tsy::GetServerHeartbeatEventAddress(), reply) ? reply.address() : "";
}

// --- EventSubscriber ---

EventSubscriber::EventSubscriber(AMessageContext* context, const std::string& address, const std::string& prefix)
    : context(context),
      listener(context->GetPipeProvider()->GetEventListener(MessageAddress::FromString(address),
                                                            NextPipeName("subscriber"), true)) {
    // With a null listener nothing is subscribed, and Next always returns null.
    if (listener != nullptr) {
        listener->Subscribe(prefix);
    }
}

EventSubscriber::~EventSubscriber() {
    if (listener != nullptr) {
        context->GetPipeProvider()->DisposePipe(listener);
    }
}

// Messages that are not channel messages are dropped and reported as null. Ownership moves from
// the base pointer to the derived one through release, so the message is never freed twice.
std::unique_ptr<AChannelMessage> EventSubscriber::Next(int64_t timeoutMs) {
    if (listener == nullptr) {
        return nullptr;
    }
    std::unique_ptr<AMessage> message = listener->ReceiveNext(timeoutMs, nullptr);
    auto event = dynamic_cast<AChannelMessage*>(message.get());
    if (event == nullptr) {
        return nullptr;
    }
    message.release();
    return std::unique_ptr<AChannelMessage>(event);
}

// Waits until a message of the event's type arrives and decodes it. Each other type that arrives
// first is appended to skipped, in arrival order.
bool EventSubscriber::WaitFor(MessageLite& event, int64_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Passes the remaining time, clamped to at least 1 ms so a nearly spent deadline still
        // gives a short wait rather than 0.
        std::unique_ptr<AChannelMessage> message = Next(std::max<int64_t>(1, left.count()));
        if (!message) {
            continue;
        }
        if (message->GetTypeName() == event.GetTypeName()) {
            return Decode(message.get(), event);
        }
        skipped.push_back(message->GetTypeName());
    }
    return false;
}

// Polls in 50 ms steps until a message of the given type arrives. Other messages are discarded
// and, unlike in WaitFor, not recorded in skipped.
bool EventSubscriber::WaitUntilLive(const std::string& typeName, int64_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::unique_ptr<AChannelMessage> message = Next(50);
        if (message && message->GetTypeName() == typeName) {
            return true;
        }
    }
    return false;
}

// Returns the types in arrival order, ending with lastType when it arrived before the deadline; on
// timeout it returns what was seen so far. Messages of ignoredType are left out entirely, and the
// others are also kept in messages when it is given.
std::vector<std::string> EventSubscriber::CollectUntil(const std::string& lastType, const std::string& ignoredType,
                                                       std::vector<std::unique_ptr<AChannelMessage>>* messages,
                                                       int64_t timeoutMs) {
    std::vector<std::string> types;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::unique_ptr<AChannelMessage> message = Next(50);
        if (!message || message->GetTypeName() == ignoredType) {
            continue;
        }
        std::string type = message->GetTypeName();
        types.push_back(type);
        if (messages != nullptr) {
            messages->push_back(std::move(message));
        }
        if (type == lastType) {
            break;
        }
    }
    return types;
}

bool EventSubscriber::Decode(const AMessage* received, MessageLite& message) const {
    return DecodeWith(context, received, message);
}

// --- HeartbeatWatch ---

PipelinedClient::PipelinedClient(const std::string& serverAddress) : socket(context, zmq::socket_type::dealer) {
    // Linger 0 lets the socket close at once without waiting for unsent frames.
    socket.set(zmq::sockopt::linger, 0);
    socket.connect("tcp://" + MessageAddress::FromString(serverAddress).address);
}

// Frames go out as the relays, two empty frames, the type name and the payload. For relays {"r1"}
// that is "r1", "", "", type, payload.
void PipelinedClient::Send(const MessageLite& request, const std::vector<std::string>& relays) {
    for (const std::string& relay : relays) {
        socket.send(zmq::buffer(relay), zmq::send_flags::sndmore);
    }
    socket.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
    socket.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(request.GetTypeName()), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(request.SerializeAsString()), zmq::send_flags::none);
}

// Reads every part of one multipart message. The first empty frame is taken as the delimiter, and
// exactly four frames must start there: the empty one, one that is skipped, the type and the
// payload. Anything else, or a receive timeout, gives an empty Answer.
PipelinedClient::Answer PipelinedClient::Receive(int64_t timeoutMs) {
    Answer answer;
    // The receive timeout is set again on each call, so each Receive waits at most its own
    // timeoutMs.
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeoutMs));
    std::vector<std::string> frames;
    zmq::message_t frame;
    do {
        if (!socket.recv(frame)) {
            return Answer();
        }
        frames.push_back(frame.to_string());
    } while (frame.more());
    auto delimiter = std::find(frames.begin(), frames.end(), std::string());
    if (frames.end() - delimiter != 4) {
        return Answer();
    }
    answer.relays.assign(frames.begin(), delimiter);
    answer.type = delimiter[2];
    answer.payload = delimiter[3];
    return answer;
}

// Empty unless the answer's type is Error and its payload parses.
std::string PipelinedClient::Answer::ErrorText() const {
    qz::tsy::Error error;
    return type == error.GetTypeName() && error.ParseFromString(payload) ? error.message() : std::string();
}

// Subscribes to the server's heartbeat address, using the heartbeat type name as the prefix. The
// watching thread starts as soon as the object is constructed.
HeartbeatWatch::HeartbeatWatch(TestClient& client)
    : heartbeats(client.GetContext(), client.GetServerHeartbeatEventAddress(),
                 qz::tsy::ServerHeartbeat::default_instance().GetTypeName()),
      watcher(&HeartbeatWatch::Watch, this) {}

// The thread checks the flag at least every 50 ms, since Next waits no longer than that, so the
// join returns soon after.
HeartbeatWatch::~HeartbeatWatch() {
    stopping = true;
    watcher.join();
}

// The first heartbeat only records its time; after that, each arrival updates the longest gap
// since the previous one. Both fields are shared with the reading methods under the mutex.
void HeartbeatWatch::Watch() {
    while (!stopping) {
        if (heartbeats.Next(50) == nullptr) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        if (last != std::chrono::steady_clock::time_point{}) {
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        }
        last = now;
    }
}

bool HeartbeatWatch::WaitUntilLive(std::chrono::milliseconds timeout) {
    return testsupport::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return last != std::chrono::steady_clock::time_point{};
        },
        timeout);
}

// Also counts the silence since the last heartbeat, so a server that has stopped beating shows a
// gap that keeps growing while the test waits.
std::chrono::milliseconds HeartbeatWatch::LongestGap() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (last == std::chrono::steady_clock::time_point{}) {
        return longest;
    }
    return std::max(longest,
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last));
}

// --- PingWatch ---

PingWatch::PingWatch(const std::string& serverAddress) : client(serverAddress), watcher(&PingWatch::Watch, this) {}

PingWatch::~PingWatch() { Stop(); }

// Pings back to back with a 10 ms pause. A ping that fails or gets no answer within 10000 ms
// counts as 10000 ms, so a reply after 120 ms raises slowestMs to at least 120, and a lost one
// raises it to 10000.
void PingWatch::Watch() {
    const std::chrono::milliseconds kUnanswered(10000);
    while (!stopping) {
        const auto sent = std::chrono::steady_clock::now();
        qz::tsy::Ping::Reply pong;
        const bool ok = client.Request(qz::tsy::Ping(), pong, kUnanswered.count());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        slowestMs = std::max<int64_t>(slowestMs, ok ? took.count() : kUnanswered.count());
        answered += ok ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// True once any ping has been answered.
bool PingWatch::WaitUntilLive(std::chrono::milliseconds timeout) {
    return testsupport::WaitFor([&] { return answered > 0; }, timeout);
}

// joinable makes a second call, such as the one from the destructor, do nothing but return the
// same slowest time again.
std::chrono::milliseconds PingWatch::Stop() {
    stopping = true;
    if (watcher.joinable()) {
        watcher.join();
    }
    return std::chrono::milliseconds(slowestMs.load());
}

// --- TestSparseDevice ---

TestSparseDevice::TestSparseDevice(TestClient& client, const std::string& name, const std::string& type)
    : client(client), name(name), type(type), zmqContext(1), replySocket(zmqContext, zmq::socket_type::rep) {
    // Bound here to a port the system picks while binding: a port only found free and bound later
    // can be taken by another test in between.
    replySocket.set(zmq::sockopt::linger, 0);
    replySocket.bind("tcp://127.0.0.1:*");
    const std::string bound = replySocket.get(zmq::sockopt::last_endpoint);
    addressText = "SOCKET:localhost:" + bound.substr(bound.rfind(':') + 1);
    server = std::thread([this] { Serve(); });
}

// The serving thread is stopped before the data sender is disposed. The thread sees the flag
// within its 20 ms poll or its 5 ms delay steps.
TestSparseDevice::~TestSparseDevice() {
    stopping = true;
    if (server.joinable()) {
        server.join();
    }
    if (dataSender != nullptr) {
        client.GetContext()->GetPipeProvider()->DisposePipe(dataSender);
    }
}

// Polls in 20 ms steps so the stop flag is checked between requests. Every request is recorded,
// even a malformed one, but its fields are filled only when it has exactly three frames: sender
// identity, type name and payload.
void TestSparseDevice::Serve() {
    zmq::socket_t& socket = replySocket;
    while (!stopping) {
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) <= 0) {
            continue;
        }
        std::vector<zmq::message_t> frames;
        do {
            zmq::message_t frame;
            if (!socket.recv(frame, zmq::recv_flags::none)) {
                break;
            }
            frames.push_back(std::move(frame));
        } while (frames.back().more());
        ReceivedRequest request;
        if (frames.size() == 3) {
            request.senderIdentity = frames[0].to_string();
            request.typeName = frames[1].to_string();
            request.payload = frames[2].to_string();
        }
        // The scripted answer is copied under the lock, so the test can change the scripts while
        // the reply is sent. Without a script, the reply is "<request type>.Reply" with an empty
        // payload.
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(request);
            auto found = answers.find(request.typeName);
            if (found != answers.end()) {
                answer = found->second;
            } else {
                answer.typeName = request.typeName + ".Reply";
            }
        }
        if (answer.delay.count() > 0) {
            // Holds the answer back as a slow device would (a REP socket cannot take the next
            // request before it answered); a stop ends the hold and the device.
            auto until = std::chrono::steady_clock::now() + answer.delay;
            while (!stopping && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // A stop during the hold leaves the loop without sending any reply.
            if (stopping) {
                break;
            }
            // A delay applies only once. After a delayed reply, the stored delay for that type is
            // cleared, so later requests of that type are answered at once.
            std::lock_guard<std::mutex> lock(mutex);
            auto found = answers.find(request.typeName);
            if (found != answers.end()) {
                found->second.delay = std::chrono::milliseconds(0);
            }
        }
        // A responder builds the type and payload from the request's payload, replacing any stored
        // ones.
        if (answer.respond) {
            std::tie(answer.typeName, answer.payload) = answer.respond(request.payload);
        }
        // The reply goes out as three frames: empty, type name, payload.
        socket.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(answer.typeName), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(answer.payload), zmq::send_flags::none);
    }
}

// Fixed to not resizable and user visible. Observer reuses this and changes only the role.
qz::descriptors::data::ChannelDescription TestSparseDevice::Producer(const std::string& name, const std::string& type,
                                                                     const std::string& defaultProducer) {
    qz::descriptors::data::ChannelDescription description;
    description.set_name(name);
    description.set_type(type);
    description.set_default_producer(defaultProducer);
    description.set_resizable(false);
    description.set_user_visible(true);
    description.set_role(qz::ch::CHANNEL_ROLE_PRODUCER);
    return description;
}

qz::descriptors::data::ChannelDescription TestSparseDevice::Observer(const std::string& name, const std::string& type,
                                                                     const std::string& defaultProducer) {
    qz::descriptors::data::ChannelDescription description = Producer(name, type, defaultProducer);
    description.set_role(qz::ch::CHANNEL_ROLE_OBSERVER);
    return description;
}

// Sends this device's name, label, type, application ids and reply-socket address. It stores the
// device id from the reply, which every later request of this device carries, so this must succeed
// first.
bool TestSparseDevice::Register(qz::tsy::RegisterSparseDevice::Reply* reply) {
    qz::tsy::RegisterSparseDevice request;
    qz::descriptors::data::SparseDeviceDescription* description = request.mutable_description();
    description->set_name(name);
    description->set_label(label);
    description->set_type(type);
    description->set_device_application_id(deviceApplicationId);
    description->set_sdk_application_id(sdkApplicationId);
    request.set_address(addressText);
    qz::tsy::RegisterSparseDevice::Reply answer;
    if (!client.Request(request, answer)) {
        return false;
    }
    id = answer.device_id();
    if (reply != nullptr) {
        *reply = answer;
    }
    return true;
}

// The channel ids are returned in the order the server's reply lists them.
bool TestSparseDevice::RegisterChannels(const std::vector<qz::descriptors::data::ChannelDescription>& channels,
                                        bool autoMap, std::vector<int32_t>* ids) {
    qz::tsy::RegisterSparseDeviceChannels request;
    request.set_device_id(id);
    for (const auto& channel : channels) {
        *request.add_channels() = channel;
    }
    request.set_auto_map(autoMap);
    qz::tsy::RegisterSparseDeviceChannels::Reply reply;
    if (!client.Request(request, reply)) {
        return false;
    }
    if (ids != nullptr) {
        ids->assign(reply.channel_ids().begin(), reply.channel_ids().end());
    }
    return true;
}

bool TestSparseDevice::UnregisterChannels(const std::vector<int32_t>& ids) {
    qz::tsy::UnregisterSparseDeviceChannels request;
    request.set_device_id(id);
    for (int32_t channelId : ids) {
        request.add_channel_ids(channelId);
    }
    qz::tsy::UnregisterSparseDeviceChannels::Reply reply;
    return client.Request(request, reply);
}

bool TestSparseDevice::ReportInitialized() {
    qz::tsy::ReportSparseDeviceInitialized request;
    request.set_device_id(id);
    qz::tsy::ReportSparseDeviceInitialized::Reply reply;
    return client.Request(request, reply);
}

bool TestSparseDevice::SendEvent(const std::string& eventType, const std::string& data) {
    qz::tsy::SendSparseDeviceEvent request;
    request.set_device_id(id);
    request.set_event_type(eventType);
    request.set_data(data);
    qz::tsy::SendSparseDeviceEvent::Reply reply;
    return client.Request(request, reply);
}

bool TestSparseDevice::SendStats(const qz::st::StatsCollection& stats) {
    qz::tsy::SparseDeviceStatsUpdate request;
    request.set_device_id(id);
    request.set_device_name(name);
    *request.mutable_stats() = stats;
    qz::tsy::SparseDeviceStatsUpdate::Reply reply;
    return client.Request(request, reply);
}

bool TestSparseDevice::Unregister() {
    qz::tsy::UnregisterSparseDevice request;
    request.set_device_id(id);
    request.set_device_name(name);
    qz::tsy::UnregisterSparseDevice::Reply reply;
    return client.Request(request, reply);
}

// Asks the server for a data address for this device and opens an event sender to it. Publish and
// SendHello depend on this sender, so this must be called before them.
bool TestSparseDevice::OpenDataEventSender(std::string* address) {
    qz::tsy::CreateServerDataEventListenerAddress request;
    request.set_device_id(id);
    qz::tsy::CreateServerDataEventListenerAddress::Reply reply;
    if (!client.Request(request, reply)) {
        return false;
    }
    if (address != nullptr) {
        *address = reply.address();
    }
    dataSender = client.GetContext()->GetPipeProvider()->GetEventSender(MessageAddress::FromString(reply.address()),
                                                                        NextPipeName("device-data"), false);
    return dataSender != nullptr;
}

bool TestSparseDevice::Publish(const std::string& channelName, int32_t channelId, const MessageLite& data) {
    return MessageUtils::SendEvent(dataSender, channelId, channelName, data, kAnswerTimeoutMs);
}

// The hello goes on channel 0 with an empty channel name and carries the device name and id.
bool TestSparseDevice::SendHello() {
    qz::ch::HelloDataEvent hello;
    hello.set_body(name);
    hello.set_device_id(id);
    return Publish("", 0, hello);
}

// SerializePartialAsString serializes even when required fields are unset.
void TestSparseDevice::SetAnswer(const std::string& requestType, const MessageLite& answer) {
    SetAnswerBytes(requestType, answer.GetTypeName(), answer.SerializePartialAsString());
}

// Only the type and payload are replaced. An existing delay or responder for that request type is
// kept.
void TestSparseDevice::SetAnswerBytes(const std::string& requestType, const std::string& answerType,
                                      const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex);
    Answer& answer = answers[requestType];
    answer.typeName = answerType;
    answer.payload = payload;
}

// When no script exists yet, it creates one with the default "<type>.Reply" and an empty payload,
// so a delay alone still gets a reply.
void TestSparseDevice::SetDelay(const std::string& requestType, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = answers.find(requestType);
    if (found == answers.end()) {
        found = answers.emplace(requestType, Answer{std::chrono::milliseconds(0), requestType + ".Reply", "", nullptr}).first;
    }
    found->second.delay = delay;
}

// The responder's result replaces the stored type and payload each time it runs.
void TestSparseDevice::SetResponder(const std::string& requestType, Responder respond) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[requestType].respond = std::move(respond);
}

// Returns a copy taken under the lock, so the serving thread can keep appending while the caller
// reads.
std::vector<TestSparseDevice::ReceivedRequest> TestSparseDevice::GetReceivedRequests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

size_t TestSparseDevice::CountRequests(const std::string& typeName) const {
    std::lock_guard<std::mutex> lock(mutex);
    size_t count = 0;
    for (const ReceivedRequest& request : received) {
        count += request.typeName == typeName ? 1 : 0;
    }
    return count;
}

// Polls until at least count requests of the type have arrived, since arrivals come from the
// serving thread.
bool TestSparseDevice::WaitForRequests(const std::string& typeName, size_t count,
                                       std::chrono::milliseconds timeout) const {
    return testsupport::WaitFor([&] { return CountRequests(typeName) >= count; }, timeout);
}

// Builds a registration with type "Generic" and application ids 0, for tests that register without
// a TestSparseDevice.
qz::tsy::RegisterSparseDevice DeviceRegistration(const std::string& name, const std::string& label,
                                                 const std::string& address) {
    qz::tsy::RegisterSparseDevice request;
    request.mutable_description()->set_name(name);
    request.mutable_description()->set_label(label);
    request.mutable_description()->set_type("Generic");
    request.mutable_description()->set_device_application_id(0);
    request.mutable_description()->set_sdk_application_id(0);
    request.set_address(address);
    return request;
}

}  // namespace testclient
