// The device socket-server client driven end to end: through a real forward of the qzlink
// stand-in to the device-server peer on 127.0.0.1. Frames, replies, port pairings and clean-up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "LogCapture.h"
#include "RemoteDeviceTestSupport.h"
#include "SocketServerClient.h"
#include "WaitCancellation.h"
#include "tsyevents.pb.h"

namespace {

using remotetest::FreePort;
using remotetest::MappingsOf;
using testsupport::DeviceServerPeer;

// Each int is cast to one char, so the string can hold zero bytes and values above 127; the tests
// use it to spell binary frames and replies byte by byte, e.g. Bytes({'V', 'E', 'R', 3}) is four
// bytes ending in the value 3.
std::string Bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

// Each test gets a fresh tool with one device "DEV1", a DeviceServerPeer on its own port, a zmq
// context and a client aimed at that device and peer port. The client is declared last, so it is
// destroyed before the context and the peer.
class SocketServerClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        remotetest::ExpectStandInIsFound();
        // Every command the client gives the tool names this serial ("-s DEV1 ..."), as the
        // recorded calls below show.
        standIn.SetDevices({{"DEV1", "device"}});
        // The client is built but not connected. Tests that need a link call Connect() themselves,
        // and ASilentDeviceTimesOutWithAnExplanation relies on the unconnected state.
        client = std::make_unique<SocketServerClient>(&context, "DEV1", peer.Port());
    }
    // Resetting here lets the client's forward removal and socket close run while the tool and the
    // zmq context still exist.
    void TearDown() override { client.reset(); }

    // Connects through the forward and passes the version check.
    void Connect() {
        // An ASSERT inside a helper leaves only this helper on failure; the calling test goes on
        // and reports its own failures after it.
        ASSERT_TRUE(client->Connect());
        std::string error;
        ASSERT_TRUE(client->CheckVersion(1, error)) << error;
    }

    testsupport::QzlinkStandIn standIn;
    DeviceServerPeer peer;
    zmq::context_t context;
    std::unique_ptr<SocketServerClient> client;
};

TEST_F(SocketServerClientTest, ConnectsThroughAForwardAndChecksTheVersion) {
    ASSERT_TRUE(client->Connect());
    // MappingsOf gives (host port, device port) pairs of one kind; the device side of Connect's
    // forward is the peer's port.
    const auto forwards = MappingsOf(standIn, "forward");
    ASSERT_EQ(1u, forwards.size());
    EXPECT_EQ(peer.Port(), forwards[0].second);
    // Connect's own forward is the accessor's business, not a recorded pairing.
    int32_t device = 0;
    // Only pairings made through the client's pairing methods are recorded, so the forward made by
    // Connect is not found here.
    EXPECT_FALSE(client->FindPairedRemotePort(SocketServerClient::kHostRoleForward, forwards[0].first, device));

    // Preset so the test proves a successful check clears the error text.
    std::string error = "stale";
    EXPECT_TRUE(client->CheckVersion(2, error));
    EXPECT_EQ("", error);
    const auto requests = peer.Requests();
    // Connect itself sent nothing to the peer; the version check is the first and only request.
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("socket server", requests[0].identity);
    // The frame is "VER" followed by one byte of value 3, whatever minimum was passed (2 here).
    EXPECT_EQ(Bytes({'V', 'E', 'R', 3}), requests[0].frame);

    // Destruction removes the forward.
    client.reset();
    EXPECT_TRUE(standIn.Mappings().empty());
    const std::string removed = "tcp:" + std::to_string(forwards[0].first);
    // Exactly one removal call names the host port of that forward as "tcp:<port>".
    EXPECT_EQ(1u, standIn.CallsStartingWith({"-s", "DEV1", "forward", "--remove", removed}).size());
}

