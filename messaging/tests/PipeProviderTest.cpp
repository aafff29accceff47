// The pipe provider: address resolution, endpoints, the pipe cache, retries on taken ports and
// disposal.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "EphemeralPort.h"
#include "LogCapture.h"
#include "TestPipes.h"
#include "ZMQMessagePipeBase.h"
#include "ZMQMessagePipeProvider.h"
#include "ZMQSendBudget.h"

using namespace testpipes;

namespace {

// Reads the endpoint ZeroMQ last bound or connected for the pipe's socket. The cast result is used
// unchecked, so only ZeroMQ pipes fit. If the option call fails, the zeroed buffer gives an empty
// string.
std::string LastEndpoint(AMessagePipe* pipe) {
    auto base = dynamic_cast<ZMQMessagePipeBase*>(pipe);
    char endpoint[256] = {0};
    size_t size = sizeof endpoint;
    zmq_getsockopt(base->GetSocketHandle(), ZMQ_LAST_ENDPOINT, endpoint, &size);
    return endpoint;
}

MessageAddress Socket(const std::string& text, const std::string& logical = "") {
    return MessageAddress(MessageAddressKind::SOCKET, text, logical);
}

MessageAddress Loopback(const std::string& text, const std::string& logical = "") {
    return MessageAddress(MessageAddressKind::LOOPBACK, text, logical);
}

// Asks the system for an ephemeral port; on failure the expectation fails and 0 is returned.
int FreePort() {
    uint32_t port = 0;
    EXPECT_TRUE(GetEphemeralPort(port));
    return static_cast<int>(port);
}

}  // namespace

TEST(PipeProviderTest, LoopbackResolutionAndEndpoints) {
    TestContext test;
    auto& provider = dynamic_cast<ZMQMessagePipeProvider&>(test.Provider());
    struct Case {
        MessageAddress requested;
        std::string resolved;
        std::string endpoint;
    };
    const Case cases[] = {
        {Loopback("default", "events"), "LOOPBACK:default.events", "inproc://default.events"},
        {Loopback("default"), "LOOPBACK:default", "inproc://default"},
        {Loopback(""), "LOOPBACK:_", "inproc://_"},
        {Loopback("", "x"), "LOOPBACK:_.x", "inproc://_.x"},
    };
    for (const Case& c : cases) {
        MessageAddress resolved = provider.Resolve(c.requested, false);
        EXPECT_EQ(c.resolved, resolved.ToString());
        EXPECT_EQ(c.endpoint, provider.MakeEndpoint(resolved));
        EXPECT_EQ(c.resolved, provider.Resolve(c.requested, true).ToString()) << "force-new changes nothing";
    }
}

TEST(PipeProviderTest, SocketResolution) {
    LogCapture log;
    TestContext test;
    auto& provider = dynamic_cast<ZMQMessagePipeProvider&>(test.Provider());
    // A host alone gets the default port 17975, and a port alone gets localhost.
    EXPECT_EQ("SOCKET:myhost:17975", provider.Resolve(Socket("myhost"), false).ToString());
    EXPECT_EQ("SOCKET:localhost:5000", provider.Resolve(Socket(":5000"), false).ToString());
    EXPECT_EQ("tcp://myhost:4000", provider.MakeEndpoint(Socket("myhost:4000")));
    EXPECT_EQ(0, log.CountAtLevel(1));
    // Port 0 and a non-numeric port resolve to NONE with a logged complaint and make no endpoint.
    for (const char* bad : {"localhost:0", "localhost:x"}) {
        log.Clear();
        EXPECT_EQ(MessageAddressKind::NONE, provider.Resolve(Socket(bad), false).kind) << bad;
        EXPECT_TRUE(log.Contains(std::string("Invalid port in ") + bad));
        EXPECT_EQ("", provider.MakeEndpoint(Socket(bad)));
    }
    // NONE and IPC addresses have no transport here and resolve to NONE.
    for (MessageAddress none : {MessageAddress(), MessageAddress(MessageAddressKind::IPC, "pipe")}) {
        EXPECT_EQ(MessageAddressKind::NONE, provider.Resolve(none, false).kind);
    }

    // Each logical name under one host gets its own free port, stable until forced anew.
    MessageAddress a = provider.Resolve(Socket("localhost:17975", "a"), false);
    MessageAddress b = provider.Resolve(Socket("localhost:17975", "b"), false);
    EXPECT_NE(a.GetPort(), b.GetPort());
    EXPECT_GT(a.GetPort(), 0);
    EXPECT_EQ(a, provider.Resolve(Socket("localhost:17975", "a"), false));
    EXPECT_EQ(b, provider.Resolve(Socket("localhost:17975", "b"), false));
    // The resolved address drops the logical name, so its port alone tells the names apart.
    EXPECT_TRUE(a.logicalName.empty());
}

