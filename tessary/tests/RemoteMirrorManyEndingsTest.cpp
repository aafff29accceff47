// Many mirrors of one device that end at once, with the real server, the qzlink stand-in and the
// device's mirroring side: ten blocks cleared, configured anew or let go of as the device leaves,
// while the device takes nothing, or while a local client holds every block and the device reads.
// The endings and the settling of what they left open wait side by side: every request is answered
// within about one ending's wait, not one wait per block, and the main loop serves meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "RemoteMirrorEndingSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kBlocks = 10;
const uint64_t kManyBlock = 16u << 20;

class RemoteMirrorManyEndingsTest : public RemoteMirrorDevicesTest {
protected:
    // Ten blocks mirrored to a new device `serial` with a small receive buffer, written whole while
    // the device does not read, again and again until every mirror paused in the middle of its
    // transfer (what the queues and relays on the way hold depends on the system's buffers). With
    // `held`, a local client then holds every block and the device reads again: what the mirrors
    // sent drains, and the rest of each transfer waits for its block.
    void TenMirrorsStalled(const std::string& serial, bool held) {
        device = &AddDevice(serial);
        device->receiveBuffer = 64 * 1024;
        writers.clear();
        names.clear();
        for (int i = 0; i < kBlocks; ++i) {
            writers.push_back(MakeBlock(Configuration(kLargeChunk, false), kManyBlock));
            names.push_back(writers.back()->GetName());
        }
        SetDevices({device});
        const Clock::time_point connecting = Clock::now();
        ASSERT_TRUE(Connect(*device));
        connectTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connecting);
        for (int i = 0; i < kBlocks; ++i) {
            SyncDevicePeer* peer = NewestMirrorOf(*device, names[i]);
            ASSERT_NE(peer, nullptr);
            ASSERT_NO_FATAL_FAILURE(WriteUntilMirrored(*writers[i], *peer));
        }
        device->mirrors.Hold(true);
        device->mirrors.Start();
        for (int i = 0; i < kBlocks; ++i) {
            ASSERT_NE(WriteWhole(*writers[i], Pattern(i + 1, kManyBlock)), 0u);
        }
        for (int i = 0; i < kBlocks; ++i) {
            const std::string paused = "SharedMemorySync for " + names[i] + ": the device takes nothing; paused";
            int writes = 0;
            ASSERT_TRUE(testsupport::WaitFor(
                [&] {
                    if (server.ReadStderr().find(paused) != std::string::npos) {
                        return true;
                    }
                    EXPECT_NE(WriteWhole(*writers[i], Pattern(i + 1 + kBlocks * ++writes, kManyBlock)), 0u);
                    return false;
                },
                std::chrono::seconds(60), std::chrono::milliseconds(1500)))
                << names[i] << " never paused";
        }
        holds.clear();
        holders.clear();
        if (!held) {
            return;
        }
        for (const std::string& name : names) {
            holders.push_back(std::make_unique<SharedMemoryAccessor>(client->GetPipe(), name, false));
            ASSERT_TRUE(holders.back()->Reset());
            holds.push_back(std::make_unique<testclient::ClientHold>(*holders.back()));
            ASSERT_TRUE(holds.back()->WaitUntilHeld());
        }
        device->mirrors.Hold(false);
        // Until the device took everything the mirrors sent before the holds: from here on, they
        // get nowhere.
        auto received = [&] {
            uint64_t all = 0;
            for (const std::string& name : names) {
                all += device->mirrors.Inspect(
                    name, [](const MirroringDevice::Block* block) { return block != nullptr ? block->copy.received : 0; });
            }
            return all;
        };
        uint64_t seen = 0;
        ASSERT_TRUE(testsupport::WaitFor(
            [&] {
                const uint64_t now = received();
                const bool still = now == seen;
                seen = now;
                return still;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(1500)));
    }

    // Sends every request at once (each waits until the server took it) and the time until the
    // last answer, or a failure naming the answers that did not come or were errors.
    ::testing::AssertionResult AnsweredAll(const std::vector<std::unique_ptr<MessageLite>>& requests,
                                           std::chrono::milliseconds& first, std::chrono::milliseconds& took) {
        testclient::PipelinedClient pipelined(server.GetAddressText());
        const Clock::time_point sent = Clock::now();
        for (size_t i = 0; i < requests.size(); ++i) {
            if (!SendTaken(server, pipelined, *requests[i], "client-" + std::to_string(i))) {
                return ::testing::AssertionFailure() << "request " << i << " was not taken";
            }
        }
        std::string errors;
        size_t answered = 0;
        const bool all = testsupport::WaitFor(
            [&] {
                const testclient::PipelinedClient::Answer answer = pipelined.Receive(50);
                if (!answer.type.empty()) {
                    if (answered == 0) {
                        first = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
                    }
                    ++answered;
                    errors += answer.ErrorText().empty() ? "" : answer.ErrorText() + "; ";
                }
                return answered == requests.size();
            },
            std::chrono::seconds(180), std::chrono::milliseconds(1));
        took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        if (!all || !errors.empty()) {
            return ::testing::AssertionFailure() << answered << " of " << requests.size() << " answered; " << errors;
        }
        return ::testing::AssertionSuccess();
    }