TEST_F(SocketServerClientTest, VersionRepliesAndTheirTexts) {
    ASSERT_TRUE(client->Connect());
    const std::string package = SocketServerClient::kDevicePackageIdentifier;
    // Each queued reply answers the next VER. After "ACK", the first four bytes are a big-endian
    // level: {0,0,0,2} is 2, so a minimum of 3 fails. {0,0,1,0,9} reads as 0x00000100 = 256 and
    // the fifth byte is ignored, so 256 passes. Fewer than four bytes is a short reply. A NAK with
    // "Bad VER message" gets the out-of-date text. Other NAK or ERR text is passed through. An
    // unknown reply becomes the error itself, and an empty one gives an empty error but still
    // fails.
    const struct {
        std::string reply;
        uint32_t minimum;
        bool accepted;
        std::string error;
    } cases[] = {
        {"ACK" + Bytes({0, 0, 0, 2}), 1, true, ""},
        {"ACK" + Bytes({0, 0, 0, 2}), 2, true, ""},
        {"ACK" + Bytes({0, 0, 0, 2}), 3, false,
         "The device is running an older platform API level (2) than the minimum level (3). Verify that you are "
         "using a Sorell SDK and Yarrowind compatible with the device image."},
        // Compared unsigned: a level with the top bit set is high, not negative.
        {"ACK" + Bytes({0x80, 0, 0, 0}), 5, true, ""},
        {"ACK" + Bytes({0, 0, 1, 0, 9}), 256, true, ""},
        {"ACK" + Bytes({0, 2}), 1, false,
         "Unexpectedly short reply to VER command.  Verify that Yarrowind and the " + package + " package match."},
        {"NAKBad VER message", 1, false,
         "The " + package + " package on device is out-of-date.  Please install a newer version."},
        {"NAKsomething else", 1, false, "something else"},
        {"ERRbusy", 1, false, "busy"},
        {"OK", 1, false, "OK"},
        {"", 1, false, ""},
    };
    for (const auto& c : cases) {
        // The expected error text labels a failing case. The empty-reply case then shows up as an
        // empty trace.
        SCOPED_TRACE(c.error);
        peer.QueueReply("VER", c.reply);
        // Reset to "stale" on each pass, so every case, even the empty one, must overwrite the
        // error.
        std::string error = "stale";
        EXPECT_EQ(c.accepted, client->CheckVersion(c.minimum, error));
        EXPECT_EQ(c.error, error);
    }
}

TEST_F(SocketServerClientTest, ASilentDeviceTimesOutWithAnExplanation) {
    client->SetCommandTimeout(200);
    // Not connected: the request cannot even be sent.
    std::string error;
    EXPECT_FALSE(client->CheckVersion(1, error));
    // find returning 0 means the error starts with this text; more may follow the newline.
    EXPECT_EQ(0u, error.find("Was not able to send version check request.\n"));

    // A second client, because the fixture's client is still unconnected and cannot reach the
    // peer.
    auto silent = std::make_unique<SocketServerClient>(&context, "DEV1", peer.Port());
    silent->SetCommandTimeout(200);
    ASSERT_TRUE(silent->Connect());
    // The peer takes the VER frame but never replies, so CheckVersion runs into its time-out.
    peer.QueueSilence("VER");
    EXPECT_FALSE(silent->CheckVersion(1, error));
    EXPECT_EQ(0u, error.find("Did not receive a reply to the version check request.\n"));
    EXPECT_NE(std::string::npos, error.find(SocketServerClient::kDevicePackageIdentifier));
    // The socket still waits for that reply: later commands fail until the client is replaced.
    uint16_t port = 0;
    // The unanswered VER still occupies the socket, so GET fails without any frame reaching the
    // peer.
    EXPECT_FALSE(silent->CommandGetPort(port));
    EXPECT_TRUE(peer.Frames("GET").empty());
    silent.reset();
    // Destroying the client removes its forward even after the lost reply.
    EXPECT_TRUE(standIn.Mappings().empty());
}