TEST(PipeProviderTest, BindingLocalhostNeverOpensTheNetwork) {
    struct Case {
        std::string endpoint;
        std::string bound;
    };
    const Case cases[] = {
        {"tcp://localhost:5000", "tcp://127.0.0.1:5000"},
        {"tcp://mylocalhost:5000", "tcp://mylocalhost:5000"},
        {"tcp://0.0.0.0:5000", "tcp://0.0.0.0:5000"},
        {"inproc://localhost", "inproc://localhost"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bound, ZMQMessagePipeProvider::MakeBindEndpoint(c.endpoint));
    }

    TestContext test;
    int port = FreePort();
    AMessagePipeRequestReply* server = test.Provider().GetRequestReplyServer(Socket("localhost:" + std::to_string(port)), "a");
    ASSERT_NE(nullptr, server);
    EXPECT_EQ("SOCKET:localhost:" + std::to_string(port), server->GetAddress().ToString());
    // The pipe's address keeps localhost, while the socket is actually bound on 127.0.0.1.
    EXPECT_EQ("tcp://127.0.0.1:" + std::to_string(port), LastEndpoint(server));
}

TEST(PipeProviderTest, PipesAreCachedPerKindAddressAndName) {
    TestContext test;
    AMessagePipeProvider& provider = test.Provider();
    MessageAddress address = UniqueLoopback();
    AMessagePipeEventSender* sender = provider.GetEventSender(address, "a", false);
    ASSERT_NE(nullptr, sender);
    EXPECT_EQ(sender, provider.GetEventSender(address, "a", true)) << "the connect flag of a cached pipe is not looked at";
    AMessagePipeEventListener* listener = provider.GetEventListener(address, "a", true);
    ASSERT_NE(nullptr, listener);
    // The cache key is pipe kind, address and name. The same three give the same pipe, while a
    // different name or logical name gives a new one. A listener named like the sender is a
    // separate pipe.
    EXPECT_EQ(listener, provider.GetEventListener(address, "a", true));
    EXPECT_NE(listener, provider.GetEventListener(address, "b", true));
    AMessagePipeRequestReply* client = provider.GetRequestReplyClient(address, "a");
    EXPECT_EQ(client, provider.GetRequestReplyClient(address, "a"));
    EXPECT_NE(client, provider.GetRequestReplyClient(address.WithLogicalName("x"), "a"));
    EXPECT_EQ(&test.Context(), provider.GetContext());
    EXPECT_EQ(&test.Context(), sender->GetContext());
    EXPECT_NE(nullptr, provider.GetRemoteDeviceHandler());
}

TEST(PipeProviderTest, ATakenPortIsReplacedByAFreeOne) {
    LogCapture log(4);
    TestContext test;
    int port = FreePort();
    // A REP socket bound on the port first makes the provider's bind fail; linger 0 keeps its
    // close at test end from waiting on pending messages.
    zmq::socket_t squatter(test.Zmq(), zmq::socket_type::rep);
    squatter.set(zmq::sockopt::linger, 0);
    squatter.bind("tcp://127.0.0.1:" + std::to_string(port));

    MessageAddress requested = Socket("localhost:" + std::to_string(port));
    AMessagePipeRequestReply* server = test.Provider().GetRequestReplyServer(requested, "a");
    ASSERT_NE(nullptr, server);
    EXPECT_NE(port, server->GetAddress().GetPort());
    EXPECT_GT(server->GetAddress().GetPort(), 0);
    // Exactly one failed try is logged before a free port is taken instead.
    EXPECT_EQ(1, log.Count("failed to create request/reply server socket for " + requested.ToString() + " ("));
    // The pipe stays cached under the requested address, so asking again for the taken port
    // returns the same server.
    EXPECT_EQ(server, test.Provider().GetRequestReplyServer(requested, "a"));
    // A second server under another name cannot share the port either, and moves on.
    AMessagePipeRequestReply* second = test.Provider().GetRequestReplyServer(server->GetAddress(), "b");
    ASSERT_NE(nullptr, second);
    EXPECT_NE(server, second);
    EXPECT_NE(server->GetAddress(), second->GetAddress());
}

