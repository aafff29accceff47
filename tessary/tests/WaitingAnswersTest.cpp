// The real server's answers to requests that wait on a remote device while others are served:
// each request gets exactly its own answer, a client with several requests in flight gets them in
// the order it sent them, what one device may have queued is bounded, and a stop answers what
// has not started instead of starting it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../../testing/deviceserver/DeviceServerPeer.h"
#include "../../testing/qzlink/QzlinkStandIn.h"
#include "ServerDescriptor.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::PipelinedClient;
using testclient::TestClient;
using testclient::TestServer;
using testsupport::DeviceServerPeer;
using Clock = std::chrono::steady_clock;

const char kSerial[] = "DEV1";
const char kBusy[] = "Too much remote-device work is under way; try again later";
const char kStopping[] = "server stopping";

class WaitingAnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        standIn.SetDevices({{kSerial, "device"}});
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddressText());
    }

    qz::tsy::ConnectRemoteDevice Connect(const std::string& serial) const {
        qz::tsy::ConnectRemoteDevice connect;
        connect.set_device_id(serial);
        connect.set_port(socketServer.Port());
        return connect;
    }
    // Whether the device list was asked for: the first wait of a connect.
    bool ToolRan(const std::string& command) const { return !standIn.CallsStartingWith({command}).empty(); }
    // The server has read every request sent before this: it takes its clients' requests in turn.
    void LetTheServerRead() {
        for (int i = 0; i < 3; ++i) {
            qz::tsy::Ping::Reply pong;
            ASSERT_TRUE(client->Request(qz::tsy::Ping(), pong));
        }
    }
    int StopWithSignal(int64_t& exitMs) {
        const Clock::time_point signalled = Clock::now();
        int code = -1;
        EXPECT_EQ(kill(server.GetPid(), SIGTERM), 0);
        EXPECT_TRUE(server.WaitForExit(code, std::chrono::seconds(120)));
        exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
        return code;
    }

    testsupport::QzlinkStandIn standIn;
    DeviceServerPeer socketServer;
    TestServer server;
    std::unique_ptr<TestClient> client;
};

// A kill request handled while other requests wait: the waiting requests get their own answers
// (the one under way its failure, the one queued behind it that the server stops), and the kill
// request its reply.
TEST_F(WaitingAnswersTest, KillServerIsAnsweredWhileOtherRequestsWait) {
    standIn.AddHang({"devices"});
    TestClient first(server.GetAddressText());
    auto underWay = std::async(std::launch::async, [&] { return first.Exchange(Connect(kSerial), 30000); });
    ASSERT_TRUE(testsupport::WaitFor([&] { return ToolRan("devices"); }));
    PipelinedClient second(server.GetAddressText());
    // Connected before its request goes: the server then takes it in its turn.
    second.Send(qz::tsy::Ping());
    ASSERT_EQ(second.Receive().type, qz::tsy::Ping::Reply().GetTypeName());
    second.Send(Connect(kSerial));
    LetTheServerRead();

    qz::tsy::KillServer::Reply killed;
    EXPECT_TRUE(client->Request(qz::tsy::KillServer(), killed, 30000)) << server.ReadStderr();
    const std::unique_ptr<AMessage> underWayAnswer = underWay.get();
    ASSERT_NE(underWayAnswer, nullptr);
    EXPECT_EQ(underWayAnswer->GetTypeName(), "qz.tsy.Error");
    EXPECT_EQ(second.Receive(30000).ErrorText(), kStopping);
    int code = -1;
    EXPECT_TRUE(server.WaitForExit(code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(server.ReadStderr().find("No request is owed an answer") != std::string::npos) << server.ReadStderr();
}

// A client with a waiting request and two quick ones in flight gets the waiting one's answer first.
TEST_F(WaitingAnswersTest, AClientWithRequestsInFlightGetsItsAnswersInOrder) {
    standIn.AddHang({"devices"});
    PipelinedClient pipelined(server.GetAddressText());
    pipelined.Send(Connect(kSerial));
    ASSERT_TRUE(testsupport::WaitFor([&] { return ToolRan("devices"); }));
    pipelined.Send(qz::tsy::Ping());
    qz::tsy::GetVersion version;
    pipelined.Send(version);
    LetTheServerRead();
    standIn.ClearRules();

    const std::vector<std::string> expected{qz::tsy::ConnectRemoteDevice::Reply().GetTypeName(),
                                            qz::tsy::Ping::Reply().GetTypeName(),
                                            qz::tsy::GetVersion::Reply().GetTypeName()};
    for (const std::string& type : expected) {
        const PipelinedClient::Answer answer = pipelined.Receive(30000);
        EXPECT_EQ(answer.type, type) << answer.ErrorText();
    }
}

// One device's queue of requests is bounded: a flood for one serial is refused beyond a few,
// each request gets its own answer in its client's order, and a stop answers the queued ones
// instead of running them, ending the server promptly and cleanly.
TEST_F(WaitingAnswersTest, AFloodForOneDeviceIsRefusedBeyondItsBoundAndTheStopStaysPrompt) {
    standIn.AddHang({"devices"});
    const int kClients = 10;
    const int kEach = 60;
    std::vector<std::unique_ptr<PipelinedClient>> flood;
    for (int i = 0; i < kClients; ++i) {
        flood.push_back(std::make_unique<PipelinedClient>(server.GetAddressText()));
    }
    for (int j = 0; j < kEach; ++j) {
        flood[0]->Send(Connect("FLOOD"));
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return ToolRan("devices"); }));
    LetTheServerRead();
    for (int i = 1; i < kClients; ++i) {
        for (int j = 0; j < kEach; ++j) {
            flood[i]->Send(Connect("FLOOD"));
        }
    }
    // The later clients are refused at once, every request.
    for (int i = 1; i < kClients; ++i) {
        for (int j = 0; j < kEach; ++j) {
            const PipelinedClient::Answer answer = flood[i]->Receive();
            ASSERT_EQ(answer.ErrorText(), kBusy) << "client " << i << " request " << j << ": " << answer.type;
        }
    }
    // A device id is bounded as other names are: none is copied into queued work at any length.
    const std::string tooLong = client->RequestError(Connect(std::string(64 * 1024, 'L')));
    EXPECT_NE(tooLong.find("above the limit of 1024 bytes"), std::string::npos) << tooLong;

    int64_t exitMs = 0;
    EXPECT_EQ(StopWithSignal(exitMs), 0);
    RecordProperty("exit_after_ms", static_cast<int>(exitMs));
    EXPECT_LT(exitMs, 5000);
    ServerDescriptor entry;
    EXPECT_FALSE(server.GetRegistry().FindServerByAddress(server.GetAddress(), entry, 3000));

    // The first client: its request under way fails, the queued ones hear that the server stops,
    // the rest were refused; in the order it sent them.
    int stopping = 0;
    int busy = 0;
    for (int j = 0; j < kEach; ++j) {
        const PipelinedClient::Answer answer = flood[0]->Receive(10000);
        ASSERT_EQ(answer.type, "qz.tsy.Error") << "request " << j;
        const std::string text = answer.ErrorText();
        if (j == 0) {
            EXPECT_NE(text, kStopping);
            EXPECT_NE(text, kBusy);
        } else if (text == kStopping) {
            EXPECT_EQ(busy, 0) << "a refusal came before a queued request's answer";
            ++stopping;
        } else {
            EXPECT_EQ(text, kBusy) << "request " << j;
            ++busy;
        }
    }
    RecordProperty("queued", stopping + 1);
    EXPECT_GE(stopping, 1);
    EXPECT_LE(stopping + 1, 16);
}

}  // namespace
