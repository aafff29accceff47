// Mirroring against the real server program, the qzlink stand-in, the device-server peer and the
// device-side sync peer: a remote device connects by request (forwards and reverses set up, the
// server announced), a block configured before it connected is mirrored to it, a client's write
// reaches the device, the device's transfer lands in the block, and disconnecting tears it all
// down.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "../../testing/deviceserver/DeviceServerPeer.h"
#include "../../testing/deviceserver/SyncDevicePeer.h"
#include "../../testing/qzlink/QzlinkStandIn.h"
#include "SharedMemoryAccessor.h"
#include "SharedMemorySync.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::TestClient;
using testclient::TestServer;
using testsupport::DeviceServerPeer;
using testsupport::SyncDevicePeer;
using Packet = SyncDevicePeer::Packet;

const uint64_t kBlockSize = 4096;

TEST(RemoteMirrorTest, APortableBlockIsMirroredToAConnectedDeviceAndBack) {
    ASSERT_TRUE(testsupport::QzlinkStandIn::PutFirstOnPath());
    testsupport::QzlinkStandIn standIn;
    standIn.SetDevices({{"DEV1", "device"}});
    DeviceServerPeer socketServer;
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());

    // Configured before any device is there.
    const std::string name = testsupport::UniqueName("mirrored");
    SharedMemoryAccessor writer(client.GetPipe(), name, false);
    qz::tsy::PortableSharedMemoryConfiguration configuration;
    configuration.set_value(1);
    configuration.mutable_transmission()->set_max_chunk_size(1024);
    configuration.mutable_transmission()->set_compress(false);
    ASSERT_TRUE(writer.Create(kBlockSize, &configuration));

    qz::tsy::ConnectRemoteDevice connect;
    connect.set_device_id("DEV1");
    connect.set_port(socketServer.Port());
    TestClient frontEnd(server.GetAddressText());
    auto connected = std::async(std::launch::async, [&] {
        qz::tsy::ConnectRemoteDevice::Reply reply;
        return frontEnd.Request(connect, reply, 60000);
    });
    // The device learns its two ports from the "MEM" command; its sync side starts there.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !socketServer.Frames("MEM").empty(); }, std::chrono::seconds(30)));
    const std::string mem = socketServer.Frames("MEM").front();
    SyncDevicePeer device(DeviceServerPeer::U16(mem, 3));
    device.ConnectTo(DeviceServerPeer::U16(mem, 5));
    ASSERT_TRUE(connected.get());
    EXPECT_EQ(socketServer.Frames("TSY").size(), 1u);
    Packet packet;
    ASSERT_TRUE(device.Receive(packet));
    EXPECT_EQ(packet.bytes, SyncDevicePeer::SyncRequest());

    // A client's write reaches the device (its event sender connects in the background).
    std::string bytes(kBlockSize, '\0');
    for (uint64_t i = 0; i < kBlockSize; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    uint64_t generation = 0;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            auto* data = static_cast<char*>(writer.Lock(SharedMemory::Access::ReadWrite, 1000));
            if (data == nullptr) {
                return false;
            }
            std::memcpy(data, bytes.data(), kBlockSize);
            generation = writer.NextGeneration();
            writer.Unlock(nullptr, qz::bd::BufferDescriptor(), 1000, 2000);
            return device.Receive(packet, std::chrono::milliseconds(200));
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1)));
    ASSERT_EQ(packet.type, SharedMemorySync::kStart);
    uint64_t started = packet.U64(1);
    EXPECT_LE(started, generation);
    for (uint64_t offset : {1000, 2024}) {
        ASSERT_TRUE(device.Receive(packet));
        EXPECT_EQ(packet.bytes, SyncDevicePeer::Data(offset, bytes.substr(offset, offset == 1000 ? 1024 : 976)));
    }
    ASSERT_TRUE(device.Receive(packet));
    EXPECT_EQ(packet.bytes, SyncDevicePeer::Stop(false));

    // The device's own transfer lands in the block with its generation.
    for (const std::string& frame : {SyncDevicePeer::Start(500), SyncDevicePeer::Data(10, "from the device"),
                                     SyncDevicePeer::Stop(false)}) {
        ASSERT_TRUE(device.SendFrame(frame));
    }
    SharedMemoryAccessor reader(client.GetPipe(), name, false);
    ASSERT_TRUE(reader.Reset());
    ASSERT_TRUE(testsupport::WaitFor([&] {
        const char* data = static_cast<const char*>(reader.Lock(SharedMemory::Access::Read, 100));
        bool landed = data != nullptr && reader.Generation() == 500 && std::string(data + 10, 15) == "from the device";
        if (data != nullptr) {
            reader.Unlock();
        }
        return landed;
    }));

    // Disconnecting ends the mirror and every forward and reverse the connection made.
    EXPECT_FALSE(standIn.Mappings().empty());
    qz::tsy::DisconnectRemoteDevice disconnect;
    disconnect.set_device_id("DEV1");
    qz::tsy::DisconnectRemoteDevice::Reply disconnected;
    ASSERT_TRUE(frontEnd.Request(disconnect, disconnected, 60000));
    EXPECT_EQ(socketServer.Frames("MUM").size(), 1u);
    EXPECT_TRUE(testsupport::WaitFor([&] { return standIn.Mappings().empty(); }));
    // A second disconnect finds nothing to do and still succeeds.
    ASSERT_TRUE(frontEnd.Request(disconnect, disconnected));
}

}  // namespace
