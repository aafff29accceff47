// The remote device handler connecting, finding and disconnecting devices through the qzlink
// stand-in and device-server peers on 127.0.0.1.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "LogCapture.h"
#include "MessageAddress.h"
#include "RemoteDeviceHandler.h"
#include "RemoteDeviceTestSupport.h"
#include "SocketServerClient.h"
#include "ZMQMessageContext.h"

namespace {

using remotetest::FreePort;
using remotetest::MappingsOf;
using testsupport::DeviceServerPeer;
using Calls = std::vector<std::vector<std::string>>;

// Each test gets a fresh fixture: two device-server peers on their own ports, a loopback messaging
// context over its own ZeroMQ context, and a handler held by unique_ptr so a test can destroy it
// early and check what its destructor undoes.
class RemoteDeviceHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The assertion runs before anything else and stops the test if "qzlink" resolves to
        // another path, so every tool call in the test reaches standIn.
        remotetest::ExpectStandInIsFound();
        // Only DEV1 and DEV2 are listed as connected; any other serial fails the device check, as
        // the "NOPE" case below shows.
        standIn.SetDevices({{"DEV1", "device"}, {"DEV2", "device"}});
    }

    testsupport::QzlinkStandIn standIn;
    DeviceServerPeer peer1;
    DeviceServerPeer peer2;
    zmq::context_t zmqContext;
    // Members are destroyed in reverse order of declaration, so the handler goes first, then
    // messagingContext, then the zmqContext it points to.
    ZMQMessageContext messagingContext{MessageAddress(MessageAddressKind::LOOPBACK, "remote-test"), &zmqContext};
    std::unique_ptr<RemoteDeviceHandler> handler = std::make_unique<RemoteDeviceHandler>();
    // This is the out-parameter of every ConnectRemoteClient call; a successful connect leaves it
    // empty.
    std::string error;
};

TEST_F(RemoteDeviceHandlerTest, ConnectsFindsAndDisconnectsBySerial) {
    // The fourth argument is the lowest platform API level the device must report; 1 is met by the
    // peer, while asking for 3 later fails because the peer reports 2.
    SocketServerClient* client = handler->ConnectRemoteClient(&messagingContext, "DEV1", peer1.Port(), 1, error);
    ASSERT_NE(nullptr, client) << error;
    EXPECT_EQ("", error);
    EXPECT_EQ("DEV1", client->GetDeviceSerial());
    // The connect sends exactly one VER request to the peer.
    EXPECT_EQ(1u, peer1.Frames("VER").size());
    // Both lookups return the stored pointer, and both return null for a serial that was never
    // connected.
    EXPECT_EQ(client, handler->GetRemoteClient("DEV1"));
    EXPECT_EQ(client, handler->FindRemoteClient("DEV1"));
    EXPECT_EQ(nullptr, handler->GetRemoteClient("DEV2"));
    EXPECT_EQ(nullptr, handler->FindRemoteClient("DEV2"));
    // GetRemoteClients is keyed by serial and holds one entry per connected device.
    EXPECT_EQ(1u, handler->GetRemoteClients().size());
    EXPECT_EQ(client, handler->GetRemoteClients().at("DEV1"));

    // Again at the same port: the same client, nothing new on the device.
    LogCapture log;
    // A second connect at the same port returns the stored client and logs at level 3 without
    // checking the version again, so the peer still counts one VER frame.
    EXPECT_EQ(client, handler->ConnectRemoteClient(&messagingContext, "DEV1", peer1.Port(), 1, error));
    EXPECT_EQ(3, log.Find("Remote client already connected").level);
    EXPECT_EQ(1u, peer1.Frames("VER").size());
    // At another port: refused, naming the first.
    EXPECT_EQ(nullptr, handler->ConnectRemoteClient(&messagingContext, "DEV1", peer2.Port(), 1, error));
    // The refusal names the port already in use, which is peer1's, not the port asked for; the
    // stored client stays in place.
    EXPECT_EQ("Remote client already connected at port " + std::to_string(peer1.Port()), error);
    EXPECT_EQ(client, handler->GetRemoteClient("DEV1"));

    // Advertising adds a second mapping beside the forward made by the connect, so disconnecting
    // has two mappings to remove.
    ASSERT_TRUE(client->AdvertiseTSY(FreePort(), "DEV1"));
    EXPECT_EQ(2u, standIn.Mappings().size());
    EXPECT_TRUE(handler->DisconnectRemoteClient("DEV1"));
    EXPECT_TRUE(standIn.Mappings().empty());
    EXPECT_EQ(nullptr, handler->GetRemoteClient("DEV1"));
    // Nothing is stored any more, so a second disconnect of the same serial returns false.
    EXPECT_FALSE(handler->DisconnectRemoteClient("DEV1"));
}

