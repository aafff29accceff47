// Mirroring with remote devices coming and going, against the real server program, the qzlink
// stand-in, device-server peers and device-side sync peers: port mapping for a client on a
// connected device, two devices at once, a device that connects again (after a disconnect request,
// while still connected, after a purge), configuration changes on a block being mirrored, a
// remote application whose purge drops its device, a device that stops reading, one that reads
// slowly, and a new writer's first write.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AMessagePipeProvider.h"
#include "LoopbackTcp.h"
#include "Process.h"
#include "ProcessFactory.h"
#include "RemoteDeviceWork.h"
#include "RemoteMirrorTestSupport.h"
#include "SharedMemoryAccessor.h"
#include "SharedMemorySync.h"
#include "SharedMemoryTestSupport.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

// --- Ports mapped for a client on a connected device ------------------------------------------

// A port of 127.0.0.1 that is free and stays free of other processes' choices until it is bound.
int FreePort() { return testsupport::ReservedPort(); }

// A listening socket on 127.0.0.1:port.
class Listener {
public:
    explicit Listener(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
    }
    ~Listener() { ::close(fd); }
    bool Bound() const { return bound; }
    // The bytes of the first connection, up to `size` of them.
    std::string Accept(size_t size) {
        int connection = ::accept(fd, nullptr, nullptr);
        std::string bytes;
        char buffer[64];
        while (connection >= 0 && bytes.size() < size) {
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
        if (connection >= 0) {
            ::close(connection);
        }
        return bytes;
    }

private:
    int fd;
    bool bound = false;
};

using testsupport::SendTo;

TEST_F(RemoteMirrorDevicesTest, PortsAreMappedForAClientOfAConnectedDevice) {
    RemoteDevice& device = AddDevice("DEV1");
    SetDevices({&device});
    ASSERT_TRUE(Connect(device));
    TestClient onDevice(server.GetAddressText());
    onDevice.GetPipe()->senderIdentity = device.serial;

    // Both ways, each carrying bytes for real: a forward lets the workstation reach a device
    // port, a reverse lets the device reach a workstation port. Asked again, the same port.
    struct Case {
        const char* what;
        bool hostRole;
    };
    for (const Case& c : {Case{"forward", true}, Case{"reverse", false}}) {
        SCOPED_TRACE(c.what);
        const int devicePort = FreePort();
        std::unique_ptr<Listener> deviceSide;
        if (c.hostRole) {
            deviceSide = std::make_unique<Listener>(devicePort);
            ASSERT_TRUE(deviceSide->Bound());
        }
        qz::tsy::MapRemotePort map;
        map.set_port(static_cast<uint32_t>(devicePort));
        map.set_host_role(c.hostRole);
        qz::tsy::MapRemotePort::Reply mapped;
        ASSERT_TRUE(onDevice.Request(map, mapped));
        const int localPort = static_cast<int>(mapped.local_port());
        EXPECT_GT(localPort, 0);
        qz::tsy::MapRemotePort::Reply again;
        ASSERT_TRUE(onDevice.Request(map, again));
        EXPECT_EQ(again.local_port(), mapped.local_port());

        std::vector<testsupport::QzlinkStandIn::Mapping> mappings = standIn.Mappings();
        EXPECT_EQ(std::count_if(mappings.begin(), mappings.end(),
                                [&](const testsupport::QzlinkStandIn::Mapping& m) {
                                    return m.kind == c.what && m.local == localPort && m.device == devicePort &&
                                           m.serial == device.serial;
                                }),
                  1);
        std::unique_ptr<Listener> hostSide;
        if (!c.hostRole) {
            hostSide = std::make_unique<Listener>(localPort);
            ASSERT_TRUE(hostSide->Bound());
        }
        Listener& receiver = c.hostRole ? *deviceSide : *hostSide;
        auto received = std::async(std::launch::async, [&] { return receiver.Accept(5); });
        // The relay starts listening in the background.
        ASSERT_TRUE(testsupport::WaitFor([&] { return SendTo(c.hostRole ? localPort : devicePort, "hello"); }));
        EXPECT_EQ(received.get(), "hello");
    }

    // Ports the bridge tool cannot map, and a tool that fails.
    qz::tsy::MapRemotePort map;
    map.set_host_role(true);
    for (uint32_t port : {0u, 65536u}) {
        map.set_port(port);
        EXPECT_EQ(onDevice.RequestError(map), "failed to map remote port to local") << port;
    }
    standIn.AddFailure({"forward"});
    map.set_port(static_cast<uint32_t>(FreePort()));
    EXPECT_EQ(onDevice.RequestError(map), "failed to map remote port to local");
    standIn.ClearRules();

    // Once the device is disconnected its client is unknown and every mapping of it is gone.
    ASSERT_TRUE(Disconnect(device.serial));
    EXPECT_EQ(onDevice.RequestError(map), "Unknown remote client 'DEV1'");
    EXPECT_TRUE(testsupport::WaitFor([&] { return MappingsOf(device.serial) == 0; }));
}

// --- Two devices at once -------------------------------------------------------------------------

TEST_F(RemoteMirrorDevicesTest, TwoDevicesMirrorOneBlockAndOneLeavingKeepsTheOther) {
    RemoteDevice& first = AddDevice("DEV1");
    RemoteDevice& second = AddDevice("DEV2");
    SetDevices({&first, &second});
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1000, true));
    ASSERT_TRUE(Connect(first));
    ASSERT_TRUE(Connect(second));
    ASSERT_EQ(first.syncs.size(), 1u);
    ASSERT_EQ(second.syncs.size(), 1u);
    EXPECT_EQ(first.socketServer.Frames("TSY").size(), 1u);
    EXPECT_EQ(second.socketServer.Frames("TSY").size(), 1u);
    WriteUntilMirrored(*writer, first.Latest());
    ASSERT_TRUE(ReceivePastTheMark(second.Latest()));

    // One write, one transfer to each, byte for byte.
    const std::string bytes = Pattern(1);
    ASSERT_TRUE(Write(*writer, bytes));
    for (RemoteDevice* device : {&first, &second}) {
        SCOPED_TRACE(device->serial);
        EXPECT_TRUE(SameBlock(ReceiveTransfer(device->Latest(), true, 1000), bytes));
        EXPECT_TRUE(StaysQuiet(device->Latest()));
    }

    // Each device's own transfer lands in the block.
    ASSERT_TRUE(SendTransfer(first.Latest(), 900, 10, "from the first", true));
    EXPECT_TRUE(BlockHolds(writer->GetName(), 10, "from the first", 900));
    ASSERT_TRUE(SendTransfer(second.Latest(), 901, 40, "from the second", true));
    EXPECT_TRUE(BlockHolds(writer->GetName(), 40, "from the second", 901));

    // The first leaves; the second goes on both ways, and only it was told to let go of nothing.
    ASSERT_TRUE(Disconnect(first.serial));
    EXPECT_EQ(first.socketServer.Frames("MUM").size(), 1u);
    EXPECT_TRUE(second.socketServer.Frames("MUM").empty());
    EXPECT_TRUE(testsupport::WaitFor([&] { return MappingsOf(first.serial) == 0; }));
    EXPECT_EQ(SyncMappingsOf(second), 2u);
    const std::string after = Pattern(2);
    ASSERT_TRUE(Write(*writer, after));
    EXPECT_TRUE(SameBlock(ReceiveTransfer(second.Latest(), true, 1000), after));
    EXPECT_TRUE(StaysQuiet(first.Latest()));
    ASSERT_TRUE(SendTransfer(second.Latest(), 950, 100, "still here", true));
    EXPECT_TRUE(BlockHolds(writer->GetName(), 100, "still here", 950));
}

// --- Connecting again ------------------------------------------------------------------------------

// A device that connects again, after any road out, gets a fresh sync per block: the old sync
// peer hears nothing more and the new one exactly one transfer per write.
TEST_F(RemoteMirrorDevicesTest, ADeviceConnectingAgainGetsFreshSyncsAndNoStaleOnes) {
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));

    struct Road {
        const char* what;
        bool disconnectFirst;  // by request; otherwise it connects while still connected
    };
    int seed = 10;
    for (const Road& road : {Road{"after a disconnect request", true}, Road{"while still connected", false}}) {
        SCOPED_TRACE(road.what);
        const size_t mums = device.socketServer.Frames("MUM").size();
        const size_t tsys = device.socketServer.Frames("TSY").size();
        SyncDevicePeer& old = device.Latest();
        if (road.disconnectFirst) {
            ASSERT_TRUE(Disconnect(device.serial));
            EXPECT_TRUE(testsupport::WaitFor([&] { return MappingsOf(device.serial) == 0; }));
        }
        ASSERT_TRUE(Connect(device));
        ASSERT_NE(&device.Latest(), &old);
        // The old sync was told to go exactly once, and its pairings with it; the server is
        // announced again through one reverse.
        EXPECT_EQ(device.socketServer.Frames("MUM").size(), mums + 1);
        EXPECT_TRUE(testsupport::WaitFor([&] { return SyncMappingsOf(device) == 2; }));
        EXPECT_EQ(MappingsOf(device.serial), 4u);
        EXPECT_EQ(device.socketServer.Frames("TSY").size(), tsys + 1);

        const std::string bytes = Pattern(++seed);
        ASSERT_TRUE(Write(*writer, bytes));
        EXPECT_TRUE(SameBlock(ReceiveTransfer(device.Latest(), false, 1024), bytes));
        EXPECT_TRUE(StaysQuiet(device.Latest()));
        EXPECT_TRUE(StaysQuiet(old));
        ASSERT_TRUE(SendTransfer(device.Latest(), 700 + seed, 0, road.what));
        EXPECT_TRUE(BlockHolds(writer->GetName(), 0, road.what, 700 + seed));
    }
}

// --- Configuration changes on a mirrored block -------------------------------------------------

TEST_F(RemoteMirrorDevicesTest, TheSyncsFollowTheConfigurationOfAMirroredBlock) {
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));

    // New settings: the old sync lets go (waiting for its transfers), a new one carries them.
    struct Change {
        uint64_t maxChunk;
        bool compress;
    };
    int seed = 20;
    for (const Change& change : {Change{512, true}, Change{3000, false}}) {
        SCOPED_TRACE(change.maxChunk);
        const size_t mums = device.socketServer.Frames("MUM").size();
        SyncDevicePeer& old = device.Latest();
        qz::tsy::SetPortableSharedMemoryConfiguration set;
        set.set_name(writer->GetName());
        *set.mutable_configuration() = Configuration(change.maxChunk, change.compress);
        qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
        ASSERT_TRUE(RequestAttaching(set, reply, {&device}));
        ASSERT_NE(&device.Latest(), &old);
        ASSERT_TRUE(ExpectSyncRequests(device, device.syncs.size() - 1));
        std::vector<std::string> mumFrames = device.socketServer.Frames("MUM");
        ASSERT_EQ(mumFrames.size(), mums + 1);
        EXPECT_EQ(mumFrames.back()[3], 1) << "the old sync waited for its transfers";
        EXPECT_EQ(device.LatestMemory().configuration().transmission().max_chunk_size(), change.maxChunk);
        EXPECT_TRUE(testsupport::WaitFor([&] { return SyncMappingsOf(device) == 2; }));

        const std::string bytes = Pattern(++seed);
        ASSERT_TRUE(Write(*writer, bytes));
        EXPECT_TRUE(SameBlock(ReceiveTransfer(device.Latest(), change.compress, change.maxChunk), bytes));
        EXPECT_TRUE(StaysQuiet(old));
        ASSERT_TRUE(SendTransfer(device.Latest(), 800 + seed, 5, "new settings", change.compress));
        EXPECT_TRUE(BlockHolds(writer->GetName(), 5, "new settings", 800 + seed));
    }

    // Cleared: not an error; the sync and its pairings go, writes reach the device no more.
    const size_t mums = device.socketServer.Frames("MUM").size();
    qz::tsy::ClearPortableSharedMemoryConfiguration clear;
    clear.set_name(writer->GetName());
    qz::tsy::ClearPortableSharedMemoryConfiguration::Reply cleared;
    ASSERT_TRUE(frontEnd->Request(clear, cleared, 60000));
    EXPECT_EQ(device.socketServer.Frames("MUM").size(), mums + 1);
    // Each pairing goes by a run of the tool of its own, which a busy machine may take long to start.
    EXPECT_TRUE(testsupport::WaitFor([&] { return SyncMappingsOf(device) == 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(Write(*writer, Pattern(30)));  // this accessor still announces its writes
    EXPECT_TRUE(StaysQuiet(device.Latest()));

    // Portable again: mirrored again.
    qz::tsy::SetPortableSharedMemoryConfiguration set;
    set.set_name(writer->GetName());
    *set.mutable_configuration() = Configuration(4096, true);
    qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
    const size_t before = device.syncs.size();
    ASSERT_TRUE(RequestAttaching(set, reply, {&device}));
    ASSERT_EQ(device.syncs.size(), before + 1);
    ASSERT_TRUE(ExpectSyncRequests(device, before));
    const std::string bytes = Pattern(31);
    ASSERT_TRUE(Write(*writer, bytes));
    EXPECT_TRUE(SameBlock(ReceiveTransfer(device.Latest(), true, 4096), bytes));
}

// Work the server owes a connected device is not dropped when clients keep every thread busy with
// made-up devices: a configuration change is answered once the device let go of the old mirror
// and got the new one.
TEST_F(RemoteMirrorDevicesTest, WorkOwedToADeviceWaitsItsTurnWhenClientsFillEveryThread) {
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));

    standIn.AddHang({"devices"});
    const int kThreads = 64;
    // A client each, so that every request is taken at once: one client's requests may be taken one
    // after another.
    std::vector<std::unique_ptr<testclient::PipelinedClient>> ghosts;
    auto ghost = [&](int i) {
        qz::tsy::ConnectRemoteDevice connect;
        connect.set_device_id("GHOST-" + std::to_string(i));
        connect.set_port(device.socketServer.Port());
        return connect;
    };
    for (int i = 0; i < kThreads; ++i) {
        ghosts.push_back(std::make_unique<testclient::PipelinedClient>(server.GetAddressText()));
    }
    // A request is under way once the server took it: its thread is taken until the tool's run ends,
    // which the hang holds off for as long as the server lets a run go on. On a busy machine the runs
    // may start seconds later, when the first ones are about to be killed for taking too long and
    // their threads freed: so the next request goes as soon as the server took these, not once the
    // runs started.
    const std::string connectTaken = "got message: " + ghost(0).GetTypeName();
    const int connectsBefore = testsupport::Occurrences(server.ReadStdout(), connectTaken);
    for (int i = 0; i < kThreads; ++i) {
        ghosts[i]->Send(ghost(i));
    }
    ASSERT_TRUE(testsupport::WaitFor([&] {
        return testsupport::Occurrences(server.ReadStdout(), connectTaken) >= connectsBefore + kThreads;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(frontEnd->RequestError(ghost(kThreads)), "Too much remote-device work is under way; try again later");

    const size_t mums = device.socketServer.Frames("MUM").size();
    const size_t mems = device.socketServer.Frames("MEM").size();
    qz::tsy::SetPortableSharedMemoryConfiguration set;
    set.set_name(writer->GetName());
    *set.mutable_configuration() = Configuration(512, true);
    const std::string taken = "got message: " + set.GetTypeName();
    const int takenBefore = testsupport::Occurrences(server.ReadStdout(), taken);
    auto answer = std::async(std::launch::async, [&] { return ExchangeAttaching(set, {&device}); });
    // Taken, and its work for the device queued, while every thread is still busy.
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return testsupport::Occurrences(server.ReadStdout(), taken) > takenBefore; }));
    standIn.ClearRules();
    const std::unique_ptr<AMessage> reply = answer.get();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetTypeName(), qz::tsy::SetPortableSharedMemoryConfiguration::Reply().GetTypeName())
        << frontEnd->ErrorText(reply.get());
    EXPECT_EQ(device.socketServer.Frames("MUM").size(), mums + 1);
    ASSERT_EQ(device.socketServer.Frames("MEM").size(), mems + 1);
    EXPECT_EQ(device.LatestMemory().configuration().transmission().max_chunk_size(), 512u);
    ASSERT_TRUE(ExpectSyncRequests(device, device.syncs.size() - 1));
    const std::string bytes = Pattern(40);
    ASSERT_TRUE(Write(*writer, bytes));
    EXPECT_TRUE(SameBlock(ReceiveTransfer(device.Latest(), true, 512), bytes));
    // Each made-up device's request got its own answer.
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(ghosts[i]->Receive().type, "qz.tsy.Error") << i;
    }
}

