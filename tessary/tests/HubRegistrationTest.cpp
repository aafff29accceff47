// The real server in the server registry: it registers itself, refuses to start beside a live
// server of its name or address, replaces a dead one, puts itself back when its entry is purged,
// announces itself with heartbeats and hellos, and leaves the registry when it stops.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "AMessagePipeProvider.h"
#include "EphemeralPort.h"
#include "MessageUtils.h"
#include "Process.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "ZMQMessageManager.h"
#include "tsy.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;

constexpr int64_t kRegistryTimeoutMs = 3000;

bool FindEntry(TestServer& server, const std::string& addressText, ServerDescriptor& entry) {
    return server.GetRegistry().FindServerByAddress(MessageAddress::FromString(addressText), entry,
                                                    kRegistryTimeoutMs);
}

// A process id that belonged to a process which has ended.
uint32_t DeadPid() {
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<uint32_t>(child);
}

// Stands in for another live server: publishes heartbeats on an address of its own.
class FakeHeartbeat {
public:
    FakeHeartbeat() {
        const uint16_t port = testsupport::ReservedPort();
        address = MessageAddress(MessageAddressKind::SOCKET, "localhost:" + std::to_string(port));
        context = ZMQMessageManager::GetInstance().GetOrCreateContext(address);
        sender = context->GetPipeProvider()->GetEventSender(address, "fake-heartbeat", false);
        publisher = std::thread([this] {
            qz::tsy::ServerHeartbeat heartbeat;
            heartbeat.set_address(address.ToString());
            while (!stopping) {
                MessageUtils::SendEvent(sender, 0, "", heartbeat, 100);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~FakeHeartbeat() {
        stopping = true;
        publisher.join();
        context->GetPipeProvider()->DisposePipe(sender);
    }

    MessageAddress address;

private:
    AMessageContext* context;
    AMessagePipeEventSender* sender;
    std::atomic<bool> stopping{false};
    std::thread publisher;
};

TEST(HubRegistrationTest, RegistersAnnouncesAndLeavesTheRegistryWhenStopped) {
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.ReadStderr();
    EXPECT_NE(server.ReadStdout().find("running at " + server.GetAddressText()), std::string::npos);

    ServerDescriptor entry;
    ASSERT_TRUE(FindEntry(server, server.GetAddressText(), entry));
    EXPECT_EQ(entry.pid, static_cast<uint32_t>(server.GetPid()));
    EXPECT_EQ(entry.protocol, 12);
    EXPECT_EQ(entry.minimumProtocol, 12);
    EXPECT_EQ(entry.address.ToString(), server.GetAddressText());

    TestClient client(server.GetAddressText());
    // The heartbeat goes out on the address in the entry and names the server's address.
    std::string heartbeatAddress = client.GetServerHeartbeatEventAddress();
    EXPECT_EQ(heartbeatAddress, entry.heartbeatAddress.ToString());
    EventSubscriber heartbeats(client.GetContext(), heartbeatAddress);
    qz::tsy::ServerHeartbeat heartbeat;
    ASSERT_TRUE(heartbeats.WaitFor(heartbeat));
    EXPECT_EQ(heartbeat.address(), server.GetAddressText());

    // The hello goes out on the event address and on the data-event address, always the same text.
    EventSubscriber events(client.GetContext(), client.GetServerEventAddress(), "qz.tsy.");
    EventSubscriber data(client.GetContext(), client.GetServerDataEventBroadcastAddress());
    qz::tsy::HelloEvent first;
    qz::tsy::HelloEvent second;
    qz::tsy::HelloEvent onData;
    ASSERT_TRUE(events.WaitFor(first));
    ASSERT_TRUE(events.WaitFor(second));
    ASSERT_TRUE(data.WaitFor(onData));
    EXPECT_EQ(first.banner().size(), 9u);
    EXPECT_EQ(second.banner(), first.banner());
    EXPECT_EQ(onData.banner(), first.banner());

    EXPECT_EQ(server.Stop(), 0);
    qz::tsy::ServerStoppingEvent stopping;
    ASSERT_TRUE(events.WaitFor(stopping));
    EXPECT_EQ(stopping.address(), server.GetAddressText());
    EXPECT_FALSE(FindEntry(server, server.GetAddressText(), entry));
}

TEST(HubRegistrationTest, PutsItselfBackWhenItsEntryIsPurged) {
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.ReadStderr();
    ServerDescriptor entry;
    ASSERT_TRUE(FindEntry(server, server.GetAddressText(), entry));
    ASSERT_TRUE(server.GetRegistry().RemoveServer(entry, kRegistryTimeoutMs));

    ServerDescriptor again;
    EXPECT_TRUE(testsupport::WaitFor([&] { return FindEntry(server, server.GetAddressText(), again); }));
    EXPECT_EQ(again, entry);
    EXPECT_TRUE(server.WaitForStderr("This server at " + server.GetAddressText() +
                                     " was purged but is still alive, re-registering"));
}

TEST(HubRegistrationTest, RefusesToStartBesideALiveServerOfItsNameOrAddress) {
    TestServer first;
    ASSERT_TRUE(first.Start()) << first.ReadStderr();
    ServerDescriptor entry;
    ASSERT_TRUE(FindEntry(first, first.GetAddressText(), entry));

    // Same address (and, as for every server of the test, the same registry): the second one
    // must not take over.
    TestServer second;
    second.SetEnvironment("QZ_TSY_ADDRESS", first.GetAddressText());
    ASSERT_TRUE(second.Launch());
    int code = 0;
    ASSERT_TRUE(second.WaitForExit(code));
    EXPECT_EQ(code, -1);
    EXPECT_NE(second.ReadStderr().find("A server is already running with this name or address ('" + entry.name +
                                       "' at " + first.GetAddressText() + ")"),
              std::string::npos)
        << second.ReadStderr();

    ServerDescriptor still;
    ASSERT_TRUE(FindEntry(first, first.GetAddressText(), still));
    EXPECT_EQ(still, entry);
    TestClient client(first.GetAddressText());
    qz::tsy::Ping::Reply pong;
    EXPECT_TRUE(client.Request(qz::tsy::Ping(), pong));
}

TEST(HubRegistrationTest, ALiveEntryOfANewerProtocolIsReportedAsIncompatible) {
    struct Case {
        int32_t minimumProtocol;
        std::string complaint;
    };
    const Case cases[] = {
        {12, "A server is already running with this name or address"},
        {13, "There is an incompatible version (13, expected 12) of the server using this name or address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minimumProtocol);
        TestServer server;
        FakeHeartbeat heartbeat;
        // This test process stands in for the live server holding the address.
        ServerDescriptor other("other", server.GetAddress(), c.minimumProtocol, c.minimumProtocol, GetCurrentPid(),
                               heartbeat.address, heartbeat.address);
        ASSERT_TRUE(server.GetRegistry().RegisterServer(other, kRegistryTimeoutMs));
        ASSERT_TRUE(server.Launch());
        int code = 0;
        ASSERT_TRUE(server.WaitForExit(code));
        EXPECT_EQ(code, -1);
        EXPECT_NE(server.ReadStderr().find(c.complaint), std::string::npos) << server.ReadStderr();
        ServerDescriptor entry;
        ASSERT_TRUE(FindEntry(server, server.GetAddressText(), entry));
        EXPECT_EQ(entry.pid, GetCurrentPid());
    }
}

TEST(HubRegistrationTest, ReplacesTheEntryOfADeadServer) {
    TestServer server;
    MessageAddress silent(MessageAddressKind::SOCKET, "localhost:1");
    ServerDescriptor dead("dead", server.GetAddress(), 12, 12, DeadPid(), silent, silent);
    ASSERT_TRUE(server.GetRegistry().RegisterServer(dead, kRegistryTimeoutMs));
    ASSERT_TRUE(server.Start()) << server.ReadStderr();
    EXPECT_NE(server.ReadStderr().find("is dead, replacing"), std::string::npos) << server.ReadStderr();
    ServerDescriptor entry;
    ASSERT_TRUE(FindEntry(server, server.GetAddressText(), entry));
    EXPECT_EQ(entry.pid, static_cast<uint32_t>(server.GetPid()));
}

TEST(HubRegistrationTest, ATakenPortMovesTheServerAndEveryPlaceNamesTheRealOne) {
    TestServer server;
    // Another program holds the port the server is told to use.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // The test's port is kept in TIME_WAIT until used; a listener that allows reuse takes it.
    const int reuse = 1;
    ASSERT_EQ(setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound.sin_port = htons(static_cast<uint16_t>(server.GetPort()));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    ASSERT_TRUE(server.Start()) << server.ReadStderr();
    std::vector<ServerDescriptor> servers;
    ASSERT_TRUE(server.GetRegistry().ReadServers(servers, kRegistryTimeoutMs));
    ASSERT_EQ(servers.size(), 1u);
    const std::string real = servers[0].address.ToString();
    EXPECT_NE(real, server.GetAddressText());
    EXPECT_NE(server.ReadStdout().find("running at " + real), std::string::npos) << server.ReadStdout();
    EXPECT_NE(server.ReadStderr().find(std::to_string(server.GetPort())), std::string::npos);
    EXPECT_NE(server.ReadStderr().find(std::to_string(servers[0].address.GetPort())), std::string::npos)
        << server.ReadStderr();

    TestClient client(real);
    EventSubscriber heartbeats(client.GetContext(), client.GetServerHeartbeatEventAddress());
    qz::tsy::ServerHeartbeat heartbeat;
    ASSERT_TRUE(heartbeats.WaitFor(heartbeat));
    EXPECT_EQ(heartbeat.address(), real);
    // The self-check looks for the real address: no false "purged" warning once it ran. Six
    // hellos, 250 ms apart, span more than its one-second period.
    EventSubscriber events(client.GetContext(), client.GetServerEventAddress(), "qz.tsy.");
    for (int i = 0; i < 6; ++i) {
        qz::tsy::HelloEvent hello;
        ASSERT_TRUE(events.WaitFor(hello));
    }
    qz::tsy::KillServer kill;
    qz::tsy::KillServer::Reply killed;
    ASSERT_TRUE(client.Request(kill, killed)) << server.ReadStderr() << server.ReadStdout();
    qz::tsy::ServerStoppingEvent stopping;
    ASSERT_TRUE(events.WaitFor(stopping));
    EXPECT_EQ(stopping.address(), real);
    EXPECT_EQ(server.ReadStderr().find("was purged"), std::string::npos) << server.ReadStderr();
    int code = 1;
    EXPECT_TRUE(server.WaitForExit(code));
    EXPECT_EQ(code, 0);
    close(holder);
}

}  // namespace
