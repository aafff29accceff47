// The real server's read side of a mirror, through the device's relay: while a local client holds
// the block, what waits for it in the server stays small, whether the device sends packets no chunk
// can make (dropped with their transfer) or a legitimate transfer in full chunks (taken whole once
// the client lets go); a device that connects again is heard, and a connection under its identity
// never takes its place.
#include <thread>

#include "ProcessStatus.h"
#include "RemoteMirrorTestSupport.h"

namespace {

using testsupport::StatusKiB;

// Waits until the server's resident memory grew by no more than a little for a while (it takes
// nothing more of what the device sent), within a generous deadline.
void WaitUntilTheServerTakesNoMore(const TestServer& server) {
    using Clock = std::chrono::steady_clock;
    long largestKiB = StatusKiB(server.GetPid(), "VmRSS");
    Clock::time_point grew = Clock::now();
    testsupport::WaitFor(
        [&] {
            const long nowKiB = StatusKiB(server.GetPid(), "VmRSS");
            if (nowKiB > largestKiB + 256) {
                largestKiB = nowKiB;
                grew = Clock::now();
            }
            return Clock::now() - grew > std::chrono::seconds(2);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
}

class RemoteMirrorReadTest : public RemoteMirrorDevicesTest {
protected:
    // Mirrors a block of `size` bytes in chunks of `chunk` to a new device; then a local client
    // holds the block (the read side waits for it with the device's transfer open), and the server's
    // resident memory is noted.
    void MirrorAndHold(const std::string& serial, uint64_t chunk, uint64_t size) {
        RemoteDevice& device = AddDevice(serial);
        writer = MakeBlock(Configuration(chunk, false), size);
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        peer = &device.Latest();
        holder = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), writer->GetName(), false);
        ASSERT_TRUE(holder->Reset());
        ASSERT_NE(holder->Lock(SharedMemory::Access::ReadWrite, 5000), nullptr);
        beforeKiB = StatusKiB(server.GetPid(), "VmRSS");
        ASSERT_GT(beforeKiB, 0);
    }
    // How much the server grew by at its peak since MirrorAndHold.
    long GrownKiB() const { return StatusKiB(server.GetPid(), "VmHWM") - beforeKiB; }

    std::unique_ptr<SharedMemoryAccessor> writer;
    SyncDevicePeer* peer = nullptr;
    std::unique_ptr<SharedMemoryAccessor> holder;
    long beforeKiB = 0;
};

TEST_F(RemoteMirrorReadTest, OverLargePacketsWhileTheBlockIsHeldCostABoundedAmountOfMemory) {
    ASSERT_NO_FATAL_FAILURE(MirrorAndHold("READ1", 1 << 20, 1 << 20));
    SyncDevicePeer& peer = *this->peer;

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
    EXPECT_LT(GrownKiB(), 32L * 1024) << "KiB the server grew by at its peak, after " << kPackets
                                      << " packets of 16 MiB";

    // Let go: the transfer those packets belonged to is not committed, the device's next one lands.
    ASSERT_TRUE(holder->Unlock());
    ASSERT_TRUE(SendTransfer(peer, 51, 100, "landed"));
    EXPECT_TRUE(BlockHolds(writer->GetName(), 100, "landed", 51));
    EXPECT_TRUE(server.WaitForStderr("connection to the read side was dropped")) << server.ReadStderr().size();
}

// A legitimate transfer of full chunks, sent while a local client holds the block: what waits for
// the block in the server is a few chunks, however many the device sends, and the transfer lands
// whole once the client lets go.
TEST_F(RemoteMirrorReadTest, FullChunksWhileTheBlockIsHeldCostABoundedAmountOfMemory) {
    const uint64_t kChunk = 1 << 20;
    const uint64_t kSize = 64 * kChunk;
    ASSERT_NO_FATAL_FAILURE(MirrorAndHold("READ2", kChunk, kSize));
    SyncDevicePeer& peer = *this->peer;
    const std::string bytes = Pattern(3, kSize);
    ASSERT_TRUE(peer.SendFrame(SyncDevicePeer::Start(60)));
    for (uint64_t offset = 0; offset < kSize; offset += kChunk) {
        ASSERT_TRUE(peer.SendFrame(SyncDevicePeer::Data(offset, bytes.substr(offset, kChunk))));
    }
    ASSERT_TRUE(peer.SendFrame(SyncDevicePeer::Stop(false)));
    WaitUntilTheServerTakesNoMore(server);
    EXPECT_LT(GrownKiB(), 24L * 1024) << "KiB the server grew by at its peak, with " << kSize / kChunk
                                      << " chunks of 1 MiB sent";

    ASSERT_TRUE(holder->Unlock());
    ASSERT_TRUE(BlockHolds(writer->GetName(), kSize - 64, bytes.substr(kSize - 64), 60));
    std::string read;
    uint64_t generation = 0;
    ASSERT_TRUE(ReadBlock(*holder, read, generation));
    EXPECT_TRUE(SameBlock(read, bytes));
}

TEST_F(RemoteMirrorReadTest, ADeviceThatConnectsAgainIsHeardAndANamesakeNeverTakesItsPlace) {
    RemoteDevice& device = AddDevice("READ3");
    writer = MakeBlock(Configuration(kBlockSize, false));
    ConnectMirrored(device, *writer);
    SyncDevicePeer& peer = device.Latest();
    const std::string name = writer->GetName();

    // Once the device's own connection is heard, a DEALER under its identity reaches the read port
    // as the device does, sends junk and stays: it waits, and the device's transfers on its own
    // connection land.
    ASSERT_TRUE(SendTransfer(peer, 40, 0, "own"));
    ASSERT_TRUE(BlockHolds(name, 0, "own", 40));
    {
        SyncDevicePeer namesake;
        namesake.ConnectTo(peer.ReadPort());
        ASSERT_TRUE(namesake.SendFrame(SyncDevicePeer::Data(0, "junk")));
        EXPECT_TRUE(server.WaitForStdout("waits until the one connected leaves"));
        for (uint64_t i = 1; i <= 5; ++i) {
            const std::string text = "own " + std::to_string(i);
            ASSERT_TRUE(SendTransfer(peer, 40 + i, 0, text));
            EXPECT_TRUE(BlockHolds(name, 0, text, 40 + i)) << "the device's transfer " << i << " was lost";
        }
    }

    // The device closes its socket at once and connects again, under its identity or a new one,
    // while a local client holds the block: what it sent before and after lands.
    holder = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), name, false);
    ASSERT_TRUE(holder->Reset());
    uint64_t generation = 50;
    for (const char* identity : {"device", "device-again"}) {
        SCOPED_TRACE(identity);
        ASSERT_NE(holder->Lock(SharedMemory::Access::ReadWrite, 5000), nullptr);
        const auto held = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendTransfer(peer, ++generation, 100, "before"));
        peer.ConnectAgain(identity);
        ASSERT_TRUE(SendTransfer(peer, ++generation, 200, std::string("after ") + identity));
        std::this_thread::sleep_until(held + std::chrono::seconds(1));
        ASSERT_TRUE(holder->Unlock());
        EXPECT_TRUE(BlockHolds(name, 200, std::string("after ") + identity, generation));
        EXPECT_TRUE(BlockHolds(name, 100, "before", generation));
    }
}

}  // namespace
