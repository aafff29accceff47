// The real server's memory while mirrors end and are made anew, through the qzlink stand-in and a
// device model: each mirror has threads of its own, which come and go with it, and the chunks of a
// block mirrored in large pieces pass through them. Once a few mirrors were made, more of the same
// must not make the server hold more.
#include <algorithm>

#include "ProcessStatus.h"
#include "RemoteMirrorTestSupport.h"

namespace {

using testsupport::StatusKiB;

const uint64_t kMirroredBlock = 32u << 20;
const uint64_t kChunk = 16u << 20;

class RemoteMirrorMemoryTest : public RemoteMirrorDevicesTest {
protected:
    // Ends the block's mirror and makes the next: the block is configured anew (compressed and
    // not, in turn) every fourth time, and the device connects anew otherwise.
    ::testing::AssertionResult MirrorAnew(RemoteDevice& device, const std::string& name, int step) {
        if (step % 4 != 3) {
            qz::tsy::ConnectRemoteDevice connect;
            connect.set_device_id(device.serial);
            connect.set_port(device.socketServer.Port());
            qz::tsy::ConnectRemoteDevice::Reply reply;
            if (!frontEnd->Request(connect, reply, 60000)) {
                return ::testing::AssertionFailure() << "the connect anew failed";
            }
            return ::testing::AssertionSuccess();
        }
        qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
        if (!frontEnd->Request(Portable(name, Configuration(kChunk, step % 8 == 3)), reply, 60000)) {
            return ::testing::AssertionFailure() << "the configuration failed";
        }
        return ::testing::AssertionSuccess();
    }

    // Writes the block whole until the device's readers are let in to a write of it: the writes
    // made while a new mirror is made may reach the device with the next one.
    ::testing::AssertionResult WriteUntilTheDeviceHasIt(RemoteDevice& device, SharedMemoryAccessor& writer, int step) {
        const std::string bytes = Pattern(step, kMirroredBlock);
        uint64_t generation = 0;
        const bool arrived = testsupport::WaitFor(
            [&] {
                generation = WriteWhole(writer, bytes);
                return testsupport::WaitFor(
                    [&] {
                        return device.mirrors.Inspect(writer.GetName(), [&](const MirroringDevice::Block* block) {
                            return block != nullptr && block->copy.generation >= generation && block->copy.committed;
                        });
                    },
                    std::chrono::seconds(5), std::chrono::milliseconds(5));
            },
            std::chrono::seconds(30), std::chrono::milliseconds(1));
        if (!arrived) {
            return ::testing::AssertionFailure() << "the device never took a whole write of step " << step;
        }
        return ::testing::AssertionSuccess();
    }
};

// Mirrors of a 32 MiB block in chunks of 16 MiB, ended one after the other by the device connecting
// anew and by configuration changes, the block written whole through each. After a warm-up (each
// kind of ending met, compressed and not) the server's resident size, read once the device has
// each write (nothing in flight), stays within two chunks of where it was while more mirrors come
// and go.
TEST_F(RemoteMirrorMemoryTest, MirrorsInLargeChunksThatComeAndGoLeaveTheServersMemoryLevel) {
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, false), kMirroredBlock);
    SetDevices({&device});
    ASSERT_TRUE(Connect(device));
    device.mirrors.Start();

    const int kWarmUp = 6;
    const int kMeasured = 14;
    long warmKiB = 0;
    long highestKiB = 0;
    for (int step = 0; step < kWarmUp + kMeasured; ++step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(MirrorAnew(device, writer->GetName(), step));
        ASSERT_TRUE(WriteUntilTheDeviceHasIt(device, *writer, step));
        const long nowKiB = StatusKiB(server.GetPid(), "VmRSS");
        if (step == kWarmUp - 1) {
            warmKiB = nowKiB;
        }
        highestKiB = std::max(highestKiB, nowKiB);
    }
    ASSERT_GT(warmKiB, 0);
    // Two chunks: what one more arena holding a chunk and its compression would add.
    EXPECT_LT(highestKiB - warmKiB, static_cast<long>(2 * kChunk / 1024))
        << "the server held " << warmKiB << " KiB after the warm-up and up to " << highestKiB << " KiB after it";
    device.mirrors.Stop();
}

}  // namespace
