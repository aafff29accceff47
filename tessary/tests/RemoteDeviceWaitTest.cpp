// The real server while something it asked of a remote device takes long: the device-bridge tool
// hangs, or a device's socket server stops answering. Only the request that needs the answer
// waits, and is answered at the latest when the server stops; the server keeps its heartbeat,
// answers other clients, keeps its name from a second server and stops soon when told to. Under
// overlap, each request gets exactly its own answer, a client with several requests in flight gets
// them in its order, and what one device may have queued is bounded.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../testing/deviceserver/DeviceServerPeer.h"
#include "../../testing/qzlink/QzlinkStandIn.h"
#include "RemoteDeviceWork.h"
#include "ServerDescriptor.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

using google::protobuf::MessageLite;
using testclient::HeartbeatWatch;
using testclient::PipelinedClient;
using testclient::TestClient;
using testclient::TestServer;
using testsupport::DeviceServerPeer;
using Clock = std::chrono::steady_clock;

const char kSerial[] = "DEV1";

int64_t MillisecondsSince(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// How another client's Pings, one every 100 ms for `span`, were answered: the slowest answer and
// how many were sent.
struct Pings {
    int64_t slowestMs = 0;
    int sent = 0;
};

Pings PingFor(const std::string& serverAddress, std::chrono::milliseconds span) {
    Pings seen;
    TestClient other(serverAddress);
    const Clock::time_point began = Clock::now();
    while (Clock::now() - began < span) {
        const Clock::time_point sent = Clock::now();
        qz::tsy::Ping::Reply pong;
        const bool answered = other.Request(qz::tsy::Ping(), pong, 10000);
        seen.slowestMs = std::max(seen.slowestMs, answered ? MillisecondsSince(sent) : int64_t{10000});
        ++seen.sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return seen;
}

// One server with the qzlink stand-in and a device whose socket server answers.
class RemoteDeviceWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        standIn.SetDevices({{kSerial, "device"}});
        // Verbose: a test can see which requests the server took.
        ASSERT_TRUE(server.Start({"-V4", "-P", "0"})) << server.ReadStderr();
        frontEnd = std::make_unique<TestClient>(server.GetAddressText());
        onDevice = std::make_unique<TestClient>(server.GetAddressText());
        onDevice->GetPipe()->senderIdentity = kSerial;
        // Watched from the start, so that a main loop held up before a test looks is seen too.
        heartbeats = std::make_unique<HeartbeatWatch>(*frontEnd);
        ASSERT_TRUE(heartbeats->WaitUntilLive());
    }

    qz::tsy::ConnectRemoteDevice ConnectRequest(const std::string& serial = kSerial) {
        qz::tsy::ConnectRemoteDevice connect;
        connect.set_device_id(serial);
        connect.set_port(socketServer.Port());
        return connect;
    }
    bool Connect() {
        qz::tsy::ConnectRemoteDevice::Reply reply;
        return frontEnd->Request(ConnectRequest(), reply, 60000);
    }
    // Whether the stand-in was run for the device with arguments that begin with `arguments`.
    bool ToolRan(const std::vector<std::string>& arguments) const {
        std::vector<std::string> prefix = {"-s", kSerial};
        prefix.insert(prefix.end(), arguments.begin(), arguments.end());
        return !standIn.CallsStartingWith(prefix).empty();
    }

    // Waits until the server logged `line` `count` times: requests it took. Requests of different
    // clients may reach a busy server in any order.
    bool WaitUntilLogged(const std::string& line, int count = 1) {
        return testsupport::WaitFor([&] { return testsupport::Occurrences(server.ReadStdout(), line) >= count; });
    }

    // While the server waits: its heartbeat and other clients' Pings go on, a second server of
    // its name refuses to start, and a stop signal ends it. The bounds leave a busy machine room;
    // a main loop that waits on the tool or the device misses them by seconds.
    void ExpectServedMeanwhile() {
        const Pings pings = PingFor(server.GetAddressText(), std::chrono::milliseconds(2500));
        const int64_t longestGapMs = heartbeats->LongestGap().count();
        RecordProperty("longest_heartbeat_gap_ms", static_cast<int>(longestGapMs));
        RecordProperty("slowest_ping_ms", static_cast<int>(pings.slowestMs));
        EXPECT_LT(longestGapMs, testclient::kServedWithin.count());
        EXPECT_LT(pings.slowestMs, testclient::kServedWithin.count());
        EXPECT_GE(pings.sent, 2);

        TestServer second;
        second.SetEnvironment("QZ_TSY_NAME", server.GetEnvironment().Name());
        EXPECT_FALSE(second.Start({"-P", "0"})) << second.ReadStdout();
        int code = 0;
        EXPECT_TRUE(second.WaitForExit(code));
        EXPECT_NE(code, 0);

        // The work that waits gives up at the stop: a server that waited for it took 9 s.
        const Clock::time_point signalled = Clock::now();
        ASSERT_EQ(kill(server.GetPid(), SIGTERM), 0);
        EXPECT_TRUE(server.WaitForExit(code, std::chrono::seconds(30)));
        const int64_t exitMs = MillisecondsSince(signalled);
        RecordProperty("exit_after_ms", static_cast<int>(exitMs));
        EXPECT_LT(exitMs, 5000);
        EXPECT_EQ(code, 0);
    }

    testsupport::QzlinkStandIn standIn;
    DeviceServerPeer socketServer;
    TestServer server;
    std::unique_ptr<TestClient> frontEnd;
    std::unique_ptr<TestClient> onDevice;
    std::unique_ptr<HeartbeatWatch> heartbeats;
};