TEST(PipeProviderTest, NoPipeForAddressesWithoutTransport) {
    LogCapture log;
    TestContext test;
    // IPC, NONE and port 0 each give a null pipe.
    EXPECT_EQ(nullptr, test.Provider().GetRequestReplyServer(MessageAddress(MessageAddressKind::IPC, "x"), "a"));
    EXPECT_EQ(nullptr, test.Provider().GetEventListener(MessageAddress(), "a", true));
    EXPECT_EQ(nullptr, test.Provider().GetEventSender(Socket("localhost:0"), "a", false));
    EXPECT_EQ(1, log.CountAtLevel(1)) << "only the invalid port is reported";
}

TEST(PipeProviderTest, AnInprocNameBoundTwiceFailsAfterFiveTries) {
    LogCapture log(4);
    TestContext test;
    MessageAddress address = UniqueLoopback();
    ASSERT_NE(nullptr, test.Provider().GetRequestReplyServer(address, "a"));
    // The second bind of an inproc name already bound by the first server fails on every try and
    // gives null.
    EXPECT_EQ(nullptr, test.Provider().GetRequestReplyServer(address, "b"));
    EXPECT_EQ(5, log.Count("failed to create request/reply server socket for " + address.ToString()));
    EXPECT_TRUE(log.Contains("Failed to create request/reply server socket for " + address.ToString() + " after 5 tries"));
}

TEST(PipeProviderTest, DisposeAndCleanupCloseSockets) {
    LogCapture log;
    TestContext test;
    TestContext other;
    AMessagePipeProvider& provider = test.Provider();
    MessageAddress address = UniqueLoopback();
    AMessagePipeRequestReply* server = provider.GetRequestReplyServer(address, "a");
    ASSERT_NE(nullptr, server);

    // A pipe from another provider is not in this provider's map, so disposing it only logs and
    // leaves the own server cached.
    AMessagePipeRequestReply* foreign = other.Provider().GetRequestReplyClient(address, "a");
    provider.DisposePipe(foreign);
    EXPECT_TRUE(log.Contains("Can't find the message pipe in the reverse map"));
    EXPECT_EQ(server, provider.GetRequestReplyServer(address, "a"));

    // Disposal frees the address, so a new server under another name can bind it.
    provider.DisposePipe(server);
    // The name is free again: a new server binds it.
    server = provider.GetRequestReplyServer(address, "b");
    ASSERT_NE(nullptr, server);

    MessageAddress events = UniqueLoopback();
    ASSERT_NE(nullptr, provider.GetEventSender(events, "out", false));
    ASSERT_NE(nullptr, provider.GetEventListener(events, "in", true));
    log.Clear();
    // Cleanup closes every pipe without level 1 entries, after which both addresses can be bound
    // again.
    provider.Cleanup();
    EXPECT_EQ(0, log.CountAtLevel(1));
    EXPECT_NE(nullptr, provider.GetRequestReplyServer(address, "b")) << "all sockets closed, names free";
    EXPECT_NE(nullptr, provider.GetEventSender(events, "out", false));
}

TEST(PipeProviderTest, ConnectingListenersNeverShareAPortAndReleaseItWhenDisposed) {
    TestContext test;
    AMessagePipeProvider& provider = test.Provider();
    // All listeners share one host and port text, but each logical name is resolved to its own
    // port.
    const MessageAddress base = Socket("127.0.0.1:" + std::to_string(FreePort()));
    // Nobody binds these ports, so the system may offer any of them again.
    std::set<std::string> addresses;
    std::vector<AMessagePipeEventListener*> listeners;
    const int kListeners = 600;
    for (int i = 0; i < kListeners; ++i) {
        AMessagePipeEventListener* listener =
            provider.GetEventListener(base.WithLogicalName("listener." + std::to_string(i)), "", true);
        ASSERT_NE(nullptr, listener) << i;
        listeners.push_back(listener);
        addresses.insert(listener->GetAddress().ToString());
    }
    // The set holds as many entries as listeners only if no two resolved addresses are alike.
    EXPECT_EQ(addresses.size(), static_cast<size_t>(kListeners));

    // Disposed, a name is forgotten: asked for again, it is resolved afresh, still to a port no
    // live name holds.
    const MessageAddress first = base.WithLogicalName("listener.0");
    // The old address leaves the set first, so the check asks only that the new one avoids the
    // live addresses; getting the same port back is allowed.
    addresses.erase(listeners[0]->GetAddress().ToString());
    provider.DisposePipe(listeners[0]);
    AMessagePipeEventListener* again = provider.GetEventListener(first, "", true);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(addresses.count(again->GetAddress().ToString()), 0u);
    // Cleanup closes the many sockets before test is destroyed.
    provider.Cleanup();
}

