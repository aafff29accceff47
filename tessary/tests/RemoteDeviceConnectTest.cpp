// A connect of a connected device, against the real server program, the qzlink stand-in and
// device-server peers: one the device refuses lets go on the device of what it took out of the
// device's mirror, and the device, still listed, is given its blocks again; and whatever way the
// connect goes, the device's new mirrors deliver what the old ones had not.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RemoteMirrorEndingSupport.h"
#include "SharedMemoryAccessor.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "tsyrequests.pb.h"

namespace {

class RemoteDeviceConnectTest : public MirrorEndingTest {};

// The device's work is busy making a block portable (its pairing waits on the bridge tool) while a
// connect of the device is taken and a block mirrored to it is deleted, so that the connect takes
// that block's let-go with the device's live mirrors; then the device refuses the announce. The
// device answers the connect either through the client it has, or through a fresh one because the
// busy work left that client without an answer. Every request is answered; once all is quiet the
// device's last word for the deleted block is a let-go, its last word for every other block a
// mirror the server really runs, and no pairing is left over.
TEST_F(RemoteDeviceConnectTest, ARefusedConnectLetsGoOfWhatItTookAndGivesTheRestAgain) {
    struct Case {
        const char* what;
        bool stopsAnswering;  // the busy work's second device port is never answered
    };
    int serial = 0;
    for (const Case& c : {Case{"through the client it has", false}, Case{"through a fresh client", true}}) {
        SCOPED_TRACE(c.what);
        RemoteDevice& device = AddDevice("DEV" + std::to_string(++serial));
        const qz::tsy::PortableSharedMemoryConfiguration configuration = Configuration(1024, false);
        std::unique_ptr<SharedMemoryAccessor> kept = MakeBlock(configuration);
        std::unique_ptr<SharedMemoryAccessor> deleted = MakeBlock(configuration);
        auto added = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("added"), false);
        ASSERT_TRUE(added->Create(kBlockSize));
        SetDevices({&device});
        ASSERT_TRUE(Connect(device));
        SyncDevicePeer* first = NewestMirrorOf(device, kept->GetName());
        ASSERT_NE(first, nullptr);
        ASSERT_NO_FATAL_FAILURE(WriteUntilMirrored(*kept, *first));

        standIn.AddHang({"reverse", "--no-rebind"});
        standIn.ClearCalls();
        if (c.stopsAnswering) {
            device.socketServer.QueueProtocolReply("GET");
            device.socketServer.QueueSilence("GET");
        }
        device.socketServer.QueueReply("TSY", "NAKnot now");
        testclient::PipelinedClient requests(server.GetAddressText());
        ASSERT_TRUE(SendTaken(server, requests, Portable(added->GetName(), configuration), "added"));
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return !standIn.CallsStartingWith({"-s", device.serial, "reverse", "--no-rebind"}).empty(); }));
        qz::tsy::ConnectRemoteDevice connect;
        connect.set_device_id(device.serial);
        connect.set_port(device.socketServer.Port());
        ASSERT_TRUE(SendTaken(server, requests, connect, "connect"));
        ASSERT_TRUE(DeleteBlock(deleted->GetName()));
        standIn.ClearRules();
        std::map<std::string, std::string> answers = AnswersAttaching(requests, 2, device);
        const std::string addedAnswer = c.stopsAnswering ? "Failed to connect sync pipes for " + added->GetName()
                                                         : Portable("", configuration).GetTypeName() + ".Reply";
        EXPECT_EQ(answers["added"], addedAnswer);
        EXPECT_EQ(answers["connect"], "Failed to announce the Yarrowind Server to remote device");

        // Quiet once the device's pairings are those of its two mirrors, each given after its let-go.
        const bool quiet = testsupport::WaitFor([&] {
            device.AttachSyncs();
            return SyncMappingsOf(device) == 4 && LastCommandFor(device.socketServer, deleted->GetName()) == "MUM" &&
                   LastCommandFor(device.socketServer, kept->GetName()) == "MEM" &&
                   LastCommandFor(device.socketServer, added->GetName()) == "MEM";
        }, std::chrono::seconds(30));
        ASSERT_TRUE(quiet) << SyncMappingsOf(device) << " pairings; last word for the deleted block: '"
                           << LastCommandFor(device.socketServer, deleted->GetName()) << "', the kept one: '"
                           << LastCommandFor(device.socketServer, kept->GetName()) << "', the added one: '"
                           << LastCommandFor(device.socketServer, added->GetName()) << "'";
        // Each newest mirror is one the server runs: it asks for its block, and a write reaches it.
        // No mirror before it was dropped untold: a block is never given twice without a let-go.
        for (SharedMemoryAccessor* writer : {kept.get(), added.get()}) {
            const std::vector<std::string> told = CommandsFor(device.socketServer, writer->GetName());
            EXPECT_EQ(std::adjacent_find(told.begin(), told.end(),
                                         [](const std::string& one, const std::string& next) {
                                             return one == "MEM" && next == "MEM";
                                         }),
                      told.end())
                << writer->GetName() << " was given again while the device still held it";
            SyncDevicePeer* newest = NewestMirrorOf(device, writer->GetName());
            ASSERT_NE(newest, nullptr) << writer->GetName();
            Packet packet;
            EXPECT_TRUE(newest->Receive(packet) && packet.bytes == SyncDevicePeer::SyncRequest()) << writer->GetName();
        }
        SyncDevicePeer* newest = NewestMirrorOf(device, kept->GetName());
        Drain(*newest);
        const std::string bytes = Pattern(serial);
        ASSERT_TRUE(Write(*kept, bytes));
        EXPECT_EQ(ReceiveTransfer(*newest, false, 1024), bytes);
        EXPECT_TRUE(DeleteBlock(kept->GetName()));
        EXPECT_TRUE(DeleteBlock(added->GetName()));
        // The next case's device is the only one the tool lists.
        EXPECT_TRUE(Disconnect(device.serial));
    }
}