// --- Blocks that change while a device's mirrors are being made --------------------------------

// Blocks made portable or resized while a device connects are mirrored to it all the same.
TEST_F(RemoteMirrorDevicesTest, BlocksThatChangeWhileADeviceConnectsAreMirroredToIt) {
    RemoteDevice& device = AddDevice("DEV1");
    SetDevices({&device});
    std::unique_ptr<SharedMemoryAccessor> before = MakeBlock(Configuration(1024, false));
    auto resizable = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("grows"), true);
    const qz::tsy::PortableSharedMemoryConfiguration configuration = Configuration(1024, false);
    ASSERT_TRUE(resizable->Create(kBlockSize, &configuration));
    auto during = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("during"), false);
    ASSERT_TRUE(during->Create(kBlockSize));

    // The connect waits on the bridge tool while the blocks change.
    standIn.AddHang({"devices"});
    qz::tsy::ConnectRemoteDevice connect;
    connect.set_device_id(device.serial);
    connect.set_port(device.socketServer.Port());
    auto connected = std::async(std::launch::async, [&] { return ExchangeAttaching(connect, {&device}); });
    ASSERT_TRUE(testsupport::WaitFor([&] { return !standIn.Calls().empty(); }));
    qz::tsy::SetPortableSharedMemoryConfiguration set;
    set.set_name(during->GetName());
    *set.mutable_configuration() = Configuration(1024, false);
    qz::tsy::SetPortableSharedMemoryConfiguration::Reply configured;
    ASSERT_TRUE(client->Request(set, configured, 30000));
    ASSERT_TRUE(resizable->Resize(2 * kBlockSize));
    standIn.ClearRules();
    const std::unique_ptr<AMessage> answer = connected.get();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->GetTypeName(), connect.GetTypeName() + ".Reply") << frontEnd->ErrorText(answer.get());

    for (SharedMemoryAccessor* writer : {before.get(), resizable.get(), during.get()}) {
        SCOPED_TRACE(writer->GetName());
        EXPECT_EQ(LastCommandFor(device.socketServer, writer->GetName()), "MEM");
        EXPECT_EQ(server.ReadStderr().find("changed while it was connected"), std::string::npos);
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return SyncMappingsOf(device) == 6; }, std::chrono::seconds(60)))
        << SyncMappingsOf(device);
}

// Two configurations of a mirrored block in quick succession, and the same one twice: the device
// ends up with one live mirror of the block, the last one, and is never told to let go of it.
TEST_F(RemoteMirrorDevicesTest, ConfigurationsInQuickSuccessionLeaveTheLastOneMirrored) {
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
    struct Case {
        const char* what;
        std::vector<uint64_t> chunks;
    };
    for (const Case& c : {Case{"two configurations", {512, 700}}, Case{"the same one twice", {900, 900}}}) {
        SCOPED_TRACE(c.what);
        testclient::PipelinedClient pipelined(server.GetAddressText());
        // From two clients behind one relay: the second need not wait for the first's answer.
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            qz::tsy::SetPortableSharedMemoryConfiguration set;
            set.set_name(writer->GetName());
            *set.mutable_configuration() = Configuration(c.chunks[i], false);
            pipelined.Send(set, {"client-" + std::to_string(i)});
        }
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            testclient::PipelinedClient::Answer answer;
            ASSERT_TRUE(testsupport::WaitFor([&] {
                device.AttachSyncs();
                answer = pipelined.Receive(5);
                return !answer.type.empty();
            }, std::chrono::seconds(60), std::chrono::milliseconds(1)));
            EXPECT_EQ(answer.type, qz::tsy::SetPortableSharedMemoryConfiguration::Reply().GetTypeName())
                << answer.ErrorText();
        }
        device.AttachSyncs();
        EXPECT_EQ(LastCommandFor(device.socketServer, writer->GetName()), "MEM");
        EXPECT_EQ(device.LatestMemory().configuration().transmission().max_chunk_size(), c.chunks.back());
        EXPECT_EQ(server.ReadStderr().find("mirrored to DEV1 already"), std::string::npos);
        EXPECT_TRUE(testsupport::WaitFor([&] { return SyncMappingsOf(device) == 2; })) << SyncMappingsOf(device);
        // The new mirror carries bytes once its sync request is through; then whatever it starts
        // with comes right behind, and once that arrived the write is the next transfer.
        ASSERT_TRUE(ExpectSyncRequests(device, device.syncs.size() - 1)) << "the last mirror never asked for its block";
        ASSERT_NO_FATAL_FAILURE(Settle(*writer, device.Latest()));
        const std::string bytes = Pattern(static_cast<int>(c.chunks.back()));
        ASSERT_TRUE(Write(*writer, bytes));
        EXPECT_TRUE(SameBlock(ReceiveTransfer(device.Latest(), false, c.chunks.back()), bytes));
    }
}

// A device that refuses a block makes the configuration request fail with the error, and the
// configuration is not published; once the device takes it, it is.
TEST_F(RemoteMirrorDevicesTest, ADeviceThatRefusesABlockMakesItsConfigurationAnError) {
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
    EventSubscriber events(client->GetContext(), client->GetServerEventAddress(), "qz.tsy.");
    ASSERT_TRUE(events.WaitUntilLive(qz::tsy::HelloEvent().GetTypeName()));

    device.socketServer.QueueReply("MEM", "NAKno room for the block");
    qz::tsy::SetPortableSharedMemoryConfiguration set;
    set.set_name(writer->GetName());
    *set.mutable_configuration() = Configuration(512, false);
    EXPECT_EQ(frontEnd->RequestError(set, 60000), "Failed to connect sync pipes for " + writer->GetName());

    *set.mutable_configuration() = Configuration(600, false);
    qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
    ASSERT_TRUE(RequestAttaching(set, reply, {&device}));
    qz::tsy::ServerSharedMemoryChangedEvent changed;
    ASSERT_TRUE(events.WaitFor(changed));
    EXPECT_EQ(changed.configuration().transmission().max_chunk_size(), 600u) << "the refused one was published";
}

// With a client holding a block's lock and three devices mirroring it, reconfiguring, clearing
// and resizing it wait beside the main loop: the heartbeat and other clients go on, a second
// server of the name is refused, and each request is answered once its work is done.
TEST_F(RemoteMirrorDevicesTest, ChangesOfAHeldBlockWaitBesideTheMainLoop) {
    std::vector<RemoteDevice*> mirrors;
    for (const char* serial : {"DEV1", "DEV2", "DEV3"}) {
        mirrors.push_back(&AddDevice(serial));
    }
    SetDevices(mirrors);
    auto writer = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("held"), true);
    const qz::tsy::PortableSharedMemoryConfiguration configuration = Configuration(1024, false);
    ASSERT_TRUE(writer->Create(kBlockSize, &configuration));
    for (RemoteDevice* device : mirrors) {
        ASSERT_TRUE(Connect(*device));
        WriteUntilMirrored(*writer, device->Latest());
    }
    HeartbeatWatch heartbeat(*client);
    ASSERT_TRUE(heartbeat.WaitUntilLive());
    TestClient other(server.GetAddressText());

    qz::tsy::SetPortableSharedMemoryConfiguration set;
    set.set_name(writer->GetName());
    *set.mutable_configuration() = Configuration(700, false);
    qz::tsy::ClearPortableSharedMemoryConfiguration clear;
    clear.set_name(writer->GetName());
    qz::tsy::ResizeServerSharedMemory resize;
    resize.set_name(writer->GetName());
    resize.set_size(2 * kBlockSize);
    struct Case {
        const char* what;
        const MessageLite& request;
    };
    SharedMemoryAccessor holder(client->GetPipe(), writer->GetName(), true);
    for (const Case& c : {Case{"reconfigure", set}, Case{"clear", clear}, Case{"resize", resize}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(holder.Reset());
        ASSERT_NE(holder.Lock(SharedMemory::Access::ReadWrite, 5000), nullptr);
        auto answer = std::async(std::launch::async, [&] { return ExchangeAttaching(c.request, mirrors); });
        // Other clients are served meanwhile, quickly.
        int64_t slowestPingMs = 0;
        for (int i = 0; i < 10; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            qz::tsy::Ping::Reply pong;
            ASSERT_TRUE(other.Request(qz::tsy::Ping(), pong, 20000));
            slowestPingMs = std::max<int64_t>(
                slowestPingMs,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        TestServer second;
        second.SetEnvironment("QZ_TSY_NAME", server.GetEnvironment().Name());
        EXPECT_FALSE(second.Start({"-P", "0"})) << second.ReadStdout();
        holder.Unlock();
        const std::unique_ptr<AMessage> reply = answer.get();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->GetTypeName(), c.request.GetTypeName() + ".Reply") << frontEnd->ErrorText(reply.get());
        RecordProperty(std::string("slowest_ping_ms_") + c.what, static_cast<int>(slowestPingMs));
        EXPECT_LT(slowestPingMs, testclient::kServedWithin.count());
    }
    RecordProperty("longest_heartbeat_gap_ms", static_cast<int>(heartbeat.LongestGap().count()));
    EXPECT_LT(heartbeat.LongestGap(), testclient::kServedWithin);
}

// How many times the server said an ending mirror gave up: it got nowhere for as long as an ending
// waits, the device took nothing for that long, the device's own transfer stalled, or the block
// stayed held. Not every such line names its block: a case compares the count before and after.
int EndingsGivenUp(const TestServer& server) {
    const std::string said = server.ReadStderr();
    int count = 0;
    for (const char* line : {"(the sync got nowhere for ", "; ending without it", "; not waiting for it",
                             "Failed to lock mutex in "}) {
        count += testsupport::Occurrences(said, line);
    }
    return count;
}

// What the server says when a block that goes away cuts its ending mirror short.
std::string CutAsTheBlockGoes(const std::string& name) {
    return "Cutting short the ending mirror of '" + name + "': the block goes away";
}

// A configuration change must not hang on a block that someone holds: the wait for the old sync
// is bounded, and the change goes through.
TEST_F(RemoteMirrorDevicesTest, AConfigurationChangeGoesThroughWhileTheBlockIsHeld) {
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
    const std::string name = writer->GetName();

    struct Holder {
        const char* what;
        std::function<void()> take;
        std::function<void()> release;
    };
    SharedMemoryAccessor other(client->GetPipe(), name, false);
    ASSERT_TRUE(other.Reset());
    const Holder holders[] = {
        {"a client holds the block", [&] { ASSERT_NE(other.Lock(SharedMemory::Access::ReadWrite, 5000), nullptr); },
         [&] { other.Unlock(); }},
        // A transfer from the device that started and never ends holds the block in the server.
        {"a device transfer is half-way",
         [&] {
             ASSERT_TRUE(device.Latest().SendFrame(SyncDevicePeer::Start(4444)));
             ASSERT_TRUE(device.Latest().SendFrame(SyncDevicePeer::Data(0, "half")));
             ASSERT_TRUE(testsupport::WaitFor([&] {
                 bool timedOut = false;
                 if (other.Lock(SharedMemory::Access::Read, 10, &timedOut) != nullptr) {
                     other.Unlock();
                     return false;
                 }
                 return timedOut;
             }));
         },
         [] {}},
    };
    uint64_t chunk = 2000;
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.what);
        uint64_t generation = 0;
        {
            SharedMemoryAccessor look(client->GetPipe(), name, false);
            ASSERT_TRUE(look.Reset());
            ASSERT_NE(look.Lock(SharedMemory::Access::Read, 5000), nullptr);
            generation = look.Generation();
            look.Unlock();
        }
        holder.take();
        const int givenUp = EndingsGivenUp(server);
        qz::tsy::SetPortableSharedMemoryConfiguration set;
        set.set_name(name);
        *set.mutable_configuration() = Configuration(++chunk, false);
        qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
        ASSERT_TRUE(RequestAttaching(set, reply, {&device}));
        EXPECT_GT(EndingsGivenUp(server), givenUp) << "the old mirror's ending did not give up on the held block";
        holder.release();
        ASSERT_TRUE(ExpectSyncRequests(device, device.syncs.size() - 1));
        // The server answers again, the half transfer left the old generation, and the new
        // settings carry the next write.
        qz::tsy::Ping::Reply pong;
        EXPECT_TRUE(client->Request(qz::tsy::Ping(), pong));
        SharedMemoryAccessor look(client->GetPipe(), name, false);
        ASSERT_TRUE(look.Reset());
        ASSERT_NE(look.Lock(SharedMemory::Access::Read, 5000), nullptr);
        EXPECT_EQ(look.Generation(), generation);
        look.Unlock();
        const std::string bytes = Pattern(static_cast<int>(chunk));
        ASSERT_TRUE(Write(*writer, bytes));
        EXPECT_TRUE(SameBlock(ReceiveTransfer(device.Latest(), false, chunk), bytes));
    }
}

