// The real server's read side of a mirror against a device that sends packets no chunk can make:
// while a local client holds the block, what waits for it in the server stays small, the packets
// are dropped with their transfer, and once the client lets go the device's next transfer lands.
#include "ProcessStatus.h"
#include "RemoteMirrorTestSupport.h"

namespace {

using testsupport::StatusKiB;

class RemoteMirrorReadTest : public RemoteMirrorDevicesTest {};

TEST_F(RemoteMirrorReadTest, OverLargePacketsWhileTheBlockIsHeldCostABoundedAmountOfMemory) {
    const uint64_t kSize = 1024 * 1024;
    RemoteDevice& device = AddDevice("READ1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kSize, false), kSize);
    ConnectMirrored(device, *writer);
    SyncDevicePeer& peer = device.Latest();

    // A local client holds the block: the read side waits for it with the device's transfer open.
    SharedMemoryAccessor holder(client->GetPipe(), writer->GetName(), false);
    ASSERT_TRUE(holder.Reset());
    ASSERT_NE(holder.Lock(SharedMemory::Access::ReadWrite, 5000), nullptr);
    const long beforeKiB = StatusKiB(server.GetPid(), "VmRSS");
    ASSERT_GT(beforeKiB, 0);

    // Packets of 16 MiB into a block whose chunks are 1 MiB; unbounded, they all wait in the server.
    const int kPackets = 20;
    const long kSentKiB = kPackets * 16L * 1024;
    ASSERT_TRUE(peer.SendFrame(SyncDevicePeer::Start(50)));
    const std::string large = SyncDevicePeer::Data(0, std::string(16 * 1024 * 1024, 'L'));
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_TRUE(peer.SendFrame(large)) << i;
    }
    // Each is either taken in (the server grows by it) or refused (the device's connection drops).
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            return peer.Disconnects() >= kPackets ||
                   StatusKiB(server.GetPid(), "VmRSS") - beforeKiB > kSentKiB * 9 / 10;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << peer.Disconnects() << " connections dropped";
    const long grownKiB = StatusKiB(server.GetPid(), "VmHWM") - beforeKiB;
    EXPECT_LT(grownKiB, 32L * 1024) << "KiB the server grew by at its peak, after " << kPackets
                                    << " packets of 16 MiB";

    // Let go: the transfer those packets belonged to is not committed, the device's next one lands.
    ASSERT_TRUE(holder.Unlock());
    ASSERT_TRUE(SendTransfer(peer, 51, 100, "landed"));
    EXPECT_TRUE(BlockHolds(writer->GetName(), 100, "landed", 51));
    EXPECT_TRUE(server.WaitForStderr("connection to the read side was dropped")) << server.ReadStderr().size();
}

}  // namespace
