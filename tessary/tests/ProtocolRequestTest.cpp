// The address requests and the ping against the real server: the addresses handed out are the
// concrete endpoints the server uses (clients that subscribe there hear it), a device's data-event
// listener is made once, and a client of an unknown remote device gets the mapping's error.
#include <gtest/gtest.h>

#include <set>

#include "AMessagePipeProvider.h"
#include "MessageUtils.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "channels.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;

class ProtocolRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test devices send no heartbeats: pruning is off, so a slow run does not lose them.
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddressText());
    }

    TestServer server;
    std::unique_ptr<TestClient> client;
};

TEST_F(ProtocolRequestTest, EventAddressesAreConcreteAndHeard) {
    struct Case {
        std::string address;
        std::string heard;
    };
    const Case cases[] = {
        {client->GetServerEventAddress(), "qz.tsy.HelloEvent"},
        {client->GetServerDataEventBroadcastAddress(), "qz.tsy.HelloEvent"},
        {client->GetServerHeartbeatEventAddress(), "qz.tsy.ServerHeartbeat"},
    };
    std::set<std::string> distinct;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        MessageAddress address = MessageAddress::FromString(c.address);
        EXPECT_EQ(address.kind, MessageAddressKind::SOCKET);
        EXPECT_TRUE(address.logicalName.empty());
        EXPECT_GT(address.GetPort(), 0);
        EXPECT_NE(address.GetPort(), server.GetPort());
        distinct.insert(c.address);
        EventSubscriber subscriber(client->GetContext(), c.address);
        EXPECT_TRUE(subscriber.WaitUntilLive(c.heard));
    }
    EXPECT_EQ(distinct.size(), 3u);
    // Asked again, the same answer.
    EXPECT_EQ(client->GetServerEventAddress(), cases[0].address);
}

TEST_F(ProtocolRequestTest, ADeviceDataListenerIsMadeOnceAndReceivesChannelData) {
    qz::tsy::CreateServerDataEventListenerAddress request;
    request.set_device_id(12);
    qz::tsy::CreateServerDataEventListenerAddress::Reply first;
    qz::tsy::CreateServerDataEventListenerAddress::Reply second;
    ASSERT_TRUE(client->Request(request, first));
    ASSERT_TRUE(client->Request(request, second));
    EXPECT_EQ(first.address(), second.address());
    MessageAddress address = MessageAddress::FromString(first.address());
    EXPECT_EQ(address.kind, MessageAddressKind::SOCKET);
    EXPECT_TRUE(address.logicalName.empty());

    // Without an id the listener is that of device 0, another one.
    qz::tsy::CreateServerDataEventListenerAddress::Reply anonymous;
    ASSERT_TRUE(client->Request(qz::tsy::CreateServerDataEventListenerAddress(), anonymous));
    EXPECT_NE(anonymous.address(), first.address());

    // A device binds the address and publishes; the server's listener hears the device's hello
    // (which it passes on to data subscribers).
    AMessagePipeEventSender* sender =
        client->GetContext()->GetPipeProvider()->GetEventSender(address, "device-12", false);
    ASSERT_NE(sender, nullptr);
    EventSubscriber data(client->GetContext(), client->GetServerDataEventBroadcastAddress(), "qz.ch.");
    qz::ch::HelloDataEvent hello;
    hello.set_body("device 12");
    qz::ch::HelloDataEvent echoed;
    bool heard = testsupport::WaitFor(
        [&] {
            MessageUtils::SendEvent(sender, 0, "", hello, 1000);
            return data.WaitFor(echoed, 100);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(1));
    EXPECT_TRUE(heard);
    EXPECT_EQ(echoed.body(), "device 12");
    client->GetContext()->GetPipeProvider()->DisposePipe(sender);
}

TEST_F(ProtocolRequestTest, PingAndAClientOfAnUnknownRemoteDevice) {
    qz::tsy::Ping::Reply pong;
    EXPECT_TRUE(client->Request(qz::tsy::Ping(), pong));

    client->GetPipe()->senderIdentity = "SERIAL-404";
    EXPECT_EQ(client->RequestError(qz::tsy::GetServerEventAddress()), "Remote device 'SERIAL-404' is not registered");
    // A ping does not care where the client runs.
    EXPECT_TRUE(client->Request(qz::tsy::Ping(), pong));
}

TEST_F(ProtocolRequestTest, RemotePortsAreMappedOnlyForClientsOfAConnectedDevice) {
    qz::tsy::MapRemotePort request;
    request.set_port(5555);
    request.set_host_role(false);
    EXPECT_EQ(client->RequestError(request), "Cannot map remote ports from host");
    client->GetPipe()->senderIdentity = "SERIAL-404";
    EXPECT_EQ(client->RequestError(request), "Unknown remote client 'SERIAL-404'");
}

}  // namespace