// --- A device that refuses a block, or stops answering ------------------------------------------

// The channels made for a block the device refused go with the refusal: a connect tried again and
// again keeps only the forward to the device's socket server and the reverse to this server.
TEST_F(RemoteMirrorDevicesTest, ARefusedBlockLeavesNoPairingsBehind) {
    RemoteDevice& device = AddDevice("DEV1");
    SetDevices({&device});
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    qz::tsy::ConnectRemoteDevice connect;
    connect.set_device_id(device.serial);
    connect.set_port(device.socketServer.Port());
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        device.socketServer.QueueReply("MEM", "NAKno room for the block");
        const std::string refusal = frontEnd->RequestError(connect, 60000);
        EXPECT_NE(refusal.find("Failed to connect sync pipes for " + writer->GetName()), std::string::npos) << refusal;
        EXPECT_EQ(device.socketServer.Frames("MEM").size(), static_cast<size_t>(attempt));
        EXPECT_EQ(SyncMappingsOf(device), 0u);
        EXPECT_EQ(MappingsOf(device.serial), 2u);
    }
    // Accepted at last, the block is mirrored through one pair (the refused ones have no sync).
    device.AttachSyncs();
    ASSERT_TRUE(Connect(device));
    EXPECT_EQ(SyncMappingsOf(device), 2u);
    WriteUntilMirrored(*writer, device.Latest());
}

// A device whose socket server stops answering is waited for once when it is disconnected, not
// once per block it mirrors.
TEST_F(RemoteMirrorDevicesTest, DisconnectingASilentDeviceWaitsForItOnce) {
    RemoteDevice& device = AddDevice("DEV1");
    std::vector<std::unique_ptr<SharedMemoryAccessor>> writers;
    for (int i = 0; i < 3; ++i) {
        writers.push_back(MakeBlock(Configuration(1024, false)));
    }
    SetDevices({&device});
    ASSERT_TRUE(Connect(device));
    ASSERT_EQ(device.syncs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        device.socketServer.QueueSilence("MUM");
    }
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(Disconnect(device.serial));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    RecordProperty("disconnect_ms", static_cast<int>(took.count()));
    // One wait of the 15 s device time-out, with room for a loaded machine; one per block was 45 s.
    EXPECT_LT(took, std::chrono::seconds(28));
    EXPECT_EQ(device.socketServer.Frames("MUM").size(), 1u);
    EXPECT_TRUE(testsupport::WaitFor([&] { return MappingsOf(device.serial) == 0; }));
}

// --- A remote application's purge drops its device -------------------------------------------

TEST_F(RemoteMirrorDevicesTest, APurgedRemoteApplicationTakesItsDeviceAndItsMirrorsAlong) {
    const char* kPackage = "com.example.mirrored";
    RemoteDevice& device = AddDevice("DEV1");
    SetDevices({&device});
    auto packageState = [&](const std::string& state) { standIn.SetPackageState(device.serial, kPackage, state); };
    packageState("Running");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    EventSubscriber events(client->GetContext(), client->GetServerEventAddress(), "qz.tsy.");

    struct Road {
        const char* what;
        std::function<void()> end;
        // A device still there is told to let go of its blocks; one the tool no longer lists is
        // not asked (nothing would answer, and the server would wait for it), and its forwards
        // cannot be removed through the tool.
        bool reachable;
    };
    const Road roads[] = {
        {"its package stopped", [&] { packageState("OnStop"); }, true},
        {"its device was unplugged", [&] { SetDevices({}); }, false},
    };
    int seed = 40;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        SetDevices({&device});
        packageState("Running");
        ASSERT_TRUE(Connect(device));
        WriteUntilMirrored(*writer, device.Latest());

        // The application registers from the device.
        TestClient onDevice(server.GetAddressText());
        onDevice.GetPipe()->senderIdentity = device.serial;
        qz::tsy::RegisterDeviceApplication registration;
        registration.set_application_name(kPackage);
        registration.set_launch_command(kPackage);
        registration.set_pid(4242);
        qz::tsy::RegisterDeviceApplication::Reply registered;
        ASSERT_TRUE(onDevice.Request(registration, registered));

        const size_t mums = device.socketServer.Frames("MUM").size();
        road.end();
        qz::tsy::DeviceApplicationUnregisteredEvent unregistered;
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return events.WaitFor(unregistered, 1000) && unregistered.application_id() == registered.application_id(); },
            std::chrono::seconds(60)));

        // The device went the way a disconnect request takes: its sync let go, its client too.
        EXPECT_EQ(device.socketServer.Frames("MUM").size(), mums + (road.reachable ? 1 : 0));
        qz::tsy::MapRemotePort map;
        map.set_port(5000);
        map.set_host_role(true);
        EXPECT_EQ(onDevice.RequestError(map), "Unknown remote client 'DEV1'");
        if (road.reachable) {
            EXPECT_TRUE(testsupport::WaitFor([&] { return MappingsOf(device.serial) == 0; }));
        }
        ASSERT_TRUE(Write(*writer, Pattern(++seed)));
        EXPECT_TRUE(StaysQuiet(device.Latest()));
    }

    // Back again, it gets its mirror afresh.
    SetDevices({&device});
    SyncDevicePeer& old = device.Latest();
    ASSERT_TRUE(Connect(device));
    const std::string bytes = Pattern(50);
    ASSERT_TRUE(Write(*writer, bytes));
    EXPECT_TRUE(SameBlock(ReceiveTransfer(device.Latest(), false, 1024), bytes));
    EXPECT_TRUE(StaysQuiet(device.Latest()));
    EXPECT_TRUE(StaysQuiet(old));
}

// --- A device that stops reading ---------------------------------------------------------------

// A device whose sync stops taking packets in the middle of a transfer, while a client writes the
// block four times a second and a second device mirrors it too: the server goes on answering block
// requests and publishing its heartbeat, the writer keeps getting its block, the second device
// gets every write in time, and the stuck device gets the block as it is once it reads again.
TEST_F(RemoteMirrorDevicesTest, ADeviceThatStopsReadingHoldsUpNothingElse) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const uint64_t kSize = 8u << 20;
    const uint64_t kChunk = 1u << 20;
    const int kWrites = 48;
    const milliseconds kPeriod(250);
    const milliseconds kInTime(2000);

    RemoteDevice& stuck = AddDevice("DEV1");
    stuck.receiveBuffer = 64 * 1024;
    RemoteDevice& healthy = AddDevice("DEV2");
    SetDevices({&stuck, &healthy});
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, false), kSize);
    const std::string name = writer->GetName();
    ASSERT_TRUE(Connect(stuck));
    ASSERT_TRUE(Connect(healthy));
    HeartbeatWatch heartbeats(*client);
    ASSERT_TRUE(heartbeats.WaitUntilLive());

    struct Stamp {
        uint64_t generation;
        Clock::time_point at;
    };
    std::mutex mutex;
    std::vector<Stamp> arrivals;  // whole transfers the healthy device received
    std::atomic<bool> reading{true};
    std::thread healthyDevice([&] {
        SyncDevicePeer& device = healthy.Latest();
        uint64_t generation = 0;
        Packet packet;
        while (reading) {
            if (!device.Receive(packet, milliseconds(100))) {
                continue;
            }
            if (packet.type == SharedMemorySync::kStart) {
                generation = packet.U64(1);
            } else if (packet.bytes == SyncDevicePeer::Stop(false)) {
                std::lock_guard<std::mutex> lock(mutex);
                arrivals.push_back({generation, Clock::now()});
            }
        }
    });

    std::vector<Stamp> writes;
    milliseconds longestLock(0);
    std::string lastBytes;
    std::atomic<bool> writing{true};
    std::thread localClient([&] {
        Clock::time_point next = Clock::now();
        const Clock::time_point end = next + kWrites * kPeriod;
        for (int i = 0; Clock::now() < end; ++i, next += kPeriod) {
            std::this_thread::sleep_until(next);
            std::string bytes = Pattern(i, kSize);
            const Clock::time_point start = Clock::now();
            auto* data = static_cast<char*>(writer->Lock(SharedMemory::Access::ReadWrite, 60000));
            longestLock = std::max(longestLock, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
            if (data == nullptr || !writer->IsLocked()) {
                continue;
            }
            std::memcpy(data, bytes.data(), kSize);
            const uint64_t generation = writer->NextGeneration();
            writer->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, kSize);
            writes.push_back({generation, Clock::now()});
            lastBytes = std::move(bytes);
        }
        writing = false;
    });

    // Meanwhile the requests on blocks, one after the other: the longest answer of each.
    const std::string other = testsupport::UniqueName("other");
    struct Request {
        const char* what;
        std::function<bool()> ask;
        milliseconds longest{0};
        int failed = 0;
    };
    qz::tsy::FindServerSharedMemory find;
    find.set_name(name);
    qz::tsy::CreateServerSharedMemory create;
    create.set_name(other);
    create.set_size(4096);
    create.set_resizable(true);
    qz::tsy::ResizeServerSharedMemory resize;
    resize.set_name(other);
    resize.set_size(8192);
    qz::tsy::GetPortableSharedMemoryConfiguration get;
    get.set_name(name);
    qz::tsy::DeleteServerSharedMemory remove;
    remove.set_name(other);
    Request requests[] = {
        {"find", [&] {
             qz::tsy::FindServerSharedMemory::Reply reply;
             return frontEnd->Request(find, reply, 60000) && reply.exists();
         }},
        {"create", [&] {
             qz::tsy::CreateServerSharedMemory::Reply reply;
             return frontEnd->Request(create, reply, 60000);
         }},
        {"resize", [&] {
             qz::tsy::ResizeServerSharedMemory::Reply reply;
             return frontEnd->Request(resize, reply, 60000);
         }},
        {"get configuration", [&] {
             qz::tsy::GetPortableSharedMemoryConfiguration::Reply reply;
             return frontEnd->Request(get, reply, 60000);
         }},
        {"delete", [&] {
             qz::tsy::DeleteServerSharedMemory::Reply reply;
             return frontEnd->Request(remove, reply, 60000);
         }},
    };
    while (writing) {
        for (Request& request : requests) {
            const Clock::time_point start = Clock::now();
            request.failed += request.ask() ? 0 : 1;
            request.longest =
                std::max(request.longest, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
        }
    }
    localClient.join();
    const milliseconds gap = heartbeats.LongestGap();
    ASSERT_FALSE(writes.empty());
    const uint64_t lastGeneration = writes.back().generation;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !arrivals.empty() && arrivals.back().generation >= lastGeneration;
        },
        std::chrono::seconds(30)));
    reading = false;
    healthyDevice.join();

    for (const Request& request : requests) {
        RecordProperty(std::string("longest ") + request.what + " ms", static_cast<int>(request.longest.count()));
        EXPECT_EQ(request.failed, 0) << request.what;
        EXPECT_LT(request.longest, milliseconds(2000)) << request.what;
    }
    RecordProperty("longest heartbeat gap ms", static_cast<int>(gap.count()));
    RecordProperty("longest lock of the writer ms", static_cast<int>(longestLock.count()));
    EXPECT_LT(gap, milliseconds(1000)) << "the longest time without a heartbeat";
    // The stuck transfer holds the block for a second before it gives it back, and a busy machine
    // adds to that; held until the transfer's time-out, it would be 23 s.
    EXPECT_LT(longestLock, milliseconds(5000)) << "the longest wait of the writer for its block";
    // Each write reached the healthy device (in its own transfer or a later one) in time.
    int late = 0;
    for (const Stamp& write : writes) {
        auto reached = std::find_if(arrivals.begin(), arrivals.end(),
                                    [&](const Stamp& arrival) { return arrival.generation >= write.generation; });
        late += reached == arrivals.end() || reached->at - write.at > kInTime ? 1 : 0;
    }
    RecordProperty("writes", static_cast<int>(writes.size()));
    RecordProperty("writes late at the healthy device", late);
    EXPECT_EQ(late, 0) << "of " << writes.size() << " writes reached the healthy device later than 2 s";

    // Reading again, the stuck device gets the block as it is now, whole (after what it had not
    // read yet).
    SyncDevicePeer& device = stuck.Latest();
    std::string block(kSize, '\0');
    bool whole = false;
    uint64_t generation = 0;
    Packet packet;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (!whole && Clock::now() < deadline && device.Receive(packet, std::chrono::seconds(20))) {
        if (packet.type == SharedMemorySync::kStart) {
            generation = packet.U64(1);
        } else if (packet.type == SharedMemorySync::kData && packet.Offset() + packet.Payload().size() <= kSize) {
            block.replace(packet.Offset(), packet.Payload().size(), packet.Payload());
        } else if (packet.bytes == SyncDevicePeer::Stop(false)) {
            whole = generation == lastGeneration && block == lastBytes;
        }
    }
    EXPECT_TRUE(whole);
}

