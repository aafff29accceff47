// How a block's mirror on a device ends when no next mirror takes its rest, with the real server,
// the qzlink stand-in and the device's mirroring side: every transfer a mirror opened on the device
// is closed by the time the device lets go of it, also when the ending gave up on a block a local
// client holds, unless a later mirror of the block took the rest over under a START of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "RemoteMirrorTestSupport.h"
#include "SharedMemoryTestSupport.h"

namespace {

using std::chrono::milliseconds;

class RemoteMirrorEndingTest : public RemoteMirrorDevicesTest {};

// What of the block's mirrors on the device breaks the rule: a mirror whose last transfer is open
// with no later mirror of the block having started one, a START that came while a transfer of the
// same mirror was open, a packet outside the protocol. Empty when none does.
std::string UnclosedTransfers(MirroringDevice& model, const std::string& name) {
    return model.InspectMirrors([&](const std::vector<std::unique_ptr<MirroringDevice::Mirror>>& all) {
        std::string faults;
        bool takenOver = false;
        for (auto mirror = all.rbegin(); mirror != all.rend(); ++mirror) {
            if ((*mirror)->memory.name != name) {
                continue;
            }
            const size_t index = static_cast<size_t>(all.rend() - mirror - 1);
            if ((*mirror)->Open() && !takenOver) {
                faults += "mirror " + std::to_string(index) + " left its transfer of generation " +
                          std::to_string((*mirror)->transfers.back().generation) + " open; ";
            }
            if ((*mirror)->startsWhileOpen > 0 || (*mirror)->broken > 0) {
                faults += "mirror " + std::to_string(index) + " broke the protocol; ";
            }
            takenOver = takenOver || !(*mirror)->transfers.empty();
        }
        return faults;
    });
}

// A local client holds a mirrored block in the middle of a large transfer at a slow device's pace,
// for longer than an ending waits; meanwhile the block's mirror ends with no next mirror to take its
// rest: its configuration is cleared (the ending gives up), it is configured anew and then cleared
// before the new mirror is attached (the ending gives up with its carry-over dropped), or the device
// leaves while the ending waits; or it is configured anew, the ending gives up and leaves its transfer
// to the new mirror, and the new mirror, which never has the block, ends as the block is cleared. Once
// the hold ends and all is quiet, the device has let go of the block and each transfer the server
// opened on it was closed (as cancelled, where cut), its generation word never went back, and every
// packet kept the protocol.
TEST_F(RemoteMirrorEndingTest, AnEndingThatGaveUpClosesItsTransferWhenNoNextMirrorTakesTheRest) {
    const uint64_t kSize = 32u << 20;
    const uint64_t kChunk = 256u << 10;
    enum class Ending { kCleared, kConfiguredThenCleared, kDeviceLeaves, kLeftOpenThenCleared };
    struct Case {
        const char* what;
        Ending ending;
    };
    int serial = 0;
    for (const Case& c : {Case{"cleared", Ending::kCleared},
                          Case{"configured anew, then cleared", Ending::kConfiguredThenCleared},
                          Case{"the device leaves", Ending::kDeviceLeaves},
                          Case{"left open for the new mirror, then cleared", Ending::kLeftOpenThenCleared}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        device.receiveBuffer = 64 * 1024;
        std::unique_ptr<SharedMemoryAccessor> writer = MakeBlock(Configuration(kChunk, false), kSize);
        const std::string name = writer->GetName();
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(device, *writer));
        device.AttachSyncs();
        device.mirrors.Pace(4u << 20);
        device.mirrors.Start();
        auto received = [&] {
            return device.mirrors.Inspect(name,
                                          [](const MirroringDevice::Block* block) { return block->copy.received; });
        };
        ASSERT_NE(WriteWhole(*writer, Pattern(serial, kSize)), 0u);
        ASSERT_TRUE(testsupport::WaitFor([&] { return received() >= kChunk; }, std::chrono::seconds(30)));

        SharedMemoryAccessor holder(client->GetPipe(), name, false);
        ASSERT_TRUE(holder.Reset());
        testclient::ClientHold hold(holder);
        ASSERT_TRUE(hold.WaitUntilHeld());
        qz::tsy::ClearPortableSharedMemoryConfiguration clear;
        clear.set_name(name);
        qz::tsy::SetPortableSharedMemoryConfiguration set;
        set.set_name(name);
        *set.mutable_configuration() = Configuration(2 * kChunk, false);
        const std::string ending = "Ending the mirror of '" + name + "' on " + device.serial;
        if (c.ending == Ending::kLeftOpenThenCleared) {
            // Answered once the old mirror gave up and the new one, which waits for the block, is attached.
            EXPECT_NE(frontEnd->Exchange(set, 120000), nullptr);
            ASSERT_TRUE(testsupport::WaitFor(
                [&] {
                    return device.mirrors.Inspect(name, [](const MirroringDevice::Block* block) {
                        return block->told && block->mirrors.size() == 2;
                    });
                },
                std::chrono::seconds(30)))
                << "the new mirror was not connected";
        }
        if (c.ending == Ending::kCleared || c.ending == Ending::kLeftOpenThenCleared) {
            qz::tsy::ClearPortableSharedMemoryConfiguration::Reply cleared;
            EXPECT_TRUE(frontEnd->Request(clear, cleared, 120000));
        } else if (c.ending == Ending::kConfiguredThenCleared) {
            auto configured = std::async(std::launch::async, [&] { return frontEnd->Exchange(set, 120000); });
            ASSERT_TRUE(server.WaitForStdout(ending));
            qz::tsy::ClearPortableSharedMemoryConfiguration::Reply cleared;
            EXPECT_TRUE(client->Request(clear, cleared, 120000));
            EXPECT_NE(configured.get(), nullptr);
        } else {
            auto configured = std::async(std::launch::async, [&] { return frontEnd->Exchange(set, 120000); });
            ASSERT_TRUE(server.WaitForStdout(ending));
            // Once the device took what was queued for it: the mirror has room for its STOP.
            uint64_t seen = 0;
            ASSERT_TRUE(testsupport::WaitFor(
                [&] {
                    const uint64_t now = received();
                    const bool still = now == seen;
                    seen = now;
                    return still;
                },
                std::chrono::seconds(30), milliseconds(1500)));
            // From a client of its own: the front end's next request waits for the change's answer.
            qz::tsy::DisconnectRemoteDevice disconnect;
            disconnect.set_device_id(device.serial);
            qz::tsy::DisconnectRemoteDevice::Reply disconnected;
            EXPECT_TRUE(client->Request(disconnect, disconnected, 60000));
            configured.get();
        }
        hold.Release();
        const bool letGo = testsupport::WaitFor(
            [&] {
                return device.mirrors.Inspect(name, [](const MirroringDevice::Block* block) {
                    return block != nullptr && !block->Mirrored();
                });
            },
            std::chrono::seconds(30));
        device.mirrors.Stop();
        EXPECT_TRUE(letGo) << "the device still mirrors the block";
        EXPECT_EQ(UnclosedTransfers(device.mirrors, name), "");
        const int wentBack =
            device.mirrors.Inspect(name, [](const MirroringDevice::Block* block) { return block->copy.wentBack; });
        EXPECT_EQ(wentBack, 0) << "the device's generation word went back";
        EXPECT_TRUE(device.mirrors.Fits());
        EXPECT_EQ(LastCommandFor(device.socketServer, name), "MUM");
        EXPECT_TRUE(DeleteBlock(name));
        if (c.ending != Ending::kDeviceLeaves) {
            // The next case's device is the only one the tool lists.
            EXPECT_TRUE(Disconnect(device.serial));
        }
    }
}

}  // namespace
