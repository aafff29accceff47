// What the tests of mirrors that end, or are made anew, share: a block held by a local client in the
// middle of a large transfer to a device, the requests that end its mirror, and the judgement of
// what the device was left with: whether every transfer the server opened on it was closed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "RemoteMirrorTestSupport.h"
#include "SharedMemoryTestSupport.h"

namespace {

// A block larger than what the server's queues and the relays (their socket buffers capped) hold for
// a device, and its chunks.
const uint64_t kLargeBlock = 32u << 20;
const uint64_t kLargeChunk = 256u << 10;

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

class MirrorEndingTest : public RemoteMirrorDevicesTest {
protected:
    // A block of `size` mirrored to a new device `serial`, whose mirroring side reads on a thread of
    // its own (held from the start when `held`), and the accessor a local client holds it with.
    void MirrorStarted(const std::string& serial, uint64_t size, uint64_t chunk = 64u << 10, bool held = false) {
        device = &AddDevice(serial);
        device->receiveBuffer = 64 * 1024;
        writer = MakeBlock(Configuration(chunk, false), size);
        name = writer->GetName();
        ASSERT_NO_FATAL_FAILURE(ConnectMirrored(*device, *writer));
        device->AttachSyncs();
        device->mirrors.Hold(held);
        device->mirrors.Start();
        holder = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), name, false);
        ASSERT_TRUE(holder->Reset());
    }

    // A block of kLargeBlock mirrored to a new device, whose reading is held while the block is
    // written whole, so that the mirror fills its queues and pauses in the middle of the transfer;
    // then a local client holds the block and the device reads again. The transfer's rest waits for
    // the block from here on, for longer than an ending waits for anything. `pace`: the device's
    // from then on (0: as fast as it can).
    void HoldMidTransfer(const std::string& serial, uint64_t pace = 0) {
        // However large the machine lets a socket's buffers grow, the path holds far less than the
        // block: the mirror surely fills its queues.
        standIn.SetRelaySocketBuffer(64 * 1024);
        ASSERT_NO_FATAL_FAILURE(MirrorStarted(serial, kLargeBlock, kLargeChunk, true));
        written = Pattern(static_cast<int>(devices.size()), kLargeBlock);
        writtenGeneration = WriteWhole(*writer, written);
        ASSERT_NE(writtenGeneration, 0u);
        ASSERT_TRUE(
            server.WaitForStderr("SharedMemorySync for " + name + ": the device takes nothing; paused", kBusyWait));
        hold = std::make_unique<testclient::ClientHold>(*holder);
        ASSERT_TRUE(hold->WaitUntilHeld());
        device->mirrors.Pace(pace);
        device->mirrors.Hold(false);
    }

    // Configures the block anew, as a front end does; the answer comes once the device followed.
    std::future<std::unique_ptr<AMessage>> ConfigureAnew() {
        return std::async(std::launch::async, [this] {
            qz::tsy::SetPortableSharedMemoryConfiguration set = Portable(name, Configuration(2 * kLargeChunk, false));
            return frontEnd->Exchange(set, 120000);
        });
    }
    // Connects the device again, as a front end does; true once the connect was answered (the
    // device followed by then), whatever the answer.
    bool ConnectAnew() {
        qz::tsy::ConnectRemoteDevice connect;
        connect.set_device_id(device->serial);
        connect.set_port(device->socketServer.Port());
        return frontEnd->Exchange(connect, 60000) != nullptr;
    }
    // Connects the device by request (anew when it is connected); true only for the request's Reply.
    bool ConnectAccepted() {
        qz::tsy::ConnectRemoteDevice connect;
        connect.set_device_id(device->serial);
        connect.set_port(device->socketServer.Port());
        qz::tsy::ConnectRemoteDevice::Reply connected;
        return frontEnd->Request(connect, connected, 60000);
    }
    bool Clear() {
        qz::tsy::ClearPortableSharedMemoryConfiguration clear;
        clear.set_name(name);
        qz::tsy::ClearPortableSharedMemoryConfiguration::Reply cleared;
        return client->Request(clear, cleared, 120000);
    }
    bool Leave() {
        qz::tsy::DisconnectRemoteDevice disconnect;
        disconnect.set_device_id(device->serial);
        qz::tsy::DisconnectRemoteDevice::Reply disconnected;
        return client->Request(disconnect, disconnected, 60000);
    }
    // How many of the block's mirrors gave up their ending (the server's own line for it).
    int GaveUp() const {
        return testsupport::Occurrences(server.ReadStderr(), "Failed to send wait message for " + name);
    }
    bool WaitUntilGaveUp(int count) const {
        return testsupport::WaitFor([&] { return GaveUp() >= count; }, std::chrono::seconds(60));
    }
    // Once the block's old mirror gave up and its new one, which waits for the block, is attached
    // and followed by the device.
    ::testing::AssertionResult ConfiguredAnewPastTheHold() {
        if (ConfigureAnew().get() == nullptr) {
            return ::testing::AssertionFailure() << "the configuration was not answered";
        }
        if (GaveUp() < 1) {
            return ::testing::AssertionFailure() << "the old mirror's ending did not give up";
        }
        if (!device->mirrors.WaitUntilFollowed(kBusyWait)) {
            return ::testing::AssertionFailure() << "the device did not follow the new mirror's MEM";
        }
        return ::testing::AssertionSuccess();
    }

    // Whether the device followed every MEM and MUM the server sent it for the block so far, and
    // `look` (when given) holds for what it holds of the block then. What the device's model shows
    // before it followed the server's last word is no sign of what the server did.
    bool Followed(const std::function<bool(const MirroringDevice::Block&)>& look = nullptr) {
        return FollowedFor(name, look);
    }
    bool FollowedFor(const std::string& block,
                     const std::function<bool(const MirroringDevice::Block&)>& look = nullptr) {
        const std::vector<std::string> told = CommandsFor(device->socketServer, block);
        const size_t mems = static_cast<size_t>(std::count(told.begin(), told.end(), "MEM"));
        const bool mirrored = !told.empty() && told.back() == "MEM";
        return device->mirrors.Inspect(block, [&](const MirroringDevice::Block* held) {
            return held != nullptr && held->mirrors.size() == mems && held->told == mirrored &&
                   (!look || look(*held));
        });
    }

    // Once the hold ended and all is quiet: the device let go of the block (followed the last MUM
    // the server sent it for the block, and read its last mirror until quiet since), each transfer
    // the server opened on it was closed (or taken over), its generation word never went back, and
    // every packet kept the protocol.
    void ExpectLetGoWithEveryTransferClosed() {
        hold->Release();
        ExpectLetGoOf({name});
    }
    // The same for each of `names`, blocks the device was given; a transfer of a block of
    // `mayStayOpen` may be left open (the rest is judged all the same).
    void ExpectLetGoOf(const std::vector<std::string>& names, const std::vector<std::string>& mayStayOpen = {}) {
        const auto letGo = [&](const std::string& block) {
            return LastCommandFor(device->socketServer, block) == "MUM" &&
                   FollowedFor(block, [](const MirroringDevice::Block& held) { return held.Current() == nullptr; });
        };
        testsupport::WaitFor(
            [&] {
                for (const std::string& block : names) {
                    if (!letGo(block)) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(60));
        std::vector<char> let(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            let[i] = letGo(names[i]) ? 1 : 0;
        }
        device->mirrors.Stop();
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_TRUE(let[i]) << "the device still reads a mirror of the block";
            const std::string unclosed = UnclosedTransfers(device->mirrors, names[i]);
            if (std::find(mayStayOpen.begin(), mayStayOpen.end(), names[i]) == mayStayOpen.end()) {
                EXPECT_EQ(unclosed, "");
            } else {
                EXPECT_EQ(unclosed.find("broke the protocol"), std::string::npos) << unclosed;
            }
            const int wentBack = device->mirrors.Inspect(
                names[i], [](const MirroringDevice::Block* block) { return block == nullptr ? 0 : block->copy.wentBack; });
            EXPECT_EQ(wentBack, 0) << "the device's generation word went back";
            EXPECT_EQ(LastCommandFor(device->socketServer, names[i]), "MUM");
        }
        EXPECT_TRUE(device->mirrors.Fits());
    }

    // A block of kBlockSize that a local client makes, not portable yet.
    std::unique_ptr<SharedMemoryAccessor> PlainBlock() {
        auto block = std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("plain"), false);
        EXPECT_TRUE(block->Create(kBlockSize));
        return block;
    }
    // Makes the block portable, as a front end does; the answer comes once the device followed.
    std::future<std::unique_ptr<AMessage>> MakePortable(const std::string& block) {
        return std::async(std::launch::async, [this, block] {
            return frontEnd->Exchange(Portable(block, Configuration(64u << 10, false)), 60000);
        });
    }

    RemoteDevice* device = nullptr;
    std::unique_ptr<SharedMemoryAccessor> writer;
    std::string name;
    std::unique_ptr<SharedMemoryAccessor> holder;
    std::unique_ptr<testclient::ClientHold> hold;
    // What HoldMidTransfer wrote into the block, and the generation it wrote it under.
    std::string written;
    uint64_t writtenGeneration = 0;
};

}  // namespace