// --- A device that reads slowly -----------------------------------------------------------------

// A device behind a slow link takes packets of 2 MiB steadily at about 9 MiB/s: it gets a 96 MiB
// block whole at its pace, no byte sent twice, without being taken for a device that stopped
// reading (no transfer is cut for it), and its readers waiting for the write's generation are let
// in only once the whole block arrived; meanwhile the client that writes the block still gets it
// within the 2 s it is promised.
TEST_F(RemoteMirrorDevicesTest, ASlowDeviceGetsALargeBlockWholeAtItsPace) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const uint64_t kSize = 96u << 20;
    const uint64_t kChunk = 2u << 20;
    const uint64_t kPace = 9u << 20;

    RemoteDevice& slow = AddDevice("DEV1");
    slow.receiveBuffer = 64 * 1024;
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, false), kSize);
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(slow, *writer));
    SyncDevicePeer& device = slow.Latest();

    const std::string bytes = Pattern(1, kSize);
    const uint64_t generation = WriteWhole(*writer, bytes);
    ASSERT_NE(generation, 0u);
    testclient::LockWatch localClient(*writer);

    device.SetPace(kPace);
    const Clock::time_point start = Clock::now();
    SyncDevicePeer::Copy copy(kSize, false, kChunk);
    Packet packet;
    bool whole = false;
    bool fits = true;
    int early = 0;
    // Times the device got nothing for about as long as the server waits before it takes a device
    // for one that stopped: a busy machine may hold up the device or its relays that long, and
    // only then may a transfer be cut for it.
    int stalls = 0;
    Clock::time_point last = start;
    while (!whole && fits && Clock::now() - start < std::chrono::seconds(60) &&
           device.Receive(packet, std::chrono::seconds(20))) {
        stalls += Clock::now() - last >= milliseconds(SharedMemorySync::kStallTimeoutMs * 4 / 5) ? 1 : 0;
        last = Clock::now();
        fits = copy.Take(packet);
        if (copy.letIn && copy.generation >= generation) {
            const bool holds = copy.bytes == bytes;
            early += holds ? 0 : 1;
            whole = holds && copy.committed;
        }
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    localClient.Stop();
    const milliseconds longestLock = localClient.Longest();
    const int failedLocks = localClient.Failed();

    const int cuts = testsupport::Occurrences(server.ReadStderr(), "paused until it reads again");
    RecordProperty("ms until whole or given up", static_cast<int>(took.count()));
    RecordProperty("MiB received", static_cast<int>(copy.received >> 20));
    RecordProperty("MiB received twice", static_cast<int>(copy.repeated >> 20));
    RecordProperty("transfers started", copy.starts);
    RecordProperty("cancelled transfers", copy.cancelled);
    RecordProperty("readers let in early", early);
    RecordProperty("transfers cut for a device taken as stopped", cuts);
    RecordProperty("times the device got nothing for a while", stalls);
    RecordProperty("longest lock of the writer ms", static_cast<int>(longestLock.count()));
    EXPECT_TRUE(fits) << "a packet did not fit the block";
    EXPECT_TRUE(whole) << "after " << took.count() << " ms: " << (copy.received >> 20) << " MiB received, "
                       << (copy.repeated >> 20) << " MiB of them twice, " << copy.starts << " transfers started, "
                       << copy.cancelled << " cancelled; " << HeldAgainst(copy, bytes, generation);
    EXPECT_EQ(copy.repeated, 0u);
    EXPECT_EQ(early, 0) << "times the device's readers found old bytes under the write's generation";
    EXPECT_LE(cuts, stalls) << "the device that reads slowly was taken for one that stopped";
    EXPECT_EQ(failedLocks, 0);
    EXPECT_LT(longestLock, milliseconds(2000)) << "the longest wait of the writer for its block";
}

// --- A new writer's first write ------------------------------------------------------------------

// A client program that opens a block and writes it at once announces its range on a connection to
// the server made just before: the range must reach the device all the same.
TEST_F(RemoteMirrorDevicesTest, EveryNewWritersFirstRangeIsMirrored) {
    RemoteDevice& device = AddDevice("DEV1");
    SetDevices({&device});
    // Made portable by the front end: no accessor of this test has announced anything before.
    const std::string name = testsupport::UniqueName("mirrored");
    qz::tsy::CreateServerSharedMemory create;
    create.set_name(name);
    create.set_size(kBlockSize);
    create.set_resizable(false);
    qz::tsy::CreateServerSharedMemory::Reply created;
    ASSERT_TRUE(frontEnd->Request(create, created));
    qz::tsy::SetPortableSharedMemoryConfiguration set;
    set.set_name(name);
    *set.mutable_configuration() = Configuration(kBlockSize, false);
    qz::tsy::SetPortableSharedMemoryConfiguration::Reply configured;
    ASSERT_TRUE(frontEnd->Request(set, configured));
    ASSERT_TRUE(Connect(device));

    const int kWriters = 30;
    const uint64_t kRange = 64;
    int reached = 0;
    for (int i = 0; i < kWriters; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * kRange;
        const std::string bytes = Pattern(i).substr(0, kRange);
        AMessagePipeEventSender* sender = nullptr;
        {
            SharedMemoryAccessor writer(client->GetPipe(), name, false);
            ASSERT_TRUE(writer.Reset());
            sender = writer.GetEventSender();
            ASSERT_NE(sender, nullptr);
            auto* data = static_cast<char*>(writer.Lock(SharedMemory::Access::ReadWrite, 5000));
            ASSERT_NE(data, nullptr);
            std::memcpy(data + offset, bytes.data(), kRange);
            writer.Unlock(nullptr, qz::bd::BufferDescriptor(), offset, kRange);
        }
        Packet packet;
        bool arrived = false;
        while (!arrived && device.Latest().Receive(packet, std::chrono::seconds(2))) {
            arrived = packet.type == SharedMemorySync::kData && packet.Offset() == offset && packet.Payload() == bytes;
        }
        reached += arrived ? 1 : 0;
        Drain(device.Latest());
        // The next writer comes with a connection of its own, as a new client program does.
        client->GetContext()->GetPipeProvider()->DisposePipe(sender);
    }
    RecordProperty("first ranges mirrored", reached);
    EXPECT_EQ(reached, kWriters);
}

// --- Mirrors that end while a block is under way ----------------------------------------------

// Bytes that compress poorly, as most of a real block's do: compressing them takes time.
std::string Noise(uint64_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&bytes[i], &x, std::min<uint64_t>(8, size - i));
    }
    return bytes;
}

// The device's side of one mirror, reading on a thread of its own into the block as the device
// holds it. Whenever the device lets its readers in while the generation word says `wanted` or
// later, they must find `expected`: each time they would not is counted as a reader let in early.
class DeviceSide {
public:
    DeviceSide(SyncDevicePeer& peer, uint64_t size, bool compressed, uint64_t maxChunk, std::string expected = "",
               uint64_t wanted = UINT64_MAX)
        : device(nullptr, nullptr) {
        device.Adopt(peer, MirroringDevice::Memory{"", size, compressed, maxChunk});
        device.Expect("", std::move(expected), wanted);
        device.Start();
    }

    void Stop() { device.Stop(); }
    // Holds the device's reading, or lets it go on.
    void Hold(bool hold) { device.Hold(hold); }
    // The device reads `peer` next, a newer mirror of the block that `mem` describes, once the one
    // it reads has been quiet for a while. False when the description cannot be read.
    bool Follow(SyncDevicePeer& peer, const qz::tsy::ServerSharedMemoryChangedEvent& mem) {
        MirroringDevice::Memory memory;
        if (!DescribeMemory(mem.SerializeAsString(), memory)) {
            return false;
        }
        memory.name = "";
        device.Adopt(peer, memory);
        return true;
    }
    // Whether the device's readers are let in to `bytes` (of the block's start, when the device
    // holds more) under `generation`.
    bool Holds(const std::string& bytes, uint64_t generation) {
        return device.Inspect("", [&](const MirroringDevice::Block* block) {
            const SyncDevicePeer::Copy& copy = block->copy;
            return copy.committed && copy.generation == generation && copy.bytes.compare(0, bytes.size(), bytes) == 0;
        });
    }
    std::string Difference(const std::string& bytes, uint64_t generation) {
        return device.Inspect("", [&](const MirroringDevice::Block* block) {
            return HeldAgainst(block->copy, bytes, generation);
        });
    }
    // Whether the device's readers were let in to the expected bytes at their generation, within
    // `timeout`.
    bool WaitUntilWhole(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return testsupport::WaitFor([&] { return Whole(); }, timeout);
    }
    bool Whole() {
        return device.Inspect("", [](const MirroringDevice::Block* block) { return block->copy.onTime > 0; });
    }
    uint64_t Received() {
        return device.Inspect("", [](const MirroringDevice::Block* block) { return block->copy.received; });
    }
    // What the device received of the mirror it was given `index`-th (0: the first).
    uint64_t ReceivedBy(size_t index) {
        return device.InspectMirrors([&](const std::vector<std::unique_ptr<MirroringDevice::Mirror>>& mirrors) {
            return index < mirrors.size() ? mirrors[index]->copy.received : uint64_t{0};
        });
    }
    // Read after Stop.
    const SyncDevicePeer::Copy& GetCopy() {
        return *device.Inspect("", [](const MirroringDevice::Block* block) { return &block->copy; });
    }
    int Early() { return GetCopy().early; }
    bool Fits() { return device.Fits(); }

private:
    MirroringDevice device;
};

// A block deleted while its old mirror ends: the mirror is sending it to the device (after its
// configuration changed), or the device's own transfer into it is under way (after a clear). The
// server goes on serving, every request is answered, and the device is told to let go.
void RemoteMirrorDevicesTest::DeleteWhileItsMirrorEnds(bool incoming) {
    const uint64_t kSize = 64u << 20;
    const uint64_t kChunk = 1u << 20;
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer =
        MakeBlock(Configuration(kChunk, !incoming), incoming ? kBlockSize : kSize);
    const std::string name = writer->GetName();
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
    DeviceSide side(device.Latest(), incoming ? kBlockSize : kSize, !incoming, kChunk);
    if (incoming) {
        // The server's read side takes the block for the device's transfer, which never ends.
        ASSERT_TRUE(device.Latest().SendFrame(SyncDevicePeer::Start(4444)));
        ASSERT_TRUE(device.Latest().SendFrame(SyncDevicePeer::Data(0, "half")));
        ASSERT_TRUE(testsupport::WaitFor([&] {
            bool timedOut = false;
            if (writer->Lock(SharedMemory::Access::Read, 10, &timedOut) != nullptr) {
                writer->Unlock();
                return false;
            }
            return timedOut;
        }));
    } else {
        ASSERT_NE(WriteWhole(*writer, Noise(kSize, 1)), 0u);
        ASSERT_TRUE(testsupport::WaitFor([&] { return side.Received() > 0; }));
    }

    qz::tsy::SetPortableSharedMemoryConfiguration set;
    set.set_name(name);
    *set.mutable_configuration() = Configuration(2 * kChunk, true);
    qz::tsy::ClearPortableSharedMemoryConfiguration clear;
    clear.set_name(name);
    const MessageLite& change = incoming ? static_cast<const MessageLite&>(clear) : set;
    auto changed = std::async(std::launch::async, [&] { return ExchangeAttaching(change, {&device}); });
    ASSERT_TRUE(server.WaitForStdout("Ending the mirror of '" + name + "' on " + device.serial));
    EXPECT_TRUE(DeleteBlock(name));
    EXPECT_TRUE(server.WaitForStdout(CutAsTheBlockGoes(name))) << "the delete did not meet the ending mirror";
    const std::unique_ptr<AMessage> answer = changed.get();
    EXPECT_NE(answer, nullptr) << "the configuration change was not answered";
    EXPECT_TRUE(testsupport::WaitFor([&] { return LastCommandFor(device.socketServer, name) == "MUM"; },
                                     std::chrono::seconds(30)))
        << "the device was not told to let go";
    qz::tsy::Ping::Reply pong;
    EXPECT_TRUE(client->Request(qz::tsy::Ping(), pong));
    EXPECT_TRUE(server.IsRunning()) << server.ReadStderr();
}

TEST_F(RemoteMirrorDevicesTest, ABlockDeletedWhileItsOldMirrorSendsItLeavesTheServerServing) {
    DeleteWhileItsMirrorEnds(false);
}

TEST_F(RemoteMirrorDevicesTest, ABlockDeletedWhileADevicesTransferIntoItEndsLeavesTheServerServing) {
    DeleteWhileItsMirrorEnds(true);
}

// --- Blocks made again while their device is busy ---------------------------------------------