TEST_F(SocketServerClientTest, GetPortNeedsExactlyAnAckAndAPort) {
    Connect();
    uint16_t port = 0;
    ASSERT_TRUE(client->CommandGetPort(port));
    // On success the port is exactly the one the peer handed out last.
    EXPECT_EQ(peer.PortsHandedOut().back(), port);
    EXPECT_EQ("GET", peer.Frames("GET").back());

    LogCapture log;
    // Every reply here fails. A bare "ACK" lacks the two port bytes. "ACK" with three bytes has
    // one too many, and those bytes are logged as \x01\x02\x03. NAK, ERR and unknown replies log
    // the peer's text.
    const struct {
        std::string reply;
        std::vector<std::string> logged;
    } cases[] = {
        {"ACK", {"Got unexpected ACK from server: ",
                 "Unexpected content in ACK message: client and server may be different versions"}},
        // A peer's text reaches the log escaped.
        {"ACK" + Bytes({1, 2, 3}), {"Got unexpected ACK from server: \\x01\\x02\\x03"}},
        {"NAKno ports left", {"Got NAK from server: no ports left", "no ports left"}},
        {"ERRbroken", {"Got ERR from server: broken", "broken"}},
        {"?", {"Got unknown reply from server: ?", "?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        log.Clear();
        peer.QueueReply("GET", c.reply);
        int32_t device = 0;
        EXPECT_FALSE(client->GetRemotePort(device));
        // GetRemotePort writes -1 on failure, so a caller cannot mistake a stale value for a port.
        EXPECT_EQ(-1, device);
        std::vector<std::string> messages;
        for (const auto& entry : log.Entries()) {
            EXPECT_EQ(1, entry.level);
            messages.push_back(entry.message);
        }
        // Only the leading entries are compared; the client may log more lines after them.
        ASSERT_GE(messages.size(), c.logged.size());
        for (size_t i = 0; i < c.logged.size(); ++i) {
            EXPECT_EQ(c.logged[i], messages[i]);
        }
    }
}

TEST_F(SocketServerClientTest, AnnouncesTheServerThroughAReversedDevicePort) {
    Connect();
    const int32_t hostPort = FreePort();
    // AdvertiseTSY asks the device for a port, reverses the host port onto it, and then sends the
    // TSY frame.
    ASSERT_TRUE(client->AdvertiseTSY(hostPort, "DEV1"));
    const int32_t device = peer.PortsHandedOut().back();
    EXPECT_EQ((std::vector<std::pair<int, int>>{{hostPort, device}}), MappingsOf(standIn, "reverse"));
    // The device port goes in as two big-endian bytes (high byte, then low byte), followed by the
    // serial with no length or terminator.
    EXPECT_EQ("TSY" + Bytes({device >> 8, device & 0xff}) + "DEV1", peer.Frames("TSY").back());
    int32_t found = 0;
    // The reverse pairing is recorded both ways: device to host here, host to device below.
    EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::kHostRoleReverse, device, found));
    EXPECT_EQ(hostPort, found);
    EXPECT_TRUE(client->FindPairedRemotePort(SocketServerClient::kHostRoleReverse, hostPort, found));
    EXPECT_EQ(device, found);

    // The frame of port 8000 and a three-letter serial.
    ASSERT_TRUE(client->CommandAdvertiseTSY(8000, "ABC"));
    // 8000 is 0x1f40, hence the bytes 0x1f, 0x40 before "ABC".
    EXPECT_EQ(Bytes({'T', 'S', 'Y', 0x1f, 0x40, 'A', 'B', 'C'}), peer.Frames("TSY").back());

    LogCapture log;
    // A refused GET makes AdvertiseTSY fail before any mapping, and the log names the serial.
    peer.QueueReply("GET", "NAKnone");
    EXPECT_FALSE(client->AdvertiseTSY(FreePort(), "DEV1"));
    EXPECT_TRUE(log.Contains("Failed to allocate port to device DEV1"));
    // A refused TSY is logged once, with the peer's text after "Got NAK from server: ".
    peer.QueueReply("TSY", "NAKrefused");
    EXPECT_FALSE(client->CommandAdvertiseTSY(8000, "ABC"));
    EXPECT_EQ(1, log.Count("Got NAK from server: refused"));

    client.reset();
    // The reverse made by AdvertiseTSY goes away with the client, as does Connect's forward.
    EXPECT_TRUE(standIn.Mappings().empty());
}

// Fills in name, size and resizable, which AnIncompleteMessageIsNeverSent shows are required, so
// that MEM frames can be built. The four ports are outputs of ConnectSharedMemory.
class SharedMemoryConnectTest : public SocketServerClientTest {
protected:
    void SetUp() override {
        SocketServerClientTest::SetUp();
        event.set_name("block");
        event.set_size(4096);
        event.set_resizable(true);
        event.set_not_portable(true);
    }

    qz::tsy::ServerSharedMemoryChangedEvent event;
    // Read and write channels run opposite ways: localRead/deviceRead form a reverse, and
    // localWrite/deviceWrite form a forward.
    int32_t localRead = 0, localWrite = 0, deviceWrite = 0, deviceRead = 0;
};