// A failed connect must store no client and take down the forward it made, so a later attempt
// starts from nothing.
TEST_F(RemoteDeviceHandlerTest, AFailedVersionCheckLeavesNothingBehind) {
    const std::string package = SocketServerClient::kDevicePackageIdentifier;
    // A VER reply beginning with "NAK" makes the handler report the device package as out of date.
    peer1.QueueReply("VER", "NAKBad VER message");
    EXPECT_EQ(nullptr, handler->ConnectRemoteClient(&messagingContext, "DEV1", peer1.Port(), 1, error));
    EXPECT_EQ("The " + package + " package on device is out-of-date.  Please install a newer version.", error);
    EXPECT_EQ(nullptr, handler->GetRemoteClient("DEV1"));
    EXPECT_TRUE(handler->GetRemoteClients().empty());
    EXPECT_TRUE(standIn.Mappings().empty());
    // Exactly one forward --remove call shows that the attempt's mapping was removed.
    EXPECT_EQ(1u, standIn.CallsStartingWith({"-s", "DEV1", "forward", "--remove"}).size());

    // A device older than asked for: the same.
    EXPECT_EQ(nullptr, handler->ConnectRemoteClient(&messagingContext, "DEV1", peer1.Port(), 3, error));
    // The peer reports level 2, so asking for 3 fails, and the message names the reported level.
    EXPECT_NE(std::string::npos, error.find("older platform API level (2)"));
    EXPECT_TRUE(standIn.Mappings().empty());

    // A later attempt starts afresh.
    SocketServerClient* client = handler->ConnectRemoteClient(&messagingContext, "DEV1", peer1.Port(), 1, error);
    ASSERT_NE(nullptr, client) << error;
    // After the two failures only one forward mapping is held: the one for this connection.
    EXPECT_EQ(1u, MappingsOf(standIn, "forward").size());
}

// The destructor must remove the forward and reverse mappings of both devices: two per device,
// four in all.
TEST_F(RemoteDeviceHandlerTest, DestructionDisconnectsEveryDevice) {
    SocketServerClient* first = handler->ConnectRemoteClient(&messagingContext, "DEV1", peer1.Port(), 1, error);
    SocketServerClient* second = handler->ConnectRemoteClient(&messagingContext, "DEV2", peer2.Port(), 1, error);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    ASSERT_TRUE(first->AdvertiseTSY(FreePort(), "DEV1"));
    ASSERT_TRUE(second->AdvertiseTSY(FreePort(), "DEV2"));
    EXPECT_EQ(4u, standIn.Mappings().size());
    EXPECT_EQ(2u, handler->GetRemoteClients().size());
    EXPECT_EQ(second, handler->FindRemoteClient("DEV2"));

    // reset() destroys the handler while standIn still lives, so the mappings can be checked
    // afterwards.
    handler.reset();
    EXPECT_TRUE(standIn.Mappings().empty());
    // One reverse --remove per serial shows that each device's advertised mapping was removed
    // separately.
    EXPECT_EQ(1u, standIn.CallsStartingWith({"-s", "DEV1", "reverse", "--remove"}).size());
    EXPECT_EQ(1u, standIn.CallsStartingWith({"-s", "DEV2", "reverse", "--remove"}).size());
}

// DisconnectAllRemoteClients empties the map and the mappings but, unlike destruction, leaves the
// handler usable.
TEST_F(RemoteDeviceHandlerTest, DisconnectAllForgetsEveryDevice) {
    ASSERT_NE(nullptr, handler->ConnectRemoteClient(&messagingContext, "DEV1", peer1.Port(), 1, error));
    ASSERT_NE(nullptr, handler->ConnectRemoteClient(&messagingContext, "DEV2", peer2.Port(), 1, error));
    handler->DisconnectAllRemoteClients();
    EXPECT_TRUE(handler->GetRemoteClients().empty());
    EXPECT_EQ(nullptr, handler->FindRemoteClient("DEV1"));
    EXPECT_TRUE(standIn.Mappings().empty());
    // Usable again afterwards.
    EXPECT_NE(nullptr, handler->ConnectRemoteClient(&messagingContext, "DEV2", peer2.Port(), 1, error));
}