// The device is connected again while its mirror owes it what a local client keeps from it: a
// write announced while the client holds the block (the device accepts the connect's announce, or
// refuses it and is given its blocks by its next follow), the rest of a large transfer the mirror
// had half sent when the client took the block, or the rest of such a transfer whose old mirror
// gave up behind the hold, its block configured anew, and whose new mirror took it over. Once the
// hold ends, the device holds the block as it is now, under its generation, by its newest mirror,
// every transfer the server opened on it was closed, and its readers were never let in to the
// block at that generation before all of it arrived: the rest goes under the transfer left open.
TEST_F(RemoteDeviceConnectTest, AConnectOfAConnectedDeviceHandsWhatWasNotDeliveredToItsNextMirror) {
    enum class Owed { kAnnouncedThenAccepted, kAnnouncedThenRefused, kRestOfAHalfSentTransfer, kRestOfAnEnding };
    struct Case {
        const char* what;
        Owed owed;
    };
    int serial = 0;
    for (const Case& c : {Case{"a write announced while held; the device accepts", Owed::kAnnouncedThenAccepted},
                          Case{"a write announced while held; the device refuses", Owed::kAnnouncedThenRefused},
                          Case{"the rest of a half-sent transfer", Owed::kRestOfAHalfSentTransfer},
                          Case{"the rest of a transfer taken over from an ending", Owed::kRestOfAnEnding}}) {
        SCOPED_TRACE(c.what);
        std::string whole;
        uint64_t wholeGeneration = 0;
        if (c.owed == Owed::kRestOfAHalfSentTransfer || c.owed == Owed::kRestOfAnEnding) {
            ASSERT_NO_FATAL_FAILURE(HoldMidTransfer("DEV" + std::to_string(++serial)));
            whole = written;
            wholeGeneration = writtenGeneration;
            if (c.owed == Owed::kRestOfAnEnding) {
                ASSERT_TRUE(ConfiguredAnewPastTheHold());
            }
        } else {
            const uint64_t size = 256u << 10;
            ASSERT_NO_FATAL_FAILURE(MirrorStarted("DEV" + std::to_string(++serial), size));
            whole = Pattern(serial, size);
            // The hold writes the block's bytes under the generation it had.
            std::string before;
            ASSERT_TRUE(ReadBlock(*holder, before, wholeGeneration));
            uint64_t announced = 0;
            hold = std::make_unique<testclient::ClientHold>(*holder, [&](char* data) {
                std::memcpy(data, whole.data(), size);
                announced = holder->NextGeneration();
            });
            ASSERT_TRUE(hold->WaitUntilHeld());
            ASSERT_TRUE(Announce(*writer, 0, size, announced));
            ASSERT_TRUE(server.WaitForStderr("SharedMemorySync for " + name + ": the block was held",
                                             std::chrono::seconds(30)));
        }
        device->mirrors.Expect(name, whole, wholeGeneration);
        if (c.owed == Owed::kAnnouncedThenRefused) {
            device->socketServer.QueueReply("TSY", "NAKnot now");
        }
        ASSERT_TRUE(ConnectAnew());
        // Judged by the newest mirror: the one the connect made, once the device followed it.
        ASSERT_TRUE(device->mirrors.WaitUntilFollowed());
        hold->Release();

        SharedMemoryAccessor reader(client->GetPipe(), name, false);
        ASSERT_TRUE(reader.Reset());
        std::string bytes;
        uint64_t generation = 0;
        ASSERT_TRUE(ReadBlock(reader, bytes, generation));
        EXPECT_EQ(generation, wholeGeneration);
        std::string held;
        const bool holds = testsupport::WaitFor(
            [&] {
                return device->mirrors.Inspect(name, [&](const MirroringDevice::Block* block) {
                    held = HeldAgainst(block->copy, bytes, generation);
                    return block->Settled() && block->copy.committed && block->copy.generation == generation &&
                           block->copy.bytes == bytes;
                });
            },
            std::chrono::seconds(60));
        device->mirrors.Stop();
        EXPECT_TRUE(holds) << held;
        EXPECT_EQ(UnclosedTransfers(device->mirrors, name), "");
        const int early =
            device->mirrors.Inspect(name, [](const MirroringDevice::Block* block) { return block->copy.early; });
        EXPECT_EQ(early, 0) << "the device's readers were let in before all of the block arrived";
        EXPECT_TRUE(device->mirrors.Fits());
        EXPECT_TRUE(DeleteBlock(name));
        EXPECT_TRUE(Disconnect(device->serial));
    }
}

}  // namespace