TEST_F(SharedMemoryConnectTest, PairsBothChannelsAndSendsTheBlock) {
    Connect();
    ASSERT_TRUE(client->ConnectSharedMemory(event, localRead, localWrite, deviceWrite, deviceRead));
    const auto handedOut = peer.PortsHandedOut();
    // Two GETs, read port first, then write port.
    ASSERT_EQ(2u, handedOut.size());
    EXPECT_EQ(handedOut[0], deviceRead);
    EXPECT_EQ(handedOut[1], deviceWrite);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{localRead, deviceRead}}), MappingsOf(standIn, "reverse"));
    // The socket-server forward of Connect and the write channel.
    const auto forwards = MappingsOf(standIn, "forward");
    EXPECT_EQ(2u, forwards.size());
    // Besides Connect's forward, exactly one forward must be the write pair.
    EXPECT_EQ(1, std::count(forwards.begin(), forwards.end(), std::make_pair(localWrite, deviceWrite)));

    const std::string frame = peer.Frames("MEM").back();
    // MEM carries the write port and then the read port, each two big-endian bytes, followed by
    // the serialized event with no length prefix.
    EXPECT_EQ("MEM" + Bytes({deviceWrite >> 8, deviceWrite & 0xff, deviceRead >> 8, deviceRead & 0xff}) +
                  event.SerializeAsString(),
              frame);

    int32_t port = 0;
    EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::kHostRoleReverse, deviceRead, port));
    EXPECT_EQ(localRead, port);
    EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::kHostRoleForward, deviceWrite, port));
    EXPECT_EQ(localWrite, port);
    EXPECT_TRUE(client->FindPairedRemotePort(SocketServerClient::kHostRoleForward, localWrite, port));
    EXPECT_EQ(deviceWrite, port);
    LogCapture log;
    // Roles other than the forward and reverse constants fail, write -1 and log the role, e.g. 2
    // and -1 here.
    EXPECT_FALSE(client->FindPairedLocalPort(2, deviceRead, port));
    EXPECT_EQ(-1, port);
    EXPECT_FALSE(client->FindPairedRemotePort(-1, localRead, port));
    EXPECT_EQ(-1, port);
    EXPECT_TRUE(log.Contains("unexpected hostRole 2"));
    EXPECT_TRUE(log.Contains("unexpected hostRole -1"));

    ASSERT_TRUE(client->DisconnectSharedMemory("block", 1, localRead, localWrite, deviceWrite, deviceRead));
    // The 1 passed to DisconnectSharedMemory goes out as a single byte between "MUM" and the block
    // name.
    EXPECT_EQ("MUM" + Bytes({1}) + "block", peer.Frames("MUM").back());
    EXPECT_TRUE(MappingsOf(standIn, "reverse").empty());
    EXPECT_EQ(1u, MappingsOf(standIn, "forward").size());  // the socket-server forward only
    EXPECT_FALSE(client->FindPairedLocalPort(SocketServerClient::kHostRoleReverse, deviceRead, port));
    EXPECT_FALSE(client->FindPairedRemotePort(SocketServerClient::kHostRoleForward, localWrite, port));
}

// The first GET gets a normal port reply and the second an ERR. The read channel already mapped
// must then be undone.
TEST_F(SharedMemoryConnectTest, ASecondPortFailureTakesTheReadChannelBack) {
    Connect();
    peer.QueueProtocolReply("GET");
    peer.QueueReply("GET", "ERRno more ports");
    LogCapture log;
    EXPECT_FALSE(client->ConnectSharedMemory(event, localRead, localWrite, deviceWrite, deviceRead));
    EXPECT_EQ(-1, deviceWrite);
    // deviceRead keeps the port that was handed out, but its reverse and pairing are gone, and MEM
    // is never sent.
    EXPECT_EQ(peer.PortsHandedOut().at(0), deviceRead);
    EXPECT_TRUE(log.Contains("Failed to allocate write port to device"));
    EXPECT_TRUE(peer.Frames("MEM").empty());
    EXPECT_TRUE(MappingsOf(standIn, "reverse").empty());
    int32_t port = 0;
    EXPECT_FALSE(client->FindPairedLocalPort(SocketServerClient::kHostRoleReverse, deviceRead, port));
}

// A block the device refuses leaves neither of its channels behind, however often it is tried.
TEST_F(SharedMemoryConnectTest, ARefusedBlockTakesBothChannelsBack) {
    Connect();
    // Three refusals in a row must each leave only Connect's forward. The three MEM frames show
    // every attempt reached the device.
    for (int attempt = 0; attempt < 3; ++attempt) {
        peer.QueueReply("MEM", "NAKno room");
        EXPECT_FALSE(client->ConnectSharedMemory(event, localRead, localWrite, deviceWrite, deviceRead));
        EXPECT_TRUE(MappingsOf(standIn, "reverse").empty());
        EXPECT_EQ(1u, MappingsOf(standIn, "forward").size());  // the socket-server forward only
    }
    EXPECT_EQ(3u, peer.Frames("MEM").size());
}

