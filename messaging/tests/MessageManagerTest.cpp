// The process-wide message manager: contexts per address, the fixed addresses and tear-down.
#include <gtest/gtest.h>

#include <chrono>

#include "LogCapture.h"
#include "MessageTimeout.h"
#include "ServerRegistry.h"
#include "TestPipes.h"
#include "ZMQMessage.h"
#include "ZMQMessageManager.h"

using namespace testpipes;

// GetInstance returns one shared manager each time, and its default local, default server and null
// addresses have fixed values.
TEST(MessageManagerTest, FixedAddresses) {
    ZMQMessageManager& manager = ZMQMessageManager::GetInstance();
    EXPECT_EQ(&manager, &ZMQMessageManager::GetInstance());
    EXPECT_EQ("LOOPBACK:default", manager.GetDefaultLocalAddress().ToString());
    EXPECT_EQ("SOCKET:localhost:17975", manager.GetDefaultServerAddress().ToString());
    EXPECT_EQ(MessageAddressKind::NONE, manager.GetNullAddress().kind);
    EXPECT_EQ("", manager.GetNullAddress().address);
}

TEST(MessageManagerTest, OneContextPerAddress) {
    // A manager of its own, not the shared instance, so the contexts made here can be shut down
    // without touching other tests.
    ZMQMessageManager manager;
    MessageAddress address = UniqueLoopback("mgr");
    EXPECT_EQ(nullptr, manager.FindContext(address));
    // The ZeroMQ context is made lazily, together with the first message context.
    EXPECT_FALSE(manager.HasZmqContext()) << "no ZeroMQ context before the first context";

    AMessageContext* context = manager.GetOrCreateContext(address);
    ASSERT_NE(nullptr, context);
    EXPECT_TRUE(manager.HasZmqContext());
    EXPECT_EQ(address, context->GetAddress());
    // A copy of the address finds the same context, so contexts are keyed by address value, not by
    // object.
    EXPECT_EQ(context, manager.GetOrCreateContext(MessageAddress(address)));
    EXPECT_EQ(context, manager.FindContext(address));
    EXPECT_NE(nullptr, context->GetPipeProvider());
    // The provider points back at the context that owns it.
    EXPECT_EQ(context, context->GetPipeProvider()->GetContext());

    // A different logical name makes a different address and so a separate context.
    AMessageContext* logical = manager.GetOrCreateContext(address.WithLogicalName("other"));
    EXPECT_NE(context, logical);
    manager.Shutdown();
}

TEST(MessageManagerTest, ShutdownReturnsAtOnceAndStartsAfresh) {
    ZMQMessageManager manager;
    // The server on this address binds a real port, which the end of the test binds again.
    MessageAddress address = LoopbackSocket();
    AMessageContext* context = manager.GetOrCreateContext(address);
    AMessagePipeProvider* provider = context->GetPipeProvider();
    // Open pipes with unsent traffic: a server, a publisher, and a client whose request has
    // nobody to go to.
    AMessagePipeRequestReply* server = provider->GetRequestReplyServer(address, "server");
    ASSERT_NE(nullptr, server);
    const MessageAddress serverAddress = server->GetAddress();
    AMessagePipeEventSender* sender = provider->GetEventSender(address.WithLogicalName("ev"), "out", false);
    ASSERT_NE(nullptr, sender);
    AMessagePipeRequestReply* client =
        provider->GetRequestReplyClient(MessageAddress(MessageAddressKind::SOCKET, "localhost:1"), "client");
    ASSERT_NE(nullptr, client);
    ZMQMessage request;
    request.SetTypeName("qz.tsy.GetVersion");
    // SendNext succeeds with no peer present; the request just waits in the queue, which Shutdown
    // must not wait on.
    ASSERT_TRUE(client->SendNext(&request, 1000, nullptr));

    // Shutdown must return within two seconds despite the open pipes and queued traffic.
    auto start = std::chrono::steady_clock::now();
    manager.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(manager.HasZmqContext());
    // Shutdown drops every context and the ZeroMQ context, so the address is unknown until it is
    // created again.
    EXPECT_EQ(nullptr, manager.FindContext(address));

    // The manager can be used again after Shutdown: a new ZeroMQ context is made on demand.
    AMessageContext* again = manager.GetOrCreateContext(address);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(manager.HasZmqContext());
    // The port of the first server is free again.
    EXPECT_NE(nullptr, again->GetPipeProvider()->GetRequestReplyServer(serverAddress, "server"));
    manager.Shutdown();
}