    RemoteDevice* device = nullptr;
    // How long connecting the device took, its ten pairings made through the bridge tool.
    std::chrono::milliseconds connectTook{0};
    std::vector<std::unique_ptr<SharedMemoryAccessor>> writers;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<SharedMemoryAccessor>> holders;
    std::vector<std::unique_ptr<testclient::ClientHold>> holds;
};

// Ten mirrors of one device end at once: every block's configuration is cleared or set anew (ten
// requests at once), or the device leaves; the device takes nothing, or it reads while a local
// client holds every block. Each request is answered within about one ending's wait per follow of
// the device (they took two waits per block: up to two minutes), besides what the bridge tool costs
// for the pairings, other clients are served meanwhile, the device is told to let go of every old
// mirror, and where the device reads, each transfer open on it was closed first.
TEST_F(RemoteMirrorManyEndingsTest, TheEndingsOfOneDeviceWaitSideBySide) {
    enum class Change { kCleared, kConfiguredAnew, kDeviceLeaves };
    struct Case {
        const char* what;
        Change change;
        bool held;
    };
    int serial = 0;
    for (const Case& c : {Case{"cleared, the device takes nothing", Change::kCleared, false},
                          Case{"configured anew, the device takes nothing", Change::kConfiguredAnew, false},
                          Case{"the device leaves, taking nothing", Change::kDeviceLeaves, false},
                          Case{"cleared, the blocks held", Change::kCleared, true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(TenMirrorsStalled("DEV" + std::to_string(++serial), c.held));
        std::vector<std::unique_ptr<MessageLite>> requests;
        if (c.change == Change::kDeviceLeaves) {
            auto disconnect = std::make_unique<qz::tsy::DisconnectRemoteDevice>();
            disconnect->set_device_id(device->serial);
            requests.push_back(std::move(disconnect));
        }
        for (int i = 0; i < kBlocks && c.change != Change::kDeviceLeaves; ++i) {
            if (c.change == Change::kCleared) {
                auto clear = std::make_unique<qz::tsy::ClearPortableSharedMemoryConfiguration>();
                clear->set_name(names[i]);
                requests.push_back(std::move(clear));
            } else {
                requests.push_back(std::make_unique<qz::tsy::SetPortableSharedMemoryConfiguration>(
                    Portable(names[i], Configuration(2 * kLargeChunk, false))));
            }
        }
        testclient::PingWatch pings(server.GetAddressText());
        ASSERT_TRUE(pings.WaitUntilLive());
        std::chrono::milliseconds first(0);
        std::chrono::milliseconds took(0);
        EXPECT_TRUE(AnsweredAll(requests, first, took));
        const std::chrono::milliseconds slowestPing = pings.Stop();
        RecordProperty(std::string("first answer ms, ") + c.what, static_cast<int>(first.count()));
        RecordProperty(std::string("last answer ms, ") + c.what, static_cast<int>(took.count()));
        RecordProperty(std::string("slowest Ping answer ms, ") + c.what, static_cast<int>(slowestPing.count()));
        // Besides the waits, the device's ten pairings are removed (and, for a change, made anew)
        // through the bridge tool, whose runs a busy machine makes slow: each as slow as the
        // connect that made them.
        const int64_t pairings = connectTook.count() * (c.change == Change::kConfiguredAnew ? 2 : 1);
        RecordProperty(std::string("connect ms, ") + c.what, static_cast<int>(connectTook.count()));
        EXPECT_LT(took.count(), 20000 + pairings) << "the endings waited one after another";
        EXPECT_LT(slowestPing.count(), testclient::kServedWithin.count());
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const std::vector<std::string> told = CommandsFor(device->socketServer, name);
            const bool remade = c.change == Change::kConfiguredAnew;
            // The old mirror let go of before the new one was given.
            EXPECT_TRUE(told.size() >= 2 && told[told.size() - (remade ? 2 : 1)] == "MUM");
        }
        holds.clear();
        if (c.held) {
            for (const std::string& name : names) {
                EXPECT_TRUE(testsupport::WaitFor(
                    [&] {
                        return device->mirrors.Inspect(name, [](const MirroringDevice::Block* block) {
                            return block != nullptr && !block->told && block->Current() == nullptr;
                        });
                    },
                    std::chrono::seconds(60)))
                    << name << ": the device still reads a mirror of the block";
            }
            for (const std::string& name : names) {
                EXPECT_EQ(UnclosedTransfers(device->mirrors, name), "") << name;
                // Closed before the device was told to let go: its STOP had left the server's queues.
                EXPECT_NE(server.ReadStdout().find("The transfer of '" + name + "' under way on " + device->serial +
                                                   " was closed as cancelled"),
                          std::string::npos)
                    << name;
            }
            EXPECT_TRUE(device->mirrors.Fits());
        }
        device->mirrors.Stop();
        for (const std::string& name : names) {
            EXPECT_TRUE(DeleteBlock(name));
        }
        if (c.change != Change::kDeviceLeaves) {
            EXPECT_TRUE(Disconnect(device->serial));
        }
    }
}

}  // namespace