using Answer = std::future<std::unique_ptr<AMessage>>;

// The request that waits, sent from another thread; its answer, or null.
Answer SendAside(TestClient& client, const MessageLite& request) {
    return std::async(std::launch::async, [&client, &request] { return client.Exchange(request, 30000); });
}

// How a request set aside was answered: "reply" for its own `Reply`, "error" for the server's
// qz.tsy.Error (none of these requests has an error of its own), else what came instead. Read once
// the server stopped, which answers whatever it still owes first.
template <typename Reply>
std::string Answered(TestClient& client, Answer& answer) {
    const std::unique_ptr<AMessage> received = answer.get();
    Reply reply;
    qz::tsy::Error error;
    if (client.Decode(received.get(), reply)) {
        return "reply";
    }
    if (client.Decode(received.get(), error)) {
        return "error";
    }
    return received == nullptr ? "no answer" : "a " + received->GetTypeName();
}

// For work that may have ended either way before the stop cut it short.
bool ReplyOrError(const std::string& answered) { return answered == "reply" || answered == "error"; }

TEST_F(RemoteDeviceWaitTest, ConnectingWhileTheToolHangs) {
    standIn.AddHang({"devices"});
    const qz::tsy::ConnectRemoteDevice connect = ConnectRequest();
    auto answer = SendAside(*frontEnd, connect);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !standIn.CallsStartingWith({"devices"}).empty(); }));
    ExpectServedMeanwhile();
    // The device was never listed: the connect cannot have succeeded.
    EXPECT_EQ(Answered<qz::tsy::ConnectRemoteDevice::Reply>(*frontEnd, answer), "error");
}

TEST_F(RemoteDeviceWaitTest, MappingAPortWhileTheToolHangs) {
    ASSERT_TRUE(Connect());
    standIn.AddHang({"forward", "--no-rebind"});
    qz::tsy::MapRemotePort map;
    map.set_port(static_cast<uint32_t>(testsupport::ReservedPort()));
    map.set_host_role(true);
    standIn.ClearCalls();
    auto answer = SendAside(*onDevice, map);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ToolRan({"forward", "--no-rebind"}); }));
    ExpectServedMeanwhile();
    EXPECT_EQ(Answered<qz::tsy::MapRemotePort::Reply>(*onDevice, answer), "error");
}

TEST_F(RemoteDeviceWaitTest, DisconnectingWhileTheToolHangs) {
    ASSERT_TRUE(Connect());
    standIn.AddHang({"forward", "--remove"});
    standIn.ClearCalls();
    qz::tsy::DisconnectRemoteDevice disconnect;
    disconnect.set_device_id(kSerial);
    auto answer = SendAside(*frontEnd, disconnect);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ToolRan({"forward", "--remove"}); }));
    ExpectServedMeanwhile();
    // The device is let go of whether or not its mappings could be removed.
    const std::string answered = Answered<qz::tsy::DisconnectRemoteDevice::Reply>(*frontEnd, answer);
    EXPECT_TRUE(ReplyOrError(answered)) << answered;
}