// A block deleted and made again under its name, or cleared and set again, while its device's work
// is busy: another block's mirror, made anew after a configuration change, waits on the bridge
// tool, and a second change of that block waits behind it. Every request is answered success;
// once all is quiet the device's last word for each block is a mirror (never a let-go after it),
// no pairing is left behind, and a write into the block made again reaches the device's newest
// mirror of it.
TEST_F(RemoteMirrorDevicesTest, ABlockMadeAgainWhileItsDeviceIsBusyStaysMirroredThere) {
    struct Case {
        const char* what;
        bool deleted;
    };
    int serial = 0;
    for (const Case& c : {Case{"deleted and made again", true}, Case{"cleared and set again", false}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        const qz::tsy::PortableSharedMemoryConfiguration configuration = Configuration(1024, false);
        std::unique_ptr<SharedMemoryAccessor> busy = MakeBlock(configuration);
        auto again = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("again"), false);
        ASSERT_TRUE(again->Create(kBlockSize, &configuration));
        SetDevices({&device});
        ASSERT_TRUE(Connect(device));
        for (SharedMemoryAccessor* writer : {busy.get(), again.get()}) {
            SyncDevicePeer* mirror = NewestMirrorOf(device, writer->GetName());
            ASSERT_NE(mirror, nullptr) << writer->GetName();
            ASSERT_NO_FATAL_FAILURE(WriteUntilMirrored(*writer, *mirror));
        }

        standIn.AddHang({"reverse", "--no-rebind"});
        standIn.ClearCalls();
        testclient::PipelinedClient requests(server.GetAddressText());
        std::vector<std::pair<std::string, std::string>> expected;
        auto send = [&](const MessageLite& request, const std::string& relay) {
            expected.emplace_back(relay, request.GetTypeName() + ".Reply");
            return SendTaken(server, requests, request, relay);
        };
        ASSERT_TRUE(send(Portable(busy->GetName(), Configuration(512, false)), "change"));
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return !standIn.CallsStartingWith({"-s", device.serial, "reverse", "--no-rebind"}).empty(); }));
        ASSERT_TRUE(send(Portable(busy->GetName(), Configuration(700, false)), "second change"));
        if (c.deleted) {
            ASSERT_TRUE(DeleteBlock(again->GetName()));
            SharedMemoryAccessor made(client->GetPipe(), again->GetName(), false);
            ASSERT_TRUE(made.Create(kBlockSize));
        } else {
            qz::tsy::ClearPortableSharedMemoryConfiguration clear;
            clear.set_name(again->GetName());
            ASSERT_TRUE(send(clear, "clear"));
        }
        ASSERT_TRUE(send(Portable(again->GetName(), configuration), "set again"));
        standIn.ClearRules();
        std::map<std::string, std::string> answers = AnswersAttaching(requests, expected.size(), device);
        for (const auto& request : expected) {
            EXPECT_EQ(answers[request.first], request.second) << request.first;
        }

        // Quiet once the device's pairings are those of its two mirrors: every let-go is told first.
        EXPECT_TRUE(testsupport::WaitFor([&] { return SyncMappingsOf(device) == 4; })) << SyncMappingsOf(device);
        for (SharedMemoryAccessor* writer : {busy.get(), again.get()}) {
            EXPECT_EQ(LastCommandFor(device.socketServer, writer->GetName()), "MEM") << writer->GetName();
        }
        SyncDevicePeer* newest = NewestMirrorOf(device, again->GetName());
        ASSERT_NE(newest, nullptr);
        ASSERT_TRUE(again->Reset());
        ASSERT_NO_FATAL_FAILURE(Settle(*again, *newest));
        const std::string bytes = Pattern(50 + serial);
        ASSERT_TRUE(Write(*again, bytes));
        EXPECT_TRUE(SameBlock(ReceiveTransfer(*newest, false, 1024), bytes))
            << "the device's newest mirror of the block";
        EXPECT_TRUE(DeleteBlock(busy->GetName()));
        EXPECT_TRUE(DeleteBlock(again->GetName()));
        // The next case's device is the only one the tool lists.
        EXPECT_TRUE(Disconnect(device.serial));
    }
}

// A block deleted and made again under its name, at twice its size, while the device is being
// given the block after a configuration change (the pairing waits on the bridge tool): the device
// ends up with a mirror of the block as it is now, never one of the block that was deleted.
TEST_F(RemoteMirrorDevicesTest, ABlockMadeAgainWhileItIsGivenToADeviceIsGivenAsItIsNow) {
    const uint64_t kChunk = 512;
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    const std::string name = writer->GetName();
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));

    standIn.AddHang({"reverse", "--no-rebind"});
    standIn.ClearCalls();
    testclient::PipelinedClient requests(server.GetAddressText());
    const qz::tsy::PortableSharedMemoryConfiguration configuration = Configuration(kChunk, false);
    ASSERT_TRUE(SendTaken(server, requests, Portable(name, configuration), "change"));
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return !standIn.CallsStartingWith({"-s", device.serial, "reverse", "--no-rebind"}).empty(); }));
    ASSERT_TRUE(DeleteBlock(name));
    SharedMemoryAccessor made(client->GetPipe(), name, false);
    ASSERT_TRUE(made.Create(2 * kBlockSize));
    ASSERT_TRUE(SendTaken(server, requests, Portable(name, configuration), "made again"));
    standIn.ClearRules();
    std::map<std::string, std::string> answers = AnswersAttaching(requests, 2, device);
    for (const char* relay : {"change", "made again"}) {
        EXPECT_EQ(answers[relay], qz::tsy::SetPortableSharedMemoryConfiguration::Reply().GetTypeName()) << relay;
    }

    EXPECT_TRUE(testsupport::WaitFor([&] { return SyncMappingsOf(device) == 2; })) << SyncMappingsOf(device);
    EXPECT_EQ(LastCommandFor(device.socketServer, name), "MEM");
    const uint64_t size = device.LatestMemory().size();
    EXPECT_EQ(size, 2 * kBlockSize) << "the device was given the block that was deleted";
    // The whole block, written, reaches the device's newest mirror and fits the block it was told of.
    SyncDevicePeer& newest = device.Latest();
    ASSERT_TRUE(writer->Reset());
    ASSERT_NO_FATAL_FAILURE(Settle(*writer, newest));
    const std::string bytes = Pattern(60, 2 * kBlockSize);
    ASSERT_TRUE(Write(*writer, bytes));
    SyncDevicePeer::Copy copy(size, false, kChunk);
    bool fits = true;
    Packet packet;
    while (!copy.committed && newest.Receive(packet)) {
        fits = copy.Take(packet) && fits;
    }
    EXPECT_TRUE(fits) << "a packet did not fit the block the device was told of";
    EXPECT_TRUE(copy.committed) << "the write's transfer did not end";
    EXPECT_TRUE(SameBlock(copy.bytes, bytes)) << "the write did not reach the device whole";
}

// --- A block shrunk while its mirror is made anew ---------------------------------------------

// A resizable block shrunk while its mirror on a device is made anew: the old mirror of a 32 MiB
// block still sends it to a slow device when the configuration changes, a write across 4 MiB
// follows, then a resize to 4 MiB (the block reads as zeros under generation 0, and the device is
// not told), then a write of all but the last 64 KiB. What the block's changes still owed the
// device inside the new size reaches it (by the old mirror, or the new one), nothing past the new
// end is sent, and the device ends holding the block's bytes under its generation.
//
// The device stops reading from the moment it holds the old bytes past the new end's last 64 KiB
// until the block was written again: otherwise, on a busy machine, the old mirror may send the whole
// block and then the write across 4 MiB before the resize, and a device is rightly never told of
// the zeros a resize leaves. For the same reason the resize comes only once the server took the
// write's range.
TEST_F(RemoteMirrorDevicesTest, ABlockShrunkWhileItsMirrorIsMadeAnewReachesTheDeviceAsItIsNow) {
    const uint64_t kSize = 32u << 20;
    const uint64_t kNewSize = 4u << 20;
    const uint64_t kChunk = 256u << 10;
    const uint64_t kTail = 64u << 10;
    RemoteDevice& device = AddDevice("DEV1");
    device.receiveBuffer = 64 * 1024;
    auto writer = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("shrunk"), true);
    const qz::tsy::PortableSharedMemoryConfiguration configuration = Configuration(kChunk, false);
    ASSERT_TRUE(writer->Create(kSize, &configuration));
    const std::string name = writer->GetName();
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
    SyncDevicePeer& old = device.Latest();
    old.SetPace(4u << 20);
    ASSERT_NE(WriteWhole(*writer, Noise(kSize, 7)), 0u);
    auto side = std::make_unique<DeviceSide>(old, kSize, false, kChunk);
    ASSERT_TRUE(testsupport::WaitFor([&] { return side->Received() >= kNewSize + kChunk; }, std::chrono::seconds(30)));
    side->Hold(true);

    const qz::tsy::SetPortableSharedMemoryConfiguration set = Portable(name, Configuration(2 * kChunk, false));
    auto changed = std::async(std::launch::async, [&] { return ExchangeAttaching(set, {&device}); });
    ASSERT_TRUE(server.WaitForStdout("Ending the mirror of '" + name + "' on " + device.serial));
    // The write's range comes as an event, the resize as a request, each on a connection of its own:
    // the resize waits until the server took the range, which it refuses whole once the block is
    // smaller than the range.
    const std::string taken = "Saw SharedMemoryModifiedEvent to portable memory '" + name + "'";
    const int rangesTaken = testsupport::Occurrences(server.ReadStdout(), taken);
    ASSERT_TRUE(WriteAt(*writer, kNewSize - kTail, Noise(2 * kTail, 8)));
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return testsupport::Occurrences(server.ReadStdout(), taken) > rangesTaken; }, std::chrono::seconds(30)));
    ASSERT_TRUE(writer->Resize(kNewSize));
    ASSERT_EQ(server.ReadStdout().find("The new mirror of '" + name + "'"), std::string::npos)
        << "the new mirror was attached before the resize";
    ASSERT_TRUE(WriteAt(*writer, 0, Noise(kNewSize - kTail, 9)));
    RecordProperty("KiB the old mirror had delivered when the block was written again",
                   static_cast<int>(side->ReceivedBy(0) >> 10));
    side->Hold(false);
    const std::unique_ptr<AMessage> answer = changed.get();
    qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
    ASSERT_TRUE(answer != nullptr && frontEnd->Decode(answer.get(), reply))
        << "the change was answered: " << (answer != nullptr ? frontEnd->ErrorText(answer.get()) : "<nothing>");
    const uint64_t receivedAtTheAnswer = side->ReceivedBy(0);
    // The device reads the new mirror once the old one has been quiet for a while, as a device
    // does: the server knows only what the bridge tool took, so the old mirror's last bytes may
    // still be on their way to a device that reads slowly when the change is answered.
    SyncDevicePeer& fresh = device.Latest();
    ASSERT_NE(&fresh, &old);
    ASSERT_TRUE(ExpectSyncRequests(device, device.syncs.size() - 1));
    ASSERT_TRUE(side->Follow(fresh, device.LatestMemory()));

    std::string bytes;
    uint64_t generation = 0;
    ASSERT_TRUE(ReadBlock(*writer, bytes, generation));
    ASSERT_EQ(bytes.size(), kNewSize);
    const bool holds = testsupport::WaitFor([&] { return side->Holds(bytes, generation); }, std::chrono::seconds(60));
    side->Stop();
    RecordProperty("KiB the old mirror delivered after the change was answered",
                   static_cast<int>((side->ReceivedBy(0) - receivedAtTheAnswer) >> 10));
    EXPECT_TRUE(side->Fits()) << "a packet broke the protocol, or did not fit the block the device holds (from the "
                                 "new mirror on, of the block's new size)";
    EXPECT_TRUE(holds) << side->Difference(bytes, generation);
    EXPECT_TRUE(DeleteBlock(name));
}

// A range under way when its mirror ends reaches the device whole, and the device's readers
// waiting for its generation are let in only once all of it arrived: the mirror of a 96 MiB block
// ends after the first piece, at a device that takes 2 MiB packets at about 20 MiB/s.
TEST_F(RemoteMirrorDevicesTest, ARangeUnderWayWhenItsMirrorEndsReachesTheDeviceWhole) {
    const uint64_t kSize = 96u << 20;
    const uint64_t kChunk = 2u << 20;
    const uint64_t kPace = 20u << 20;
    struct Case {
        const char* what;
        bool clear;
    };
    int serial = 0;
    for (const Case& c : {Case{"configured anew", false}, Case{"cleared", true}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        device.receiveBuffer = 64 * 1024;
        std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, false), kSize);
        const std::string name = writer->GetName();
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        SyncDevicePeer& peer = device.Latest();
        const std::string bytes = Pattern(serial, kSize);
        peer.SetPace(kPace);
        const uint64_t generation = WriteWhole(*writer, bytes);
        ASSERT_NE(generation, 0u);
        DeviceSide side(peer, kSize, false, kChunk, bytes, generation);
        ASSERT_TRUE(testsupport::WaitFor([&] { return side.Received() >= kChunk; }));

        qz::tsy::SetPortableSharedMemoryConfiguration set;
        set.set_name(name);
        *set.mutable_configuration() = Configuration(2 * kChunk, false);
        qz::tsy::ClearPortableSharedMemoryConfiguration clear;
        clear.set_name(name);
        const std::unique_ptr<AMessage> answer =
            ExchangeAttaching(c.clear ? static_cast<const MessageLite&>(clear) : set, {&device});
        ASSERT_NE(answer, nullptr);
        EXPECT_TRUE(side.WaitUntilWhole(std::chrono::seconds(40)));
        side.Stop();
        const SyncDevicePeer::Copy& copy = side.GetCopy();
        RecordProperty(std::string("MiB received, ") + c.what, static_cast<int>(copy.received >> 20));
        RecordProperty(std::string("readers let in early, ") + c.what, side.Early());
        EXPECT_TRUE(side.Fits());
        EXPECT_EQ(copy.received, kSize) << (copy.received >> 20) << " MiB of " << (kSize >> 20);
        EXPECT_EQ(side.Early(), 0) << "times the device's readers found old bytes under the new generation";
        EXPECT_EQ(copy.cancelled, 0);
        EXPECT_EQ(copy.generation, generation);
        EXPECT_TRUE(DeleteBlock(name));
    }
}