TEST(PipeProviderTest, ASharedClientPipeClosesWithItsLastUser) {
    TestContext test;
    AMessagePipeProvider& provider = test.Provider();
    const MessageAddress address = UniqueLoopback();
    // Opening the same address twice gives one pipe with two users, counted as one shared entry.
    AMessagePipeRequestReply* first = provider.OpenSharedRequestReplyClient(address, "");
    AMessagePipeRequestReply* second = provider.OpenSharedRequestReplyClient(address, "");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(provider.GetSharedPipeCount(), 1u);
    LogCapture log(kLogLevelVerbose);
    // The first release leaves the pipe open and still cached for GetRequestReplyClient.
    provider.ReleaseSharedPipe(first);
    EXPECT_EQ(provider.GetSharedPipeCount(), 1u);
    EXPECT_FALSE(log.Contains("Deleting the pipe"));
    EXPECT_EQ(first, provider.GetRequestReplyClient(address, ""));
    AMessagePipe* released = second;  // only its value is used from here on
    // The last release deletes the pipe, so second must not be dereferenced after this.
    provider.ReleaseSharedPipe(second);
    EXPECT_EQ(provider.GetSharedPipeCount(), 0u);
    EXPECT_TRUE(log.Contains("Deleting the pipe"));
    // Releasing what is not shared (any more) does nothing.
    provider.ReleaseSharedPipe(released);
    // No level 1 or 2 entries: the extra release passes without complaint.
    EXPECT_EQ(0, log.CountAtLevel(1) + log.CountAtLevel(2));
}

TEST(SendBudgetTest, CountsLargeMessagesUntilZeroMQReleasesThemAndRefusesWhatDoesNotFit) {
    // The budget is 3 MiB, and the 1 MiB messages below are large enough to be counted.
    ZMQSendBudget budget(3 * 1024 * 1024);
    std::vector<zmq::message_t> held;
    for (int i = 0; i < 3; ++i) {
        zmq::message_t message(1024 * 1024);
        static_cast<char*>(message.data())[0] = static_cast<char>('a' + i);
        ASSERT_TRUE(budget.Take(message)) << i;
        // The same bytes, not a copy.
        EXPECT_EQ(message.size(), 1024u * 1024);
        EXPECT_EQ(static_cast<char*>(message.data())[0], static_cast<char>('a' + i));
        held.push_back(std::move(message));
    }
    // Three counted messages fill the budget exactly.
    EXPECT_EQ(budget.GetBytesInFlight(), 3u * 1024 * 1024);
    zmq::message_t refused(1024 * 1024);
    // A fourth would exceed it, so it is refused and left intact for the caller.
    EXPECT_FALSE(budget.Take(refused));
    EXPECT_EQ(refused.size(), 1024u * 1024);
    // Small messages are left to ZeroMQ's count of messages.
    zmq::message_t small(ZMQSendBudget::kCountedMinimumBytes - 1);
    // Even with the budget full, a message one byte below kCountedMinimumBytes is accepted.
    EXPECT_TRUE(budget.Take(small));

    // A copy (as ZeroMQ makes one per subscriber) keeps the bytes counted until it goes too.
    zmq::message_t copy;
    copy.copy(held[0]);
    // Rebuilding the original gives up its hold, but the copy shares the same data, so the count
    // stays at 3 MiB.
    held[0].rebuild();
    EXPECT_EQ(budget.GetBytesInFlight(), 3u * 1024 * 1024);
    copy.rebuild();
    // Only when the copy goes too does the count drop by 1 MiB, which makes room for the message
    // refused earlier.
    EXPECT_EQ(budget.GetBytesInFlight(), 2u * 1024 * 1024);
    EXPECT_TRUE(budget.Take(refused));
}