TEST_F(RemoteDeviceWaitTest, PurgingWhileTheToolHangs) {
    ASSERT_TRUE(Connect());
    // An application on the device, with no sparse device to vouch for it: the purge asks the tool.
    qz::tsy::RegisterDeviceApplication registration;
    registration.set_application_name("com.example.waiting");
    registration.set_launch_command("com.example.waiting");
    registration.set_pid(4242);
    qz::tsy::RegisterDeviceApplication::Reply registered;
    ASSERT_TRUE(onDevice->Request(registration, registered));
    standIn.AddHang({"ps"});
    ASSERT_TRUE(testsupport::WaitFor([&] { return ToolRan({"ps"}); }, std::chrono::seconds(20)));
    ExpectServedMeanwhile();
}

// A sparse device on the remote device, listening on `port` of the device.
qz::tsy::RegisterSparseDevice DeviceOnTheDevice(const std::string& name, int port) {
    return testclient::DeviceRegistration(name, name, "SOCKET:127.0.0.1:" + std::to_string(port));
}

TEST_F(RemoteDeviceWaitTest, RegisteringADeviceOnTheDeviceWhileTheToolHangs) {
    ASSERT_TRUE(Connect());
    standIn.AddHang({"forward", "--no-rebind"});
    standIn.ClearCalls();
    const qz::tsy::RegisterSparseDevice registration =
        DeviceOnTheDevice("waiting.device", testsupport::ReservedPort());
    auto answer = SendAside(*onDevice, registration);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ToolRan({"forward", "--no-rebind"}); }));
    ExpectServedMeanwhile();
    // A device whose port could not be paired is registered all the same, unreachable.
    const std::string answered = Answered<qz::tsy::RegisterSparseDevice::Reply>(*onDevice, answer);
    EXPECT_TRUE(ReplyOrError(answered)) << answered;
}

TEST_F(RemoteDeviceWaitTest, ADeviceOnTheDeviceIsReachedThroughAForwardedPort) {
    ASSERT_TRUE(Connect());
    const int port = testsupport::ReservedPort();
    qz::tsy::RegisterSparseDevice::Reply registered;
    ASSERT_TRUE(onDevice->Request(DeviceOnTheDevice("forwarded.device", port), registered, 30000));
    EXPECT_NE(registered.device_id(), 0);
    const auto mappings = standIn.Mappings();
    EXPECT_TRUE(std::any_of(mappings.begin(), mappings.end(), [&](const auto& mapping) {
        return mapping.kind == "forward" && mapping.serial == kSerial && mapping.device == port;
    }));
    // The name is taken now, on whichever road the registration came.
    qz::tsy::RegisterSparseDevice::Reply again;
    EXPECT_FALSE(onDevice->Request(DeviceOnTheDevice("forwarded.device", port), again, 30000));
    EXPECT_FALSE(frontEnd->Request(DeviceOnTheDevice("forwarded.device", port), again, 30000));
}

TEST_F(RemoteDeviceWaitTest, AnAddressRequestWhileTheDeviceIsSilent) {
    ASSERT_TRUE(Connect());
    // The device's own client asks for an address it reaches through a new reverse: the device is
    // asked for a port, and does not answer.
    socketServer.QueueSilence("GET");
    qz::tsy::GetServerEventAddress request;
    auto answer = SendAside(*onDevice, request);
    ASSERT_TRUE(testsupport::WaitFor([&] { return socketServer.Frames("GET").size() >= 2; }));
    ExpectServedMeanwhile();
    // No port came from the device: there is no address to give.
    EXPECT_EQ(Answered<qz::tsy::GetServerEventAddress::Reply>(*onDevice, answer), "error");
}

// --- Answers of requests that wait, under overlap ---------------------------------------------

// The refusals of remote-device work that cannot be queued or started.
const char kBusy[] = "Too much remote-device work is under way; try again later";
const char kStopping[] = "server stopping";