namespace {

ServerDescriptor MakeServer(const std::string& name, const std::string& address) {
    MessageAddress requestReply = MessageAddress::FromString(address);
    // The event address is the request/reply port plus one on localhost; for example
    // "SOCKET:localhost:4001" gives events at localhost:4002.
    MessageAddress events(MessageAddressKind::SOCKET, "localhost:" + std::to_string(requestReply.GetPort() + 1));
    return ServerDescriptor(name, requestReply, 12, 12, 4242, events, events);
}

}  // namespace

TEST(MessageManagerTest, ServerAddressFromTheEnvironmentOrTheRegistry) {
    LogCapture log;
    ZMQMessageManager& manager = ZMQMessageManager::GetInstance();
    ServerRegistry& registry = GetServerRegistry();
    // Registrations here must go to the tests' own registry; QZ_TSY_REGISTRY must be set before
    // the tests run, since its value is turned straight into a std::string.
    ASSERT_EQ(GetServerRegistry().GetName(), std::string(std::getenv("QZ_TSY_REGISTRY")))
        << "the tests run on a private registry";
    ServerDescriptor first = MakeServer("first", "SOCKET:localhost:4001");
    ServerDescriptor second = MakeServer("second", "SOCKET:localhost:4002");
    // With only first registered, its address is the fallback in the cases below.
    ASSERT_TRUE(registry.RegisterServer(first, 5000));

    // The variable wins over the registry when it reads as an address or a port.
    struct Case {
        const char* value;
        const char* address;
        bool complaint;
    };
    // Values that read as a number, even with a leading space or trailing letters, are appended to
    // "SOCKET:localhost:" as typed. Letters only, host:port without a kind, an empty value and an
    // overlong number fall back to the registry and are logged.
    const Case cases[] = {
        {"SOCKET:otherhost:4000", "SOCKET:otherhost:4000", false},
        {"5000", "SOCKET:localhost:5000", false},
        {"12ab", "SOCKET:localhost:12ab", false},
        {" 77", "SOCKET:localhost: 77", false},
        {"abc", "SOCKET:localhost:4001", true},
        {"localhost:5000", "SOCKET:localhost:4001", true},
        {"", "SOCKET:localhost:4001", true},
        {"99999999999", "SOCKET:localhost:4001", true},
    };
    for (const Case& c : cases) {
        log.Clear();
        // Overwrite 1 replaces the previous case's value; GetServerAddress reads the variable anew
        // on each call.
        setenv("QZ_TSY_ADDRESS", c.value, 1);
        EXPECT_EQ(c.address, manager.GetServerAddress().ToString()) << c.value;
        EXPECT_EQ(c.complaint, log.Contains(std::string("Invalid address or port for server: ") + c.value))
            << c.value;
    }
    unsetenv("QZ_TSY_ADDRESS");

    // Without the variable: the only registered server, else the default.
    EXPECT_EQ("SOCKET:localhost:4001", manager.GetServerAddress().ToString());
    ASSERT_TRUE(registry.RegisterServer(second, 5000));
    log.Clear();
    // Two registered servers are ambiguous: the default address comes back and the complaint is
    // logged.
    EXPECT_EQ("SOCKET:localhost:17975", manager.GetServerAddress().ToString());
    EXPECT_TRUE(log.Contains("More than one TSY is running: set QZ_TSY_ADDRESS to select one"));
    // Both entries are removed so later tests find the registry without them; with none registered
    // the default is returned.
    ASSERT_TRUE(registry.RemoveServer(first, 5000));
    ASSERT_TRUE(registry.RemoveServer(second, 5000));
    EXPECT_EQ("SOCKET:localhost:17975", manager.GetServerAddress().ToString());
}