// Once a command went unanswered the device is not waited for again: the next commands fail at
// once, so that letting go of many blocks costs one time-out, not one each.
TEST_F(SocketServerClientTest, AfterOneLostReplyNoCommandWaitsAgain) {
    Connect();
    // Short time-out: the 250 ms bound below is under it, so any second wait would break the
    // bound.
    client->SetCommandTimeout(300);
    peer.QueueSilence("TEST");
    EXPECT_FALSE(client->RunRemoteTest(1, 2, 3));
    // One lost reply marks the client unreachable.
    EXPECT_TRUE(client->IsUnreachable());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->CommandDisconnectSharedMemory("block", 0));
    EXPECT_FALSE(client->RunRemoteTest(1, 2, 3));
    std::string error;
    EXPECT_FALSE(client->CheckVersion(1, error));
    // The version error says the device did not answer, instead of claiming a send failure.
    EXPECT_NE(error.find("did not answer before"), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(250));
    // Neither MUM nor a second TEST left the client after the lost reply.
    EXPECT_TRUE(peer.Frames("MUM").empty());
    EXPECT_EQ(1u, peer.Frames("TEST").size());
}

// A wait that the thread's cancellation (the server's stop) cut short is not the device's time-out:
// its reply is owed, and the next command first takes it within what is left of the cancelled
// command's time-out. A device that answers late is still talked to; one whose owed reply never
// comes in that time is unreachable, and the next command is never sent.
TEST_F(SocketServerClientTest, ACancelledWaitLeavesItsReplyOwedToTheNextCommand) {
    // Two cases: a reply 600 ms late with a 5000 time-out, and no reply with a 1000 time-out that
    // keeps the wait short.
    const struct {
        const char* what;
        bool answers;
    } cases[] = {{"the device answers late", true}, {"the device never answers", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceServerPeer device;
        SocketServerClient owing(&context, "DEV1", device.Port());
        ASSERT_TRUE(owing.Connect());
        owing.SetCommandTimeout(c.answers ? 5000 : 1000);
        if (c.answers) {
            device.QueueLateReply("TEST", std::chrono::milliseconds(600));
        } else {
            device.QueueSilence("TEST");
        }
        std::atomic<bool> cancelled{false};
        // launch::async gives the commands their own thread, which WaitCancellation::Bind ties to
        // the flag. get() below joins it.
        auto cut = std::async(std::launch::async, [&] {
            WaitCancellation::Bind(&cancelled);
            const bool first = owing.RunRemoteTest(1, 2, 3);
            // Cancelled again before the reply came: still owed, and nothing else is sent.
            const bool again = owing.CommandDisconnectSharedMemory("block", 0);
            WaitCancellation::Bind(nullptr);
            return first || again;
        });
        // Cancels only once TEST has reached the device, so the cut lands on the wait for its
        // reply and not before the send.
        ASSERT_TRUE(testsupport::WaitFor([&] { return !device.Frames("TEST").empty(); }));
        const auto cancelledAt = std::chrono::steady_clock::now();
        cancelled = true;
        EXPECT_FALSE(cut.get());
        EXPECT_FALSE(owing.IsUnreachable());
        EXPECT_TRUE(owing.OwesReply());
        EXPECT_TRUE(device.Frames("MUM").empty());

        // From this thread no cancellation is bound. The command first takes the owed reply: late
        // TEST reply, then MUM succeeds; silence, then it fails unsent.
        EXPECT_EQ(c.answers, owing.CommandDisconnectSharedMemory("block", 0));
        EXPECT_FALSE(owing.OwesReply());
        // Only a reply that never comes within the cancelled command's time-out makes the client
        // unreachable.
        EXPECT_EQ(!c.answers, owing.IsUnreachable());
        EXPECT_EQ(c.answers ? 1u : 0u, device.Frames("MUM").size());
        if (c.answers) {
            uint16_t port = 0;
            // After the late reply was taken, the socket is back in step and a further command
            // works.
            EXPECT_TRUE(owing.CommandGetPort(port));
        } else {
            // Waited for the rest of the cancelled command's time-out, not a whole one of its own.
            EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt,
                      std::chrono::milliseconds(SocketServerClient::kMemoryTimeoutMs / 3));
        }
    }
}