// A kill request handled while other requests wait: the waiting requests get their own answers
// (the one under way its failure, the one queued behind it that the server stops), and the kill
// request its reply.
TEST_F(RemoteDeviceWaitTest, KillServerIsAnsweredWhileOtherRequestsWait) {
    standIn.AddHang({"devices"});
    TestClient first(server.GetAddressText());
    auto underWay = std::async(std::launch::async, [&] { return first.Exchange(ConnectRequest(), 30000); });
    ASSERT_TRUE(testsupport::WaitFor([&] { return !standIn.CallsStartingWith({"devices"}).empty(); }));
    PipelinedClient second(server.GetAddressText());
    // Connected before its request goes: the server then takes it in its turn.
    second.Send(qz::tsy::Ping());
    ASSERT_EQ(second.Receive().type, qz::tsy::Ping::Reply().GetTypeName());
    second.Send(ConnectRequest());
    // Taken by the server (queued behind the first) before the kill request comes.
    ASSERT_TRUE(WaitUntilLogged("Connect remote device DEV1", 2));

    qz::tsy::KillServer::Reply killed;
    EXPECT_TRUE(frontEnd->Request(qz::tsy::KillServer(), killed, 30000)) << server.ReadStderr();
    const std::unique_ptr<AMessage> underWayAnswer = underWay.get();
    ASSERT_NE(underWayAnswer, nullptr);
    EXPECT_EQ(underWayAnswer->GetTypeName(), "qz.tsy.Error");
    EXPECT_EQ(second.Receive(30000).ErrorText(), kStopping);
    int code = -1;
    EXPECT_TRUE(server.WaitForExit(code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(server.ReadStderr().find("No request is owed an answer"), std::string::npos) << server.ReadStderr();
}

// A client with a waiting request and two quick ones in flight gets the waiting one's answer first.
TEST_F(RemoteDeviceWaitTest, AClientWithRequestsInFlightGetsItsAnswersInOrder) {
    standIn.AddHang({"devices"});
    PipelinedClient pipelined(server.GetAddressText());
    pipelined.Send(ConnectRequest());
    ASSERT_TRUE(testsupport::WaitFor([&] { return !standIn.CallsStartingWith({"devices"}).empty(); }));
    pipelined.Send(qz::tsy::Ping());
    qz::tsy::GetVersion version;
    pipelined.Send(version);
    // Both wait in the server until the connect is answered.
    ASSERT_TRUE(WaitUntilLogged("Holding qz.tsy.GetVersion "));
    standIn.ClearRules();

    const std::vector<std::string> expected{qz::tsy::ConnectRemoteDevice::Reply().GetTypeName(),
                                            qz::tsy::Ping::Reply().GetTypeName(),
                                            qz::tsy::GetVersion::Reply().GetTypeName()};
    for (const std::string& type : expected) {
        const PipelinedClient::Answer answer = pipelined.Receive(30000);
        EXPECT_EQ(answer.type, type) << answer.ErrorText();
    }
}

// One device's queue of requests is bounded: of clients that flood one serial, those beyond the
// bound are refused at once, every request; each request gets its own answer in its client's
// order, and a stop answers the queued and waiting ones instead of running them, ending the server
// promptly and cleanly.
TEST_F(RemoteDeviceWaitTest, AFloodForOneDeviceIsRefusedBeyondItsBoundAndTheStopStaysPrompt) {
    standIn.AddHang({"devices"});
    const int kBound = static_cast<int>(RemoteDeviceWork::kMaxRequestsPerDevice);
    const int kClients = kBound + 4;
    const int kEach = 4;
    std::vector<std::unique_ptr<PipelinedClient>> flood;
    for (int i = 0; i < kClients; ++i) {
        flood.push_back(std::make_unique<PipelinedClient>(server.GetAddressText()));
    }
    // The first client's first request is under way; its others wait for its answer.
    for (int j = 0; j < kEach; ++j) {
        flood[0]->Send(ConnectRequest("FLOOD"));
    }
    ASSERT_TRUE(WaitUntilLogged("Connect remote device FLOOD"));
    for (int i = 1; i < kClients; ++i) {
        for (int j = 0; j < kEach; ++j) {
            flood[i]->Send(ConnectRequest("FLOOD"));
        }
    }
    // Each other client's first request is queued while there is room; the clients beyond it are
    // refused at once, every request, and the others hear nothing yet.
    const int kRefusedClients = kClients - kBound;
    std::vector<std::vector<std::string>> answers(kClients);
    auto take = [&](int client, int64_t timeoutMs) {
        const PipelinedClient::Answer answer = flood[client]->Receive(timeoutMs);
        if (!answer.type.empty()) {
            answers[client].push_back(answer.type == "qz.tsy.Error" ? answer.ErrorText() : answer.type);
        }
        return !answer.type.empty();
    };
    ASSERT_TRUE(testsupport::WaitFor([&] {
        size_t received = 0;
        for (int i = 0; i < kClients; ++i) {
            while (take(i, 1)) {
            }
            received += answers[i].size();
        }
        return received == static_cast<size_t>(kRefusedClients * kEach);
    }, std::chrono::seconds(30)));
    // The later requests of the first client and of the queued ones reached the server, and wait
    // for their client's first answer.
    ASSERT_TRUE(WaitUntilLogged("Holding qz.tsy.ConnectRemoteDevice ", kBound * (kEach - 1)));
    // A device id is bounded as other names are: none is copied into queued work at any length.
    const std::string tooLong = frontEnd->RequestError(ConnectRequest(std::string(64 * 1024, 'L')));
    EXPECT_NE(tooLong.find("above the limit of 1024 bytes"), std::string::npos) << tooLong;

    const Clock::time_point signalled = Clock::now();
    ASSERT_EQ(kill(server.GetPid(), SIGTERM), 0);
    int code = -1;
    EXPECT_TRUE(server.WaitForExit(code, std::chrono::seconds(120)));
    EXPECT_EQ(code, 0);
    const int64_t exitMs = MillisecondsSince(signalled);
    RecordProperty("exit_after_ms", static_cast<int>(exitMs));
    EXPECT_LT(exitMs, 5000);
    ServerDescriptor entry;
    EXPECT_FALSE(server.GetRegistry().FindServerByAddress(server.GetAddress(), entry, 3000));

    // The first client's request under way fails and its others hear that the server stops; every
    // other client was refused each time, or hears for each request that the server stops.
    int refused = 0;
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        while (answers[i].size() < static_cast<size_t>(kEach) && take(i, 10000)) {
        }
        ASSERT_EQ(answers[i].size(), static_cast<size_t>(kEach));
        const bool wasRefused = i > 0 && answers[i][0] == kBusy;
        refused += wasRefused ? 1 : 0;
        for (int j = 0; j < kEach; ++j) {
            if (i == 0 && j == 0) {
                EXPECT_NE(answers[i][j], kStopping);
                EXPECT_NE(answers[i][j], kBusy);
            } else {
                EXPECT_EQ(answers[i][j], wasRefused ? kBusy : kStopping) << "request " << j;
            }
        }
    }
    RecordProperty("refused_clients", refused);
    EXPECT_EQ(refused, kRefusedClients);
}

// A device on the remote device whose port pairing was refused, not tried, is not registered: the
// refusal is the answer, as for every other request, and not taken for an endpoint that cannot be
// reached. Refused at once when the device's queue is full, and when the server stops while the
// registration waits in it.
TEST_F(RemoteDeviceWaitTest, ARegistrationWhosePairingIsRefusedIsAnError) {
    ASSERT_TRUE(Connect());
    standIn.AddHang({"forward", "--no-rebind"});
    standIn.ClearCalls();
    // The device's queue filled: one pairing under way (it hangs), the others behind it, the last
    // of them a registration.
    const size_t kQueued = 8;
    std::vector<qz::tsy::MapRemotePort> maps(kQueued - 1);
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<Answer> answers;
    for (size_t i = 0; i < kQueued; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.GetAddressText()));
        clients.back()->GetPipe()->senderIdentity = kSerial;
    }
    for (size_t i = 0; i + 1 < kQueued; ++i) {
        maps[i].set_port(static_cast<uint32_t>(testsupport::ReservedPort()));
        maps[i].set_host_role(true);
        answers.push_back(SendAside(*clients[i], maps[i]));
        if (i == 0) {
            ASSERT_TRUE(testsupport::WaitFor([&] { return ToolRan({"forward", "--no-rebind"}); }));
        }
    }
    ASSERT_TRUE(WaitUntilLogged("got message: qz.tsy.MapRemotePort", static_cast<int>(kQueued) - 1));
    const qz::tsy::RegisterSparseDevice queued = DeviceOnTheDevice("queued.device", testsupport::ReservedPort());
    Answer queuedAnswer = SendAside(*clients.back(), queued);
    ASSERT_TRUE(WaitUntilLogged("About to register queued.device"));

    // Full: refused at once.
    EXPECT_EQ(onDevice->RequestError(DeviceOnTheDevice("refused.device", testsupport::ReservedPort())), kBusy);
    qz::tsy::GetDeviceRequestReplyAddress address;
    address.set_device_name("refused.device");
    address.set_for_server(false);
    EXPECT_EQ(frontEnd->RequestError(address), "no sparse device with name refused.device");

    // Stopping: the queued registration is refused, the pairing under way fails.
    ASSERT_EQ(kill(server.GetPid(), SIGTERM), 0);
    int code = -1;
    EXPECT_TRUE(server.WaitForExit(code, std::chrono::seconds(30)));
    EXPECT_EQ(code, 0);
    const std::unique_ptr<AMessage> registration = queuedAnswer.get();
    EXPECT_EQ(clients.back()->ErrorText(registration.get()), kStopping);
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(Answered<qz::tsy::MapRemotePort::Reply>(*clients[i], answers[i]), "error") << "pairing " << i;
    }
}

}  // namespace