// While an ending mirror still sends a large block to a slow device, the block is resized or
// deleted, its device disconnected, or the server stopped: every request is answered and the
// server serves on, or stops promptly and cleanly.
TEST_F(RemoteMirrorDevicesTest, ChangesWhileAnEndingMirrorSendsLeaveTheServerServing) {
    const uint64_t kSize = 64u << 20;
    const uint64_t kChunk = 2u << 20;
    enum class Action { kResize, kDelete, kDisconnect, kStop };
    struct Case {
        const char* what;
        Action action;
    };
    int serial = 0;
    for (const Case& c : {Case{"resize", Action::kResize}, Case{"delete", Action::kDelete},
                          Case{"disconnect", Action::kDisconnect}, Case{"stop", Action::kStop}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        device.receiveBuffer = 64 * 1024;
        auto writer = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("ending"), true);
        const qz::tsy::PortableSharedMemoryConfiguration configuration = Configuration(kChunk, false);
        ASSERT_TRUE(writer->Create(kSize, &configuration));
        const std::string name = writer->GetName();
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        SyncDevicePeer& peer = device.Latest();
        peer.SetPace(20u << 20);
        ASSERT_NE(WriteWhole(*writer, Pattern(serial, kSize)), 0u);
        DeviceSide side(peer, kSize, false, kChunk);
        ASSERT_TRUE(testsupport::WaitFor([&] { return side.Received() >= kChunk; }));

        qz::tsy::SetPortableSharedMemoryConfiguration set;
        set.set_name(name);
        *set.mutable_configuration() = Configuration(2 * kChunk, false);
        auto changed = std::async(std::launch::async, [&] { return ExchangeAttaching(set, {&device}); });
        ASSERT_TRUE(server.WaitForStdout("Ending the mirror of '" + name + "' on " + device.serial));
        if (c.action == Action::kStop) {
            EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
            EXPECT_NE(server.ReadStderr().find("SharedMemorySync for " + name + ": no longer waiting for it to end"),
                      std::string::npos)
                << "the stop did not meet the ending mirror";
            // The change the stop cut short says so, as the rest of the stop does.
            const std::unique_ptr<AMessage> answer = changed.get();
            ASSERT_NE(answer, nullptr) << "the configuration change was not answered";
            EXPECT_EQ(frontEnd->ErrorText(answer.get()), std::string(RemoteDeviceWork::kStoppingText));
            return;
        }
        if (c.action == Action::kResize) {
            qz::tsy::ResizeServerSharedMemory resize;
            resize.set_name(name);
            resize.set_size(kSize / 2);
            qz::tsy::ResizeServerSharedMemory::Reply resized;
            EXPECT_TRUE(client->Request(resize, resized, 30000));
        } else if (c.action == Action::kDelete) {
            EXPECT_TRUE(DeleteBlock(name));
            EXPECT_TRUE(server.WaitForStdout(CutAsTheBlockGoes(name))) << "the delete did not meet the ending mirror";
        } else {
            // From a client of its own: the front end waits for the change's answer, which comes
            // only once the ending mirror is done.
            TestClient leaver(server.GetAddressText());
            qz::tsy::DisconnectRemoteDevice disconnect;
            disconnect.set_device_id(device.serial);
            qz::tsy::DisconnectRemoteDevice::Reply disconnected;
            EXPECT_TRUE(leaver.Request(disconnect, disconnected, 60000));
            EXPECT_TRUE(server.WaitForStdout("Cutting short the ending mirror of '" + name + "' on " + device.serial +
                                             ": the device leaves"))
                << "the disconnect did not meet the ending mirror";
        }
        const std::unique_ptr<AMessage> answer = changed.get();
        EXPECT_NE(answer, nullptr) << "the configuration change was not answered";
        qz::tsy::Ping::Reply pong;
        EXPECT_TRUE(client->Request(qz::tsy::Ping(), pong));
        ASSERT_TRUE(server.IsRunning()) << server.ReadStderr();
        side.Stop();
        if (c.action != Action::kDelete) {
            EXPECT_TRUE(DeleteBlock(name));
        }
    }
}

// While a fast device gets a large block, a local client waits for the block at most about a
// piece's half second, whether the chunks are compressed (compressing is then the slow step) or
// not. A busy machine stretches a piece as it stretches the whole transfer: the wait is judged
// against the transfer's own time (a client kept out for all of it waited as long), and never
// needs to be shorter than a second.
TEST_F(RemoteMirrorDevicesTest, ALocalClientGetsTheBlockWithinAPieceWhileADeviceReceivesIt) {
    using std::chrono::milliseconds;
    const uint64_t kSize = 64u << 20;
    const uint64_t kChunk = 1u << 20;
    struct Case {
        const char* what;
        bool compressed;
    };
    int serial = 0;
    for (const Case& c : {Case{"compressed", true}, Case{"flat", false}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, c.compressed), kSize);
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        const std::string bytes = Noise(kSize, serial);
        SharedMemoryAccessor local(client->GetPipe(), writer->GetName(), false);
        ASSERT_TRUE(local.Reset());
        const uint64_t generation = WriteWhole(*writer, bytes);
        ASSERT_NE(generation, 0u);
        DeviceSide side(device.Latest(), kSize, c.compressed, kChunk, bytes, generation);
        testclient::LockWatch localClient(local);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(side.WaitUntilWhole());
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        localClient.Stop();
        side.Stop();
        RecordProperty(std::string("longest lock of a local client ms, ") + c.what,
                       static_cast<int>(localClient.Longest().count()));
        RecordProperty(std::string("readers let in early, ") + c.what, side.Early());
        EXPECT_EQ(side.Early(), 0) << "times the device's readers found old bytes under the write's generation";
        EXPECT_EQ(localClient.Failed(), 0);
        RecordProperty(std::string("ms until the device held the block, ") + c.what, static_cast<int>(took.count()));
        EXPECT_LT(localClient.Longest().count(), std::max(milliseconds(1000), took / 3).count())
            << "the longest wait of a local client for the block, of a transfer that took " << took.count() << " ms";
        EXPECT_TRUE(DeleteBlock(writer->GetName()));
    }
}

// --- A block held for long, and a device's transfer that does not fit --------------------------

// A local client that holds a block for `length` on a thread of its own, as one that works on a
// large block for a while does: it takes the block, writes `bytes` into it when given (announcing
// nothing) and lets it go after `length`.
class BlockHold {
public:
    BlockHold(SharedMemoryAccessor& holder, std::chrono::milliseconds length, std::string bytes = "")
        : thread([this, &holder, length, bytes] {
              auto* data = static_cast<char*>(holder.Lock(SharedMemory::Access::ReadWrite, 10000));
              if (data != nullptr) {
                  std::memcpy(data, bytes.data(), bytes.size());
                  generation = holder.Generation();
                  held = true;
                  // The hold itself.
                  std::this_thread::sleep_for(length);
                  holder.Unlock();
              }
              done = true;
          }) {}
    ~BlockHold() { Join(); }

    // Whether the client got the block.
    bool WaitUntilHeld() {
        return testsupport::WaitFor([&] { return held || done; }) && held;
    }
    void Join() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // The block's generation as the client found it.
    uint64_t Generation() const { return generation; }

private:
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> generation{0};
    std::thread thread;
};

// A local client holds a mirrored 64 MiB block for longer than a mirror waits for the block at a
// time: while a write of all of it is announced, in the middle of a range the device takes at its
// pace, and while the block's old mirror still sends a range after its configuration changed (then
// for longer than an ending waits without getting anywhere: the new mirror must send what the old
// one did not). The range waits for the block rather than being dropped: once all is quiet the
// device holds the block's bytes under the block's generation, its readers were never let in over
// older bytes, no transfer was cancelled on the way, and other clients were served meanwhile.
TEST_F(RemoteMirrorDevicesTest, ARangeWaitsForABlockHeldLongerThanAMirrorWaitsForIt) {
    using std::chrono::milliseconds;
    // Compressed bytes that compress poorly: the relays on the way take what the mirror sends as
    // fast as it comes, and compressing keeps the mirror at a range for seconds, so that a range is
    // still being sent when the hold begins.
    const uint64_t kSize = 64u << 20;
    const uint64_t kChunk = 256u << 10;
    const uint64_t kPace = 16u << 20;
    enum class When { kAnnounced, kMidRange, kEnding };
    struct Case {
        const char* what;
        When when;
        milliseconds hold;
    };
    const milliseconds longerThanALockWait(SharedMemorySync::kWaitTimeoutMs + 1000);
    // Also once the device took what was queued for it before the hold.
    const milliseconds longerThanAnEndingWaits(SharedMemorySync::kCompleteQuietMs + 4000);
    int serial = 0;
    for (const Case& c : {Case{"a write announced while held", When::kAnnounced, longerThanALockWait},
                          Case{"in the middle of a range", When::kMidRange, longerThanALockWait},
                          Case{"while the old mirror ends", When::kEnding, longerThanAnEndingWaits}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        device.receiveBuffer = 64 * 1024;
        std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, true), kSize);
        const std::string name = writer->GetName();
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        SyncDevicePeer& peer = device.Latest();
        peer.SetPace(kPace);
        SharedMemoryAccessor holder(client->GetPipe(), name, false);
        ASSERT_TRUE(holder.Reset());
        testclient::PingWatch pings(server.GetAddressText());
        ASSERT_TRUE(pings.WaitUntilLive());
        const std::string bytes = Noise(kSize, serial);

        std::unique_ptr<BlockHold> hold;
        std::unique_ptr<DeviceSide> side;
        uint64_t generation = 0;
        if (c.when == When::kAnnounced) {
            hold = std::make_unique<BlockHold>(holder, c.hold, bytes);
            ASSERT_TRUE(hold->WaitUntilHeld());
            generation = hold->Generation();
            side = std::make_unique<DeviceSide>(peer, kSize, true, kChunk, bytes, generation);
            ASSERT_TRUE(Announce(*writer, 0, kSize, generation));
        } else {
            generation = WriteWhole(*writer, bytes);
            ASSERT_NE(generation, 0u);
            side = std::make_unique<DeviceSide>(peer, kSize, true, kChunk, bytes, generation);
            ASSERT_TRUE(testsupport::WaitFor([&] { return side->Received() >= kChunk; }));
        }
        const size_t mirrors = device.syncs.size();
        const int givenUp = EndingsGivenUp(server);
        qz::tsy::SetPortableSharedMemoryConfiguration set;
        set.set_name(name);
        *set.mutable_configuration() = Configuration(2 * kChunk, true);
        std::future<std::unique_ptr<AMessage>> changed;
        if (c.when == When::kEnding) {
            changed = std::async(std::launch::async, [&] { return ExchangeAttaching(set, {&device}); });
            ASSERT_TRUE(server.WaitForStdout("Ending the mirror of '" + name + "' on " + device.serial));
        }
        if (c.when != When::kAnnounced) {
            hold = std::make_unique<BlockHold>(holder, c.hold);
            ASSERT_TRUE(hold->WaitUntilHeld());
        }
        // Each piece of a transfer names its range as it takes the block, which no piece can while
        // it is held.
        const int piecesBefore = testsupport::Occurrences(server.ReadStdout(), "range=[");
        hold->Join();
        std::unique_ptr<DeviceSide> newSide;
        if (c.when == When::kEnding) {
            const std::unique_ptr<AMessage> answer = changed.get();
            qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
            EXPECT_TRUE(answer != nullptr && frontEnd->Decode(answer.get(), reply))
                << "the change was answered: " << (answer != nullptr ? frontEnd->ErrorText(answer.get()) : "<nothing>");
            EXPECT_GT(EndingsGivenUp(server), givenUp) << "the old mirror's ending did not give up";
            ASSERT_EQ(device.syncs.size(), mirrors + 1);
            ASSERT_TRUE(ExpectSyncRequests(device, mirrors));
            newSide =
                std::make_unique<DeviceSide>(*device.syncs[mirrors], kSize, true, 2 * kChunk, bytes, generation);
        }
        // What the old mirror of an ending did not send, the new one sends whole. Compressing 64 MiB
        // is slow on a busy machine, but steady: the wait ends once the device took nothing for long
        // (longer than an ending waits before its next mirror sends the rest).
        const bool holds = testsupport::WaitWhileProgressing(
            [&] { return side->Whole() || (newSide && newSide->Whole()); },
            [&] { return side->Received() + (newSide ? newSide->Received() : 0); }, std::chrono::seconds(30));
        side->Stop();
        const int early = side->Early() + (newSide ? newSide->Early() : 0);
        const int cancelled = side->GetCopy().cancelled + (newSide ? newSide->GetCopy().cancelled : 0);
        const uint64_t received = side->GetCopy().received;
        if (newSide) {
            newSide->Stop();
        }
        const milliseconds slowestPing = pings.Stop();
        const int piecesAfter = testsupport::Occurrences(server.ReadStdout(), "range=[") - piecesBefore;
        RecordProperty(std::string("MiB the first mirror delivered, ") + c.what, static_cast<int>(received >> 20));
        RecordProperty(std::string("slowest Ping answer ms, ") + c.what, static_cast<int>(slowestPing.count()));
        EXPECT_TRUE(holds) << "the device does not hold the block under its generation " << generation << "; "
                           << (received >> 20) << " MiB came by the first mirror";
        EXPECT_EQ(early, 0) << "times the device's readers found old bytes under the write's generation";
        EXPECT_EQ(cancelled, 0) << "transfers cancelled";
        EXPECT_LT(slowestPing, testclient::kServedWithin);
        EXPECT_GT(piecesAfter, 0) << "nothing of the range went once the block was free: it had gone before the "
                                     "hold, or was dropped";
        EXPECT_TRUE(DeleteBlock(name));
        // The next case's device is the only one the tool lists.
        EXPECT_TRUE(Disconnect(device.serial));
    }
}