TEST_F(SharedMemoryConnectTest, AFirstPortFailureMapsNothing) {
    Connect();
    // The first GET fails, so nothing is mapped and every port output is -1; the test does not
    // check localRead.
    peer.QueueReply("GET", "NAKbusy");
    LogCapture log;
    EXPECT_FALSE(client->ConnectSharedMemory(event, localRead, localWrite, deviceWrite, deviceRead));
    EXPECT_EQ(-1, deviceRead);
    EXPECT_EQ(-1, deviceWrite);
    EXPECT_EQ(-1, localWrite);
    EXPECT_TRUE(log.Contains("Failed to allocate read port to device"));
    EXPECT_TRUE(MappingsOf(standIn, "reverse").empty());
}

TEST_F(SharedMemoryConnectTest, AnIncompleteMessageIsNeverSent) {
    Connect();
    qz::tsy::ServerSharedMemoryChangedEvent incomplete;
    incomplete.set_name("block");  // size and resizable are required too
    LogCapture log;
    // The protobuf message lacks required fields, so it is rejected before sending and logged by
    // its full type name.
    EXPECT_FALSE(client->CommandConnectSharedMemory(FreePort(), FreePort(), incomplete));
    EXPECT_TRUE(log.Contains("protoMessage 'qz.tsy.ServerSharedMemoryChangedEvent' is not initialized"));
    EXPECT_TRUE(peer.Frames("MEM").empty());
    // Nor with ports that do not fit the frame.
    EXPECT_FALSE(client->CommandConnectSharedMemory(70000, FreePort(), event));
    EXPECT_FALSE(client->CommandAdvertiseTSY(0, "DEV1"));
    EXPECT_TRUE(peer.Frames("MEM").empty());
    EXPECT_TRUE(peer.Frames("TSY").empty());
}

TEST_F(SharedMemoryConnectTest, DisconnectStopsAtTheFirstFailedStep) {
    Connect();
    ASSERT_TRUE(client->ConnectSharedMemory(event, localRead, localWrite, deviceWrite, deviceRead));
    // The MUM refusal stops the disconnect before any mapping is touched, so the reverse stays.
    peer.QueueReply("MUM", "NAKunknown block");
    EXPECT_FALSE(client->DisconnectSharedMemory("block", 0, localRead, localWrite, deviceWrite, deviceRead));
    EXPECT_EQ(1u, MappingsOf(standIn, "reverse").size());

    // Now MUM succeeds but removing the reverse fails. The write forward is never reached, and the
    // read pairing stays recorded.
    standIn.AddFailure({"reverse", "--remove"});
    EXPECT_FALSE(client->DisconnectSharedMemory("block", 0, localRead, localWrite, deviceWrite, deviceRead));
    EXPECT_EQ(2u, MappingsOf(standIn, "forward").size());  // the write channel was not touched
    int32_t port = 0;
    EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::kHostRoleReverse, deviceRead, port));

    standIn.ClearRules();
    // With the failure rule cleared, all steps succeed. Each of the three attempts sent MUM first,
    // hence three identical frames.
    EXPECT_TRUE(client->DisconnectSharedMemory("block", 0, localRead, localWrite, deviceWrite, deviceRead));
    EXPECT_EQ((std::vector<std::string>{"MUM" + Bytes({0}) + "block", "MUM" + Bytes({0}) + "block",
                                        "MUM" + Bytes({0}) + "block"}),
              peer.Frames("MUM"));
}

TEST_F(SocketServerClientTest, FramesOfTheSmallCommands) {
    Connect();
    // An empty name yields just "MUM" and the byte.
    ASSERT_TRUE(client->CommandDisconnectSharedMemory("", 1));
    EXPECT_EQ(Bytes({'M', 'U', 'M', 1}), peer.Frames("MUM").back());
    ASSERT_TRUE(client->RunRemoteTest(7, 0x1234, 0xfffe));
    // The first argument takes one byte, and the other two take two big-endian bytes each: 0x1234
    // becomes 0x12 0x34, and 0xfffe becomes 0xff 0xfe.
    EXPECT_EQ(Bytes({'T', 'E', 'S', 'T', 7, 0x12, 0x34, 0xff, 0xfe}), peer.Frames("TEST").back());
    // A TEST reply with bytes after "ACK" counts as failure.
    peer.QueueReply("TEST", "ACK!");
    EXPECT_FALSE(client->CommandRunRemoteTest(0, 0, 0));
}