TEST_F(RemoteDeviceHandlerTest, RefusesUnusableSerialsAndPortsAndUnlistedDevices) {
    // Each case gives the serial and port tried, the expected start of the error, and whether the
    // handler runs the tool before refusing.
    const struct {
        std::string serial;
        int32_t port;
        std::string error;  // the start of it
        bool runsTheTool;
    } cases[] = {
        {"", peer1.Port(), "Invalid device serial", false},
        {"-s", peer1.Port(), "Invalid device serial", false},
        {"DEV1 --help", peer1.Port(), "Invalid device serial", false},
        {"DEV1\n", peer1.Port(), "Invalid device serial", false},
        {"DEV1", 0, "Invalid socket-server port 0: ports are 1 to 65535", false},
        {"DEV1", 65536, "Invalid socket-server port 65536: ports are 1 to 65535", false},
        {"NOPE", peer1.Port(), "Device 'NOPE' is not connected", true},
    };
    // Empty, option-like, spaced or newline-bearing serials and ports outside 1 to 65535 are
    // refused before any tool call; only an unlisted serial gets as far as one "devices" call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial + " " + std::to_string(c.port));
        // Clearing first makes Calls() show only this case's runs.
        standIn.ClearCalls();
        EXPECT_EQ(nullptr, handler->ConnectRemoteClient(&messagingContext, c.serial, c.port, 1, error));
        // A find result of 0 means the error begins with c.error; any text after that is not
        // compared.
        EXPECT_EQ(0u, error.find(c.error)) << error;
        EXPECT_EQ(c.runsTheTool ? Calls{{"devices"}} : Calls{}, standIn.Calls());
    }
    EXPECT_TRUE(handler->GetRemoteClients().empty());
    // No case gets as far as sending a request to the peer.
    EXPECT_TRUE(peer1.Requests().empty());
}

// A failing "devices" call is reported as a tool failure, while a failing "forward" gives the
// generic unavailable error; neither stores a client or leaves a mapping.
TEST_F(RemoteDeviceHandlerTest, ToolFailuresAreReportedAndLeaveNothingStored) {
    standIn.AddFailure({"devices"});
    EXPECT_EQ(nullptr, handler->ConnectRemoteClient(&messagingContext, "DEV1", peer1.Port(), 1, error));
    EXPECT_EQ("Failed to talk to qzlink.", error);

    // Dropping the "devices" failure lets the second attempt get as far as forwarding.
    standIn.ClearRules();
    standIn.AddFailure({"forward"});
    EXPECT_EQ(nullptr, handler->ConnectRemoteClient(&messagingContext, "DEV1", peer1.Port(), 1, error));
    EXPECT_EQ("Remote client is not available", error);
    EXPECT_TRUE(handler->GetRemoteClients().empty());
    EXPECT_TRUE(standIn.Mappings().empty());
}

TEST_F(RemoteDeviceHandlerTest, ASocketThatCannotBeMadeFailsTheConnectionOnly) {
    zmq::context_t ending;
    // Once a ZeroMQ context is shut down, creating a socket on it fails, so only the socket step
    // of the connect goes wrong.
    ending.shutdown();
    ZMQMessageContext endingContext{MessageAddress(MessageAddressKind::LOOPBACK, "remote-test-ending"), &ending};
    LogCapture log;
    EXPECT_EQ(nullptr, handler->ConnectRemoteClient(&endingContext, "DEV1", peer1.Port(), 1, error));
    EXPECT_EQ("Remote client is not available", error);
    // The handler logs which serial's socket failed, while the caller only gets the generic error.
    EXPECT_TRUE(log.Contains("Failed to set up the socket for remote device DEV1"));
    EXPECT_TRUE(handler->GetRemoteClients().empty());
    EXPECT_TRUE(standIn.Mappings().empty());
}

// Not a ZeroMQ context: the handler has nowhere to make the client's socket.
class ForeignContext : public AMessageContext {
public:
    // The base class gets a default MessageAddress, and every override just returns false.
    ForeignContext() : AMessageContext(MessageAddress()) {}
    bool DecodeMessage(const AMessage*, google::protobuf::MessageLite&) override { return false; }
    bool EncodeMessage(const google::protobuf::MessageLite&, AMessage*) override { return false; }
    bool PollReaders(const std::vector<AMessageReader*>&, ReceivedMessages&, int64_t, bool*) override {
        return false;
    }
};

// A context that is not a ZMQMessageContext fails a CHECK in ConnectRemoteClient; EXPECT_DEATH
// runs the call in a child process and matches "CHECK FAILED" in its output.
TEST(RemoteDeviceHandlerDeathTest, AnotherKindOfContextStopsTheProcess) {
    RemoteDeviceHandler handler;
    ForeignContext context;
    std::string error;
    EXPECT_DEATH(handler.ConnectRemoteClient(&context, "DEV1", 1234, 1, error), "CHECK FAILED");
}

}  // namespace