// A device not told that its mirrored 8 MiB block shrank to 4 MiB sends a transfer written for the
// old size: the server abandons it where its DATA goes past the block (keeping what it wrote before
// that) and takes the device's next transfer, within the block, with its generation.
TEST_F(RemoteMirrorDevicesTest, ADevicesTransferPastAShrunkBlockLeavesItsNextOneTaken) {
    const uint64_t kSize = 8u << 20;
    const uint64_t kChunk = 1u << 20;
    struct Case {
        const char* what;
        bool compressed;
    };
    int serial = 0;
    for (const Case& c : {Case{"flat", false}, Case{"compressed", true}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        auto writer =
            std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("shrunk"), true);
        const qz::tsy::PortableSharedMemoryConfiguration configuration = Configuration(kChunk, c.compressed);
        ASSERT_TRUE(writer->Create(kSize, &configuration));
        const std::string name = writer->GetName();
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        SyncDevicePeer& peer = device.Latest();
        qz::tsy::ResizeServerSharedMemory resize;
        resize.set_name(name);
        resize.set_size(kSize / 2);
        qz::tsy::ResizeServerSharedMemory::Reply resized;
        ASSERT_TRUE(client->Request(resize, resized, 30000));

        const std::string old = Noise(kSize, serial);
        ASSERT_TRUE(peer.SendFrame(SyncDevicePeer::Start(500)));
        for (uint64_t offset = 0; offset < kSize; offset += kChunk) {
            const std::string chunk = old.substr(offset, kChunk);
            ASSERT_TRUE(peer.SendFrame(SyncDevicePeer::Data(offset, c.compressed ? Compress(chunk) : chunk)));
        }
        ASSERT_TRUE(peer.SendFrame(SyncDevicePeer::Stop(false)));
        const std::string text = "written on the device within the block's new size";
        ASSERT_TRUE(SendTransfer(peer, 501, kChunk, text, c.compressed));
        EXPECT_TRUE(BlockHolds(name, kChunk, text, 501)) << "the device's next transfer was not taken";
        EXPECT_TRUE(BlockHolds(name, 0, old.substr(0, kChunk), 501)) << "what the abandoned transfer wrote went";
        EXPECT_TRUE(server.IsRunning()) << server.ReadStderr();
        EXPECT_TRUE(DeleteBlock(name));
        EXPECT_TRUE(Disconnect(device.serial));
    }
}

// --- Devices whose old mirror still ends ------------------------------------------------------

class EndingMirrorDeviceTest : public RemoteMirrorDevicesTest {
protected:
    static constexpr uint64_t kSize = 64u << 20;
    static constexpr uint64_t kChunk = 2u << 20;

    // Mirrors a 64 MiB block to a device that reads about 10 MiB/s, writes it whole and, once the
    // first chunk arrived, configures it anew: returns when the server ends the old mirror, which
    // still has most of the block to send. `changed` answers the change.
    void StartEnding() {
        device = &AddDevice("DEV1");
        device->receiveBuffer = 64 * 1024;
        writer = MakeBlock(Configuration(kChunk, false), kSize);
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(*device, *writer));
        peer = &device->Latest();
        peer->SetPace(10u << 20);
        ASSERT_NE(WriteWhole(*writer, Noise(kSize, 5)), 0u);
        side = std::make_unique<DeviceSide>(*peer, kSize, false, kChunk);
        ASSERT_TRUE(testsupport::WaitFor([&] { return side->Received() >= kChunk; }));
        set.set_name(writer->GetName());
        *set.mutable_configuration() = Configuration(2 * kChunk, false);
        changed = std::async(std::launch::async, [this] { return ExchangeAttaching(set, {device}); });
        ASSERT_TRUE(server.WaitForStdout("Ending the mirror of '" + writer->GetName() + "' on " + device->serial));
    }

    RemoteDevice* device = nullptr;
    // The old mirror's peer: the device's list grows while the change is answered.
    SyncDevicePeer* peer = nullptr;
    std::unique_ptr<SharedMemoryAccessor> writer;
    std::unique_ptr<DeviceSide> side;
    qz::tsy::SetPortableSharedMemoryConfiguration set;
    std::future<std::unique_ptr<AMessage>> changed;
};

// A transfer the device sends while its old mirror still sends the block lands in the block under
// the device's generation.
TEST_F(EndingMirrorDeviceTest, ADevicesTransferIsTakenWhileItsOldMirrorEnds) {
    ASSERT_NO_FATAL_FAILURE(StartEnding());
    const uint64_t atEnding = side->Received();
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return side->Received() >= atEnding + 4 * kChunk; }, std::chrono::seconds(30)));
    const uint64_t sentAt = side->Received();
    const std::string text = "written on the device while its old mirror ends";
    ASSERT_TRUE(SendTransfer(*peer, 42, 0, text));
    RecordProperty("MiB the old mirror had sent when the device sent", static_cast<int>(sentAt >> 20));
    EXPECT_LT(sentAt, kSize) << "the old mirror had ended";
    EXPECT_TRUE(BlockHolds(writer->GetName(), 0, text, 42)) << "the device's transfer was dropped";
    EXPECT_NE(changed.get(), nullptr) << "the configuration change was not answered";
    EXPECT_TRUE(server.IsRunning()) << server.ReadStderr();
}

// A device that leaves while its old mirror still sends the block is let go at once: the ending
// mirror is cut short before the disconnect is answered (it was not, and the disconnect waited for
// the mirror to send the whole block), other clients are served meanwhile, and the device is left
// with no mirror, given nothing more. How long the disconnect takes is recorded, not judged: it
// runs the bridge tool once for each of the device's mappings, which a busy machine makes slow.
TEST_F(EndingMirrorDeviceTest, ADeviceThatLeavesCutsItsEndingMirrorAtOnce) {
    using Clock = std::chrono::steady_clock;
    auto msSince = [](Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    };
    ASSERT_NO_FATAL_FAILURE(StartEnding());
    const size_t mems = device->socketServer.Frames("MEM").size();
    TestClient leaver(server.GetAddressText());
    testclient::PingWatch pings(server.GetAddressText());
    ASSERT_TRUE(pings.WaitUntilLive());
    const uint64_t receivedAtLeave = side->Received();
    const Clock::time_point asked = Clock::now();
    qz::tsy::DisconnectRemoteDevice disconnect;
    disconnect.set_device_id(device->serial);
    qz::tsy::DisconnectRemoteDevice::Reply disconnected;
    EXPECT_TRUE(leaver.Request(disconnect, disconnected, 60000));
    const bool cutBeforeTheAnswer = server.ReadStdout().find("Cutting short the ending mirror of '" +
                                                             writer->GetName() + "' on " + device->serial +
                                                             ": the device leaves") != std::string::npos;
    const int64_t disconnectMs = msSince(asked);
    const int64_t slowestPingMs = pings.Stop().count();
    RecordProperty("disconnect_ms", static_cast<int>(disconnectMs));
    RecordProperty("slowest_ping_ms", static_cast<int>(slowestPingMs));
    EXPECT_LT(receivedAtLeave, kSize) << "the old mirror had ended before the device left";
    EXPECT_TRUE(cutBeforeTheAnswer) << "the disconnect was answered after " << disconnectMs
                                    << " ms, the ending mirror not cut short";
    EXPECT_LT(slowestPingMs, testclient::kServedWithin.count());

    EXPECT_NE(changed.get(), nullptr) << "the configuration change was not answered";
    EXPECT_TRUE(testsupport::WaitFor([&] { return SyncMappingsOf(*device) == 0; })) << "pairings left behind";
    EXPECT_EQ(LastCommandFor(device->socketServer, writer->GetName()), "MUM");
    EXPECT_EQ(device->socketServer.Frames("MEM").size(), mems) << "the leaving device was given the block again";
    EXPECT_TRUE(server.IsRunning()) << server.ReadStderr();
}

// Deleting a block, or disconnecting its device, while its sync compresses a 64 MiB chunk of
// poorly compressible bytes leaves the server's main loop serving: another client's Pings are
// answered within a fraction of a second, however long the chunk takes to compress.
TEST_F(RemoteMirrorDevicesTest, AStopWhileALargeChunkIsCompressedLeavesOtherClientsServed) {
    using std::chrono::milliseconds;
    const uint64_t kSize = 64u << 20;
    // A stop waits at most for a step of compression and a poll of the sync's threads (100 ms);
    // the rest is room for a busy machine. Joining the compression whole took 2.5 s and more.
    const milliseconds kAnswered(250);
    struct Case {
        const char* what;
        bool disconnect;
    };
    int serial = 0;
    for (const Case& c : {Case{"delete", false}, Case{"disconnect", true}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kSize, true), kSize);
        const std::string name = writer->GetName();
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        DeviceSide side(device.Latest(), kSize, true, kSize);
        testclient::PingWatch pings(server.GetAddressText());
        ASSERT_TRUE(pings.WaitUntilLive());
        // Each piece of a transfer names its range as it takes the block (a late one of the small
        // writes before cannot be taken for it).
        const std::string piece = "range=[0..." + std::to_string(kSize) + ")";
        const int pieces = testsupport::Occurrences(server.ReadStdout(), piece);
        ASSERT_NE(WriteWhole(*writer, Noise(kSize, serial)), 0u);
        ASSERT_TRUE(
            testsupport::WaitFor([&] { return testsupport::Occurrences(server.ReadStdout(), piece) > pieces; }));
        EXPECT_TRUE(c.disconnect ? Disconnect(device.serial) : DeleteBlock(name));
        // A few more Pings after the answer: the stop may end beside it.
        qz::tsy::Ping::Reply pong;
        EXPECT_TRUE(client->Request(qz::tsy::Ping(), pong));
        const milliseconds longest = pings.Stop();
        side.Stop();
        RecordProperty(std::string("slowest Ping answer ms, ") + c.what, static_cast<int>(longest.count()));
        EXPECT_LT(longest.count(), kAnswered.count()) << "ms: the main loop was held while the sync stopped";
        EXPECT_TRUE(server.IsRunning()) << server.ReadStderr();
    }
}

// --- Mirrors made anew: nothing written is lost ---------------------------------------------------

// The block as one device holds it across every mirror the server makes of it, as the device's
// mirroring side reads it from its latest mirror on (so while it runs, nothing else may attach):
// one mirror at a time, letting it go for the next once a newer one exists and it has been quiet
// for a second, as the device lets go when it is told to. Its reading can be held, as by a device
// that takes nothing for a while; it still attaches what it is given.
class DeviceBlock {
public:
    DeviceBlock(RemoteDevice& device, uint64_t size)
        : device(device), first(device.syncs.size() - 1), name(device.LatestMemory().name()) {
        device.AttachSyncs();
        device.mirrors.Start();
    }
    ~DeviceBlock() { Stop(); }

    void Stop() { device.mirrors.Stop(); }
    // Holds the device's reading, or lets it go on (as fast as packets come with `fullSpeed`).
    void Hold(bool hold, bool fullSpeed = false) {
        if (fullSpeed) {
            device.mirrors.Pace(0);
        }
        device.mirrors.Hold(hold);
    }

    // Whether the device holds `bytes` with the generation word at `generation`, its readers let
    // in by a committed STOP; with `mirror`, as that mirror alone put it together (0: the one the
    // device had when this began).
    bool Holds(const std::string& bytes, uint64_t generation, int mirror = -1) {
        return WithCopy(mirror, [&](const SyncDevicePeer::Copy* copy) {
            return copy != nullptr && copy->committed && copy->generation == generation && copy->bytes == bytes;
        });
    }
    // How what the device holds differs from `bytes` under `generation` (see Holds).
    std::string Difference(const std::string& bytes, uint64_t generation, int mirror = -1) {
        return WithCopy(mirror, [&](const SyncDevicePeer::Copy* copy) {
            return copy != nullptr ? HeldAgainst(*copy, bytes, generation) : std::string("no such mirror");
        });
    }
    uint64_t Received(int mirror) {
        return WithCopy(mirror, [](const SyncDevicePeer::Copy* copy) {
            return copy != nullptr ? copy->received : uint64_t{0};
        });
    }
    // Of the `count` ranges of `length` bytes at `offset` + i * `step`, those the device holds as
    // `bytes` has them.
    int RangesHeld(const std::string& bytes, uint64_t offset, uint64_t step, uint64_t length, int count) {
        return WithCopy(-1, [&](const SyncDevicePeer::Copy* whole) {
            int held = 0;
            for (int i = 0; i < count; ++i) {
                const uint64_t at = offset + static_cast<uint64_t>(i) * step;
                held += whole->bytes.compare(at, length, bytes, at, length) == 0 ? 1 : 0;
            }
            return held;
        });
    }
    bool Fits() { return device.mirrors.Fits(); }

private:
    // Calls `look` under the device's lock with the copy of `mirror` (see Holds; null when there
    // is none).
    template <typename Look>
    auto WithCopy(int mirror, Look look) -> decltype(look(nullptr)) {
        if (mirror < 0) {
            return device.mirrors.Inspect(name,
                                          [&](const MirroringDevice::Block* block) { return look(&block->copy); });
        }
        return device.mirrors.InspectMirrors([&](const std::vector<std::unique_ptr<MirroringDevice::Mirror>>& all) {
            const size_t at = first + static_cast<size_t>(mirror);
            return look(at < all.size() ? &all[at]->copy : nullptr);
        });
    }

    RemoteDevice& device;
    const size_t first;
    const std::string name;
};