TEST_F(SocketServerClientTest, PairsPortsInBothRolesAndForgetsThemOnRemoval) {
    Connect();
    int32_t local = 0;
    int32_t device = 0;
    // The three creators differ in which side is given: CreatePairedPorts picks both (device port
    // from a GET), CreatePairedLocalPort is given the device port, and CreatePairedRemotePort is
    // given the host port.
    ASSERT_TRUE(client->CreatePairedPorts(SocketServerClient::kHostRoleForward, local, device));
    EXPECT_EQ(peer.PortsHandedOut().back(), device);
    const int32_t device2 = FreePort();
    int32_t local2 = 0;
    ASSERT_TRUE(client->CreatePairedLocalPort(SocketServerClient::kHostRoleReverse, device2, local2));
    const int32_t local3 = FreePort();
    int32_t device3 = 0;
    ASSERT_TRUE(client->CreatePairedRemotePort(SocketServerClient::kHostRoleReverse, local3, device3));
    std::vector<std::pair<int, int>> reverses{{local2, device2}, {local3, device3}};
    // Sorted so the comparison does not depend on which host port came out lower.
    std::sort(reverses.begin(), reverses.end());
    EXPECT_EQ(reverses, MappingsOf(standIn, "reverse"));

    int32_t found = 0;
    EXPECT_TRUE(client->FindPairedRemotePort(SocketServerClient::kHostRoleForward, local, found));
    EXPECT_EQ(device, found);
    // A pairing of one role is not found under the other.
    EXPECT_FALSE(client->FindPairedLocalPort(SocketServerClient::kHostRoleForward, device2, found));

    // Removing one pairing forgets only it; the device3 pairing stays.
    ASSERT_TRUE(client->PerformPortUnforwardReverse(SocketServerClient::kHostRoleReverse, local2, device2));
    EXPECT_FALSE(client->FindPairedLocalPort(SocketServerClient::kHostRoleReverse, device2, found));
    EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::kHostRoleReverse, device3, found));

    // Removing a pairing the tool does not hold fails and forgets nothing.
    EXPECT_FALSE(client->PerformPortUnforwardReverse(SocketServerClient::kHostRoleForward, FreePort(), device));
    EXPECT_TRUE(client->FindPairedRemotePort(SocketServerClient::kHostRoleForward, local, found));

    LogCapture log;
    EXPECT_FALSE(client->CreatePairedLocalPort(5, device2, found));
    EXPECT_FALSE(client->PerformPortUnforwardReverse(5, local, device));
    // An invalid role is logged by both the create and the remove path.
    EXPECT_EQ(2, log.Count("unexpected hostRole 5"));

    client.reset();
    EXPECT_TRUE(standIn.Mappings().empty());
}

TEST_F(SocketServerClientTest, AMappingWhosePortWasTakenMeanwhileIsTriedWithFreshPorts) {
    Connect();
    const std::string taken = "error: cannot bind listener: Address already in use\n";
    LogCapture log;
    // A host port of the client's own choosing: a fresh one each time, three times at most.
    standIn.AddFailure({"forward"}, 1, "", taken);
    standIn.ClearCalls();
    int32_t local = 0;
    EXPECT_FALSE(client->CreatePairedLocalPort(SocketServerClient::kHostRoleForward, 4000, local));
    std::set<std::string> ports;
    // Argument 4 is the host port of each "forward --no-rebind" call. Three distinct values mean a
    // fresh port for each of the three attempts.
    for (const auto& call : standIn.CallsStartingWith({"-s", "DEV1", "forward", "--no-rebind"})) {
        ports.insert(call.at(4));
    }
    EXPECT_EQ(3u, ports.size());
    // Logged between attempts: twice for three tries.
    EXPECT_EQ(2, log.Count("A port was taken before qzlink could listen on it; trying fresh ports"));

    // A device port: a fresh one is asked of the device each time.
    standIn.ClearRules();
    standIn.AddFailure({"reverse"}, 1, "", taken);
    const size_t asked = peer.Frames("GET").size();
    int32_t device = 0;
    EXPECT_FALSE(client->CreatePairedRemotePort(SocketServerClient::kHostRoleReverse, FreePort(), device));
    // Each of the three reverse attempts asked the device for a new port.
    EXPECT_EQ(asked + 3, peer.Frames("GET").size());

    // Any other failure is final at once.
    standIn.ClearRules();
    // A failure without the address-in-use text is not retried: one call only.
    standIn.AddFailure({"forward"});
    standIn.ClearCalls();
    EXPECT_FALSE(client->CreatePairedLocalPort(SocketServerClient::kHostRoleForward, 4000, local));
    EXPECT_EQ(1u, standIn.CallsStartingWith({"-s", "DEV1", "forward"}).size());
    standIn.ClearRules();
}

