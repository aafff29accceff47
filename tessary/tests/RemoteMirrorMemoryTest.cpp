// The real server's memory while mirrors end and are made anew, through the qzlink stand-in and a
// device model: each mirror has threads of its own, which come and go with it, and the chunks of a
// block mirrored in large pieces pass through them. Once a few mirrors were made, more of the same
// must not make the server hold more.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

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
    // made while a new mirror is made may reach the device with the next one. A write is made again
    // only once nothing reached the device for a while: a newer write while the last one is still on
    // its way, as it may be for long on a busy machine, would only put the device's readers off.
    ::testing::AssertionResult WriteUntilTheDeviceHasIt(RemoteDevice& device, SharedMemoryAccessor& writer, int step) {
        const std::string bytes = Pattern(step, kMirroredBlock);
        uint64_t generation = 0;
        const auto inspect = [&](const std::function<uint64_t(const MirroringDevice::Block&)>& look) {
            return device.mirrors.Inspect(writer.GetName(), [&](const MirroringDevice::Block* block) {
                return block != nullptr ? look(*block) : 0;
            });
        };
        const bool arrived = testsupport::WaitFor(
            [&] {
                generation = WriteWhole(writer, bytes);
                return testsupport::WaitWhileProgressing(
                    [&] {
                        return inspect([&](const MirroringDevice::Block& block) {
                                   return block.copy.generation >= generation && block.copy.committed ? 1 : 0;
                               }) != 0;
                    },
                    [&] { return inspect([](const MirroringDevice::Block& block) { return block.copy.received; }); },
                    std::chrono::seconds(5), std::chrono::milliseconds(5));
            },
            std::chrono::minutes(2), std::chrono::milliseconds(1));
        if (!arrived) {
            return ::testing::AssertionFailure() << "the device never took a whole write of step " << step;
        }
        return ::testing::AssertionSuccess();
    }
};

// Mirrors of a 32 MiB block in chunks of 16 MiB, ended one after the other by the device connecting
// anew and by configuration changes, the block written whole through each. The server's resident
// size, read once the device has each write (nothing in flight), levels off: where it levels off
// differs from one machine to the next (its allocator's arenas fill as its threads happen to
// overlap), so the level is the highest size seen before the last third of the steps, and in that
// last third the server stays within two chunks of it. A server that kept a chunk of each mirror
// would climb by a chunk every step, seven over the last third.
TEST_F(RemoteMirrorMemoryTest, MirrorsInLargeChunksThatComeAndGoLeaveTheServersMemoryLevel) {
    RemoteDevice& device = AddDevice("DEV1");
    std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, false), kMirroredBlock);
    SetDevices({&device});
    ASSERT_TRUE(Connect(device));
    device.mirrors.Start();

    const int kSteps = 20;
    const int kJudged = 7;
    std::vector<long> sizesKiB;
    for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(MirrorAnew(device, writer->GetName(), step));
        ASSERT_TRUE(WriteUntilTheDeviceHasIt(device, *writer, step));
        sizesKiB.push_back(StatusKiB(server.GetPid(), "VmRSS"));
    }
    device.mirrors.Stop();
    const long levelKiB = *std::max_element(sizesKiB.begin(), sizesKiB.end() - kJudged);
    const long highestKiB = *std::max_element(sizesKiB.end() - kJudged, sizesKiB.end());
    std::string sizes;
    for (long size : sizesKiB) {
        sizes += " " + std::to_string(size);
    }
    ASSERT_GT(levelKiB, 0);
    // Two chunks: what one more arena holding a chunk and its compression would add.
    EXPECT_LT(highestKiB - levelKiB, static_cast<long>(2 * kChunk / 1024))
        << "the server held up to " << levelKiB << " KiB before the last " << kJudged << " steps and up to "
        << highestKiB << " KiB in them; KiB step by step:" << sizes;
}

}  // namespace