// Writes made while a block's mirror on a device is made anew all reach the device: its old mirror
// is still sending a large range at a slow device's pace when the configuration changes, and eight
// 16 KiB writes follow, 0 to 3.5 s after the change (with a second change among them in quick
// succession). Every change is answered success, and once all is quiet the device holds the
// block's bytes under the block's generation.
TEST_F(RemoteMirrorDevicesTest, WritesWhileABlocksMirrorIsMadeAnewReachTheDevice) {
    using std::chrono::milliseconds;
    const uint64_t kSize = 16u << 20;
    // Small enough that a device taking its packets at its pace never leaves a relay quiet for long.
    const uint64_t kChunk = 256u << 10;
    const uint64_t kSpacing = 1u << 20;
    const uint64_t kWrite = 16u << 10;
    const int kWrites = 8;
    struct Case {
        const char* what;
        // The write after which a second configuration follows (kWrites: none).
        int secondAfter;
    };
    int serial = 0;
    for (const Case& c : {Case{"one change", kWrites}, Case{"two changes in quick succession", 3}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        device.receiveBuffer = 64 * 1024;
        std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, false), kSize);
        const std::string name = writer->GetName();
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        device.Latest().SetPace(4u << 20);
        ASSERT_NE(WriteWhole(*writer, Noise(kSize, serial)), 0u);
        DeviceBlock side(device, kSize);
        ASSERT_TRUE(testsupport::WaitFor([&] { return side.Received(0) >= kChunk; }));

        // Each change from a client of its own: the second is sent while the first waits.
        std::vector<std::unique_ptr<TestClient>> changers;
        std::vector<std::future<std::unique_ptr<AMessage>>> answers;
        auto change = [&](uint64_t chunk) {
            changers.push_back(std::make_unique<TestClient>(server.GetAddressText()));
            TestClient* changer = changers.back().get();
            qz::tsy::SetPortableSharedMemoryConfiguration set;
            set.set_name(name);
            *set.mutable_configuration() = Configuration(chunk, false);
            answers.push_back(
                std::async(std::launch::async, [changer, set] { return changer->Exchange(set, 60000); }));
        };
        change(2 * kChunk);
        const auto changed = std::chrono::steady_clock::now();
        for (int i = 0; i < kWrites; ++i) {
            std::this_thread::sleep_until(changed + milliseconds(500 * i));
            ASSERT_TRUE(WriteAt(*writer, static_cast<uint64_t>(i) * kSpacing, Noise(kWrite, 100 + i)));
            if (i == c.secondAfter) {
                change(kChunk / 2);
            }
        }
        for (size_t i = 0; i < answers.size(); ++i) {
            const std::unique_ptr<AMessage> answer = answers[i].get();
            qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
            EXPECT_TRUE(answer != nullptr && changers[i]->Decode(answer.get(), reply))
                << "change " << i + 1 << " was answered: "
                << (answer != nullptr ? changers[i]->ErrorText(answer.get()) : "<nothing>");
        }

        SharedMemoryAccessor reader(client->GetPipe(), name, false);
        ASSERT_TRUE(reader.Reset());
        std::string bytes;
        uint64_t generation = 0;
        ASSERT_TRUE(ReadBlock(reader, bytes, generation));
        const bool holds =
            testsupport::WaitFor([&] { return side.Holds(bytes, generation); }, std::chrono::seconds(40));
        const int reached = side.RangesHeld(bytes, 0, kSpacing, kWrite, kWrites);
        side.Stop();
        RecordProperty(std::string("writes that reached the device, ") + c.what, reached);
        EXPECT_TRUE(side.Fits());
        EXPECT_TRUE(holds) << reached << " of the " << kWrites << " writes reached the device; "
                           << side.Difference(bytes, generation);
        EXPECT_EQ(reached, kWrites);
        EXPECT_TRUE(DeleteBlock(name));
        // The next case's device is the only one the tool lists.
        EXPECT_TRUE(Disconnect(device.serial));
    }
}

// An ending mirror goes on for as long as the device keeps taking it, and what it could not
// deliver goes by the block's new mirror. The old mirror of a 16 MiB block has all of it queued for
// a device that takes 8 MiB/s when the configuration changes; then the device takes nothing for
// 3 s (the old mirror alone gets the whole block to it), or for longer than an ending waits for a
// step (the new mirror sends what the old one did not deliver), and then reads at full speed. The
// change is answered success, and the device ends holding the block's bytes under the block's
// generation.
TEST_F(RemoteMirrorDevicesTest, AnEndingMirrorGoesOnWhileTheDeviceTakesItAndHandsOverTheRest) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const uint64_t kSize = 16u << 20;
    // A queue of such chunks holds all of the block.
    const uint64_t kChunk = 1u << 20;
    struct Case {
        const char* what;
        // How long the device takes nothing once the mirror ends.
        milliseconds silence;
        // Whether the old mirror alone is to deliver the block.
        bool byOldMirror;
    };
    int serial = 0;
    for (const Case& c : {Case{"silent for 3 s", milliseconds(3000), true},
                          Case{"silent beyond the ending's wait",
                               milliseconds(SharedMemorySync::kCompleteQuietMs + 2000), false}}) {
        SCOPED_TRACE(c.what);
        // However large the machine lets a socket's buffers grow, the path holds far less than the
        // block: when the device stops taking it, most of the block is still the ending's to send.
        standIn.SetRelaySocketBuffer(64 * 1024);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        device.receiveBuffer = 64 * 1024;
        std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, false), kSize);
        const std::string name = writer->GetName();
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        device.Latest().SetPace(8u << 20);
        const std::string bytes = Noise(kSize, 10 + serial);
        const uint64_t generation = WriteWhole(*writer, bytes);
        ASSERT_NE(generation, 0u);
        DeviceBlock side(device, kSize);
        ASSERT_TRUE(testsupport::WaitFor([&] { return side.Received(0) >= kChunk; }, kBusyWait));

        qz::tsy::SetPortableSharedMemoryConfiguration set;
        set.set_name(name);
        *set.mutable_configuration() = Configuration(2 * kChunk, false);
        const int givenUp = EndingsGivenUp(server);
        const Clock::time_point start = Clock::now();
        auto answer = std::async(std::launch::async, [&] { return frontEnd->Exchange(set, 60000); });
        ASSERT_TRUE(server.WaitForStdout("Ending the mirror of '" + name + "' on " + device.serial, kBusyWait));
        side.Hold(true);
        std::this_thread::sleep_for(c.silence);
        side.Hold(false, true);
        const std::unique_ptr<AMessage> answered = answer.get();
        const auto ending = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
        EXPECT_TRUE(answered != nullptr && frontEnd->Decode(answered.get(), reply))
            << "the change was answered: " << (answered != nullptr ? frontEnd->ErrorText(answered.get()) : "<nothing>");
        EXPECT_EQ(EndingsGivenUp(server) > givenUp, !c.byOldMirror) << "whether the old mirror's ending gave up";
        const bool holds =
            testsupport::WaitFor([&] { return side.Holds(bytes, generation); }, std::chrono::seconds(40));
        const bool byOld = side.Holds(bytes, generation, 0);
        const uint64_t received = side.Received(0);
        side.Stop();
        RecordProperty(std::string("ms until the change was answered, ") + c.what, static_cast<int>(ending.count()));
        RecordProperty(std::string("KiB the old mirror delivered, ") + c.what, static_cast<int>(received >> 10));
        EXPECT_TRUE(side.Fits());
        EXPECT_TRUE(holds) << side.Difference(bytes, generation);
        if (c.byOldMirror) {
            EXPECT_TRUE(byOld) << "the old mirror delivered " << (received >> 10) << " KiB of " << (kSize >> 10)
                               << " KiB before it ended; " << side.Difference(bytes, generation, 0);
        }
        EXPECT_TRUE(DeleteBlock(name));
        // The next case's device is the only one the tool lists.
        EXPECT_TRUE(Disconnect(device.serial));
    }
}

// --- The bridge stand-in's relays ----------------------------------------------------------------

// Whether the stand-in's relay `pid` still runs (a zombie does not: it holds no port).
bool RelayRuns(int pid) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string command((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const char state = testsupport::ProcState(static_cast<uint32_t>(pid));
    return state != 0 && state != 'Z' && command.find("qzlink_relay") != std::string::npos;
}

// A mapping belongs to the process that ran the bridge tool for it (the server, whose remote
// client makes them, or a program that runs the tool itself), and its relay ends with that
// process: one killed, as a test that runs out of time is with everything it started, leaves no
// relay behind to hold its ports, and no mapping listed.
TEST_F(RemoteMirrorDevicesTest, RelaysEndWithTheProcessThatMadeTheirMappings) {
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
    // A program of the test's own maps a port with the tool beside the server.
    const int programPort = FreePort();
    const std::string forward = "\"$0\" -s " + device.serial + " forward --no-rebind tcp:" +
                                std::to_string(programPort) + " tcp:" + std::to_string(FreePort());
    ProcessFactory factory({"/bin/sh", "-c", forward + " && exec sleep 600", testsupport::QzlinkStandIn::ToolPath()});
    Process program = factory.Spawn();
    ASSERT_TRUE(testsupport::WaitFor([&] { return standIn.Mappings().size() == 5 && MappingsOf(device.serial) == 5; },
                                     std::chrono::seconds(60)));
    int programRelay = 0;
    std::vector<int> serverRelays;
    for (const auto& mapping : standIn.Mappings()) {
        if (mapping.local == programPort) {
            programRelay = mapping.pid;
        } else {
            serverRelays.push_back(mapping.pid);
        }
    }
    // The device's socket server and this server are reached by one mapping each, the block's
    // mirror by two.
    ASSERT_EQ(serverRelays.size(), 4u);
    auto serverRelaysRunning = [&] { return std::count_if(serverRelays.begin(), serverRelays.end(), RelayRuns); };

    program.Kill();
    EXPECT_TRUE(testsupport::WaitFor([&] { return !RelayRuns(programRelay) && standIn.Mappings().size() == 4; },
                                     std::chrono::seconds(20)))
        << "the killed program's relay " << (RelayRuns(programRelay) ? "runs" : "ended") << ", "
        << standIn.Mappings().size() << " mappings listed";
    EXPECT_EQ(serverRelaysRunning(), 4) << "relays of the server, which runs, ended";

    server.Stop(SIGKILL);
    EXPECT_TRUE(testsupport::WaitFor([&] { return serverRelaysRunning() == 0 && standIn.Mappings().empty(); },
                                     std::chrono::seconds(20)))
        << serverRelaysRunning() << " relays of the killed server run, " << standIn.Mappings().size()
        << " mappings listed";
}

// --- A test program that dies ---------------------------------------------------------------------

// Where the test program that the test below runs writes the process ids of what it started.
const char kStartedFile[] = "TESSARY_TEST_STARTED_FILE";

// Run only as the test program of the test below: the server mirrors a block to a device (so that
// it has mapped ports through relays), the ids of the server and of every relay are written, and
// the program waits to be killed.
TEST_F(RemoteMirrorDevicesTest, DISABLED_MirrorsABlockUntilKilled) {
    const char* path = std::getenv(kStartedFile);
    ASSERT_NE(path, nullptr);
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(1024, false));
    ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
    std::string started = std::to_string(server.GetPid());
    for (const auto& mapping : standIn.Mappings()) {
        started += " " + std::to_string(mapping.pid);
    }
    const std::string written = std::string(path) + ".tmp";
    std::ofstream(written) << started << "\n";
    ASSERT_EQ(std::rename(written.c_str(), path), 0);
    testsupport::WaitFor([] { return false; }, std::chrono::minutes(10), std::chrono::milliseconds(100));
}

// Whether the process `pid` still runs (a zombie does not) as the program whose command line has
// `program` in it: its number may be another's by now.
bool Runs(int pid, const std::string& program) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string command((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const char state = testsupport::ProcState(static_cast<uint32_t>(pid));
    return state != 0 && state != 'Z' && command.find(program) != std::string::npos;
}

// A test program that dies in the middle of a test, aborted or killed for its time, leaves neither
// the server it started nor the relays of that server's mappings behind to hold ports.
TEST(TestProgramEndTest, ATestProgramThatDiesLeavesNoServerOrRelayBehind) {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    for (const int signal : {SIGKILL, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        // Whatever the dead program's temporary directories hold is removed with this one.
        testsupport::TempDir scratch;
        const std::string startedFile = scratch / "started";
        ProcessFactory factory({"/bin/sh", "-c",
                                "ulimit -c 0; exec \"$0\" --gtest_also_run_disabled_tests "
                                "--gtest_filter=RemoteMirrorDevicesTest.DISABLED_MirrorsABlockUntilKilled",
                                std::string(self, static_cast<size_t>(length))});
        factory.AddEnvironment({std::string(kStartedFile) + "=" + startedFile, "TMPDIR=" + scratch.Path()})
            .CaptureOutput(1u << 20);
        Process program = factory.Spawn();
        const bool started = testsupport::WaitFor(
            [&] { return std::ifstream(startedFile).good() || !program.IsRunning(); }, std::chrono::seconds(120),
            std::chrono::milliseconds(20));
        std::vector<int> pids;
        std::ifstream stream(startedFile);
        for (int pid = 0; stream >> pid;) {
            pids.push_back(pid);
        }
        if (!started || pids.size() < 5) {
            const ProcessResult result = program.Kill();
            FAIL() << "the test program did not start its server and relays: " << result.standardOutput
                   << result.standardError;
        }
        const int server = pids.front();
        const std::vector<int> relays(pids.begin() + 1, pids.end());
        auto left = [&] {
            std::string running = Runs(server, "tessary") ? "the server " + std::to_string(server) : "";
            for (const int relay : relays) {
                running += Runs(relay, "qzlink_relay") ? " a relay " + std::to_string(relay) : "";
            }
            return running;
        };
        ASSERT_EQ(::kill(static_cast<pid_t>(program.GetPid()), signal), 0);
        EXPECT_NE(program.Wait(30000).kind, ProcessResult::RUNNING);
        const bool gone = testsupport::WaitFor([&] { return left().empty(); }, std::chrono::seconds(20));
        EXPECT_TRUE(gone) << "still running: " << left();
        // Not left behind by this test either.
        if (!gone && Runs(server, "tessary")) {
            ::kill(server, SIGKILL);
        }
    }
}

}  // namespace