TEST_F(SocketServerClientTest, ClosingNeverWaitsForUndeliveredCommands) {
    // A forward to a port where nothing listens: the request stays queued on the socket.
    auto context2 = std::make_unique<zmq::context_t>();
    // The forward points at a port where nothing listens, so the GET below cannot be delivered. A
    // separate context keeps the fixture's context out of the close being tested.
    auto stranded = std::make_unique<SocketServerClient>(context2.get(), "DEV1", FreePort());
    stranded->SetCommandTimeout(100);
    ASSERT_TRUE(stranded->Connect());
    uint16_t port = 0;
    EXPECT_FALSE(stranded->CommandGetPort(port));
    // With a lingering socket, ending the context would wait for the request forever; the wait
    // runs on a thread of its own so that such a fault fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> closed = done->get_future();
    // Client before context: ending a zmq context waits for its open sockets. The shared promise
    // outlives the test if the detached thread hangs.
    std::thread([stranded = std::move(stranded), context2 = std::move(context2), done]() mutable {
        stranded.reset();
        context2.reset();
        done->set_value();
    }).detach();
    // Twenty seconds is only a bound for a hang; the close itself is expected to be quick.
    EXPECT_EQ(std::future_status::ready, closed.wait_for(std::chrono::seconds(20)));
}

TEST(SocketServerBaseTest, BigEndianFields) {
    unsigned char bytes[8] = {};
    // Big-endian at offset 1: 0x1f40 becomes bytes 0x1f, 0x40 at positions 1 and 2. The U32 then
    // fills positions 3 to 6 with 0x80, 0x00, 0x01, 0x02, and byte 0 stays zero.
    SocketServerBase::WriteU16(bytes, 1, 0x1f40);
    SocketServerBase::WriteU32(bytes, 3, 0x80000102u);
    EXPECT_EQ(0, bytes[0]);
    EXPECT_EQ(0x1f, bytes[1]);
    EXPECT_EQ(0x40, bytes[2]);
    EXPECT_EQ(0x80, bytes[3]);
    EXPECT_EQ(0x02, bytes[6]);
    EXPECT_EQ(0x1f40, SocketServerBase::ReadU16(bytes, 1));
    EXPECT_EQ(0x80000102u, SocketServerBase::ReadU32(bytes, 3));
}

TEST(SocketServerBaseTest, SocketTypeNamesAndPeers) {
    // Indexed by zmq's socket type constants, from ZMQ_PAIR (0) to ZMQ_STREAM (11).
    const char* const names[] = {"ZMQ_PAIR", "ZMQ_PUB",  "ZMQ_SUB",  "ZMQ_REQ",  "ZMQ_REP",  "ZMQ_DEALER",
                                 "ZMQ_ROUTER", "ZMQ_PULL", "ZMQ_PUSH", "ZMQ_XPUB", "ZMQ_XSUB", "ZMQ_STREAM"};
    for (int type = 0; type < 12; ++type) {
        EXPECT_EQ(names[type], SocketServerBase::GetSocketTypeName(type));
        // Pairing is symmetric.
        EXPECT_EQ(type, SocketServerBase::GetPeerSocketType(SocketServerBase::GetPeerSocketType(type)));
    }
    // Types outside the table are named by their decimal value.
    EXPECT_EQ("12", SocketServerBase::GetSocketTypeName(12));
    EXPECT_EQ("-1", SocketServerBase::GetSocketTypeName(-1));
    EXPECT_EQ(ZMQ_SUB, SocketServerBase::GetPeerSocketType(ZMQ_PUB));
    EXPECT_EQ(ZMQ_REP, SocketServerBase::GetPeerSocketType(ZMQ_REQ));
    EXPECT_EQ(ZMQ_ROUTER, SocketServerBase::GetPeerSocketType(ZMQ_DEALER));
    EXPECT_EQ(ZMQ_PUSH, SocketServerBase::GetPeerSocketType(ZMQ_PULL));
    EXPECT_EQ(ZMQ_XSUB, SocketServerBase::GetPeerSocketType(ZMQ_XPUB));
    EXPECT_EQ(ZMQ_STREAM, SocketServerBase::GetPeerSocketType(ZMQ_STREAM));
    // A type with no known peer fails a CHECK and ends the process, which EXPECT_DEATH runs in a
    // child.
    EXPECT_DEATH(SocketServerBase::GetPeerSocketType(42), "CHECK FAILED");
}

}  // namespace
