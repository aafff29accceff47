// How a block's mirror on a device ends when no next mirror takes its rest, with the real server,
// the qzlink stand-in and the device's mirroring side: every transfer a mirror opened on the device
// is closed by the time the device lets go of the block, also when the ending gave up on a block a
// local client holds, unless a later mirror of the block took the rest over under a START of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RemoteMirrorEndingSupport.h"
#include "SocketServerClient.h"

namespace {

using std::chrono::milliseconds;

class RemoteMirrorEndingTest : public MirrorEndingTest {
protected:
    // A server of its own for the next case, once the one before stopped.
    void StartAgain() {
        ASSERT_TRUE(server.Start({"-V4", "-P", "0"})) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddressText());
        frontEnd = std::make_unique<TestClient>(server.GetAddressText());
    }
    // Stops the server (SIGTERM), which ends within its one device time-out for its devices and a
    // little more for the rest of its stop.
    void StopWithinTheDeviceTimeOut() {
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(server.GetPid(), SIGTERM), 0);
        int exitCode = -1;
        EXPECT_TRUE(server.WaitForExit(exitCode, std::chrono::seconds(60)));
        EXPECT_LT(std::chrono::steady_clock::now() - signalled,
                  milliseconds(SocketServerClient::kMemoryTimeoutMs + 5000));
    }
    // Whether the stop set out to close the block's transfer left open on the device through a
    // pairing, and the bridge tool's run that maps that pairing was cut by the stop's limit of 1 s a
    // run (the server says so): the pairing was never given, and the transfer stays open, which is
    // what the stop's limits allow on a machine too busy to run the tool within them.
    bool PairingCutAtTheStop() const {
        const std::string said = server.ReadStdout() + server.ReadStderr();
        if (said.find("Connecting memory '" + name + "' to " + device->serial + " to close the transfer left open") ==
            std::string::npos) {
            return false;
        }
        const std::string cut = "qzlink did not finish within 1000 ms and is killed: ";
        for (size_t at = said.find(cut); at != std::string::npos; at = said.find(cut, at + 1)) {
            const std::string line = said.substr(at, said.find('\n', at) - at);
            if (line.find("-s " + device->serial + " ") != std::string::npos &&
                line.find("--no-rebind") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The block, when its transfer may stay open on the device for the stop's limit alone (see
    // PairingCutAtTheStop): the device was given no mirror after its `mems` MEMs before the stop.
    // Once it was given the pairing, the stop must close the transfer through it.
    std::vector<std::string> OpenForTheStopsLimit(size_t mems, const std::string& what) {
        const bool cut = PairingCutAtTheStop() && device->socketServer.Frames("MEM").size() == mems;
        RecordProperty("the stop's pairing cut by the tool's limit, " + what, cut ? 1 : 0);
        return cut ? std::vector<std::string>{name} : std::vector<std::string>{};
    }
    // The names of `blocks` that the device was given (a MEM came for them).
    std::vector<std::string> Given(const std::vector<std::string>& blocks) const {
        std::vector<std::string> given;
        for (const std::string& block : blocks) {
            if (!CommandsFor(device->socketServer, block).empty()) {
                given.push_back(block);
            }
        }
        return given;
    }
};

// The block's mirror ends, while its transfer waits for the held block, with no next mirror to take
// its rest: its configuration is cleared (the ending gives up), it is configured anew and then
// cleared before the new mirror is attached (the ending gives up, its carry-over given up first),
// or the device leaves while the ending waits (the ending is cut).
TEST_F(RemoteMirrorEndingTest, AnEndingThatGaveUpClosesItsTransferWhenNoNextMirrorTakesTheRest) {
    enum class Ending { kCleared, kConfiguredThenCleared, kDeviceLeaves };
    struct Case {
        const char* what;
        Ending ending;
    };
    int serial = 0;
    for (const Case& c : {Case{"cleared", Ending::kCleared},
                          Case{"configured anew, then cleared", Ending::kConfiguredThenCleared},
                          Case{"the device leaves", Ending::kDeviceLeaves}}) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(HoldMidTransfer("DEV" + std::to_string(++serial)));
        const std::string ending = "Ending the mirror of '" + name + "' on " + device->serial;
        if (c.ending == Ending::kCleared) {
            EXPECT_TRUE(Clear());
            EXPECT_EQ(GaveUp(), 1);
        } else if (c.ending == Ending::kConfiguredThenCleared) {
            auto configured = ConfigureAnew();
            ASSERT_TRUE(server.WaitForStdout(ending, kBusyWait));
            EXPECT_TRUE(Clear());
            EXPECT_NE(configured.get(), nullptr);
            EXPECT_EQ(GaveUp(), 1);
        } else {
            auto configured = ConfigureAnew();
            ASSERT_TRUE(server.WaitForStdout(ending, kBusyWait));
            EXPECT_TRUE(Leave());
            configured.get();
            EXPECT_TRUE(server.WaitForStdout("Cutting short the ending mirror of '" + name + "' on " + device->serial,
                                              kBusyWait));
        }
        ExpectLetGoWithEveryTransferClosed();
        EXPECT_TRUE(DeleteBlock(name));
        if (c.ending != Ending::kDeviceLeaves) {
            // The next case's device is the only one the tool lists.
            EXPECT_TRUE(Disconnect(device->serial));
        }
    }
}

// The old mirror gave up behind the held block and left its transfer open to the new one, whose
// pairing is being made (the tool hangs on its read pairing): meanwhile the block is cleared or
// deleted, or the device leaves, so that the new mirror is never attached. Or the device leaves
// while it is told to let go of the old mirror (the tool hangs on removing that mirror's read
// pairing), right after the old mirror's transfer was left to the new one. Given to the device all
// the same, the new mirror's pairing closes the transfer before the device lets go of it.
TEST_F(RemoteMirrorEndingTest, ATransferLeftToANextMirrorNeverAttachedIsClosedThroughItsPairing) {
    enum class Ending { kCleared, kDeleted, kDeviceLeaves };
    struct Case {
        const char* what;
        Ending ending;
        const MessageLite& request;
        // The tool's run that hangs while the request is taken.
        std::vector<std::string> hang;
        // The mirror is made anew by a connect of the connected device, not by a new configuration.
        bool connectAnew = false;
    };
    const qz::tsy::ClearPortableSharedMemoryConfiguration clear;
    const qz::tsy::DeleteServerSharedMemory remove;
    const qz::tsy::DisconnectRemoteDevice disconnect;
    const std::vector<std::string> newPairing{"reverse", "--no-rebind"};
    const std::vector<std::string> oldPairingRemoved{"reverse", "--remove"};
    int serial = 0;
    for (const Case& c : {Case{"cleared", Ending::kCleared, clear, newPairing},
                          Case{"deleted", Ending::kDeleted, remove, newPairing},
                          Case{"the device leaves", Ending::kDeviceLeaves, disconnect, newPairing},
                          Case{"the device leaves while told to let go of the old mirror", Ending::kDeviceLeaves,
                               disconnect, oldPairingRemoved},
                          Case{"the device leaves while a connect anew tells it to let go of the old mirror",
                               Ending::kDeviceLeaves, disconnect, oldPairingRemoved, true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(HoldMidTransfer("DEV" + std::to_string(++serial)));
        standIn.ClearCalls();
        standIn.AddHang(c.hang);
        auto configured = std::async(std::launch::async,
                                     [&] { return c.connectAnew ? ConnectAnew() : ConfigureAnew().get() != nullptr; });
        if (!c.connectAnew) {
            ASSERT_TRUE(WaitUntilGaveUp(1));
        }
        std::vector<std::string> hanging{"-s", device->serial};
        hanging.insert(hanging.end(), c.hang.begin(), c.hang.end());
        ASSERT_TRUE(testsupport::WaitFor([&] { return !standIn.CallsStartingWith(hanging).empty(); },
                                         std::chrono::seconds(30)));
        // The change is taken while the tool hangs.
        const std::string taken = "got message: " + c.request.GetTypeName();
        const int before = testsupport::Occurrences(server.ReadStdout(), taken);
        auto changed = std::async(std::launch::async, [&] {
            return c.ending == Ending::kCleared ? Clear() : c.ending == Ending::kDeleted ? DeleteBlock(name) : Leave();
        });
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return testsupport::Occurrences(server.ReadStdout(), taken) > before; }, kBusyWait));
        standIn.ClearRules();
        EXPECT_TRUE(changed.get());
        configured.get();
        ExpectLetGoWithEveryTransferClosed();
        if (c.ending != Ending::kDeleted) {
            EXPECT_TRUE(DeleteBlock(name));
        }
        if (c.ending != Ending::kDeviceLeaves) {
            EXPECT_TRUE(Disconnect(device->serial));
        }
    }
}

// The block's mirror is made anew while its transfer waits for the held block: the block is
// configured anew (the old mirror gives up), or the device is connected anew (its old mirror is let
// go of at once); either way the old mirror leaves its transfer open to the new one, which waits
// for the block too. Before the new mirror sent a START of its own, it ends with no next mirror to
// take the rest: the block is cleared (also after the device sent a transfer of its own through the
// new mirror, under a later generation than the one left open), the device leaves, or the block is
// deleted. The new mirror closes what it took over, at the device's later generation where there is
// one.
TEST_F(RemoteMirrorEndingTest, ATransferLeftToTheNextMirrorIsClosedWhenThatMirrorEndsBeforeItsStart) {
    enum class MadeAnew { kConfigured, kConnected };
    enum class Ending { kCleared, kDeviceWroteThenCleared, kDeviceLeaves, kDeleted };
    struct Case {
        const char* what;
        MadeAnew madeAnew;
        Ending ending;
    };
    int serial = 0;
    for (const Case& c : {Case{"cleared", MadeAnew::kConfigured, Ending::kCleared},
                          Case{"the device wrote, then cleared", MadeAnew::kConfigured, Ending::kDeviceWroteThenCleared},
                          Case{"the device leaves", MadeAnew::kConfigured, Ending::kDeviceLeaves},
                          Case{"deleted", MadeAnew::kConfigured, Ending::kDeleted},
                          Case{"connected anew, then cleared", MadeAnew::kConnected, Ending::kCleared}}) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(HoldMidTransfer("DEV" + std::to_string(++serial)));
        if (c.madeAnew == MadeAnew::kConfigured) {
            ASSERT_TRUE(ConfiguredAnewPastTheHold());
        } else {
            // Answered once the device's new mirror of the block is attached.
            ASSERT_TRUE(ConnectAnew());
        }
        if (c.ending == Ending::kDeviceWroteThenCleared) {
            // The new mirror takes it in as soon as it comes (it waits for the block), long before
            // its ending gives up; the device sends it once it followed the new mirror's MEM.
            ASSERT_TRUE(testsupport::WaitFor([&] { return Followed(); }, kBusyWait));
            ASSERT_TRUE(device->mirrors.SendTransfer(name, 1000, 0, Pattern(serial, kLargeChunk)));
        }
        if (c.ending == Ending::kCleared || c.ending == Ending::kDeviceWroteThenCleared) {
            const int before = GaveUp();
            EXPECT_TRUE(Clear());
            EXPECT_EQ(GaveUp(), before + 1) << "the new mirror's ending did not give up";
        } else if (c.ending == Ending::kDeviceLeaves) {
            EXPECT_TRUE(Leave());
        } else {
            EXPECT_TRUE(DeleteBlock(name));
        }
        ExpectLetGoWithEveryTransferClosed();
        if (c.ending == Ending::kDeviceWroteThenCleared) {
            EXPECT_NE(server.ReadStdout().find("The transfer of '" + name + "' under way on " + device->serial +
                                               " was closed as cancelled at generation 1000"),
                      std::string::npos);
        }
        if (c.ending != Ending::kDeleted) {
            EXPECT_TRUE(DeleteBlock(name));
        }
        if (c.ending != Ending::kDeviceLeaves) {
            EXPECT_TRUE(Disconnect(device->serial));
        }
    }
}

// The server stops (SIGTERM) while the block's mirror ends behind the held block: while the ending
// still drains what it sent to a slow device, once the device drained it (the ending still
// waiting), as the ending gives up, or once the new mirror took the transfer over and waits for the
// block. No next mirror will come: the device is told to let go only once the transfer open on it
// was closed.
TEST_F(RemoteMirrorEndingTest, AServerStopDuringAnEndingClosesTheDevicesTransferFirst) {
    enum class Moment { kDraining, kDrained, kGivingUp, kTakenOver };
    struct Case {
        const char* what;
        Moment moment;
    };
    int serial = 0;
    for (const Case& c : {Case{"while the ending drains", Moment::kDraining},
                          Case{"once the device drained", Moment::kDrained},
                          Case{"as the ending gives up", Moment::kGivingUp},
                          Case{"once the new mirror took over", Moment::kTakenOver}}) {
        SCOPED_TRACE(c.what);
        if (serial > 0) {
            ASSERT_TRUE(server.Start({"-V4", "-P", "0"})) << server.ReadStderr();
            client = std::make_unique<TestClient>(server.GetAddressText());
            frontEnd = std::make_unique<TestClient>(server.GetAddressText());
        }
        const uint64_t pace = c.moment == Moment::kDraining ? 2u << 20 : 0;
        ASSERT_NO_FATAL_FAILURE(HoldMidTransfer("DEV" + std::to_string(++serial), pace));
        std::future<std::unique_ptr<AMessage>> configured;
        if (c.moment == Moment::kTakenOver) {
            ASSERT_TRUE(ConfiguredAnewPastTheHold());
        } else {
            configured = ConfigureAnew();
            ASSERT_TRUE(server.WaitForStdout("Ending the mirror of '" + name + "' on " + device->serial, kBusyWait));
        }
        auto received = [&] {
            return device->mirrors.Inspect(name,
                                           [](const MirroringDevice::Block* block) { return block->copy.received; });
        };
        const uint64_t atChange = received();
        if (c.moment == Moment::kDraining) {
            ASSERT_TRUE(testsupport::WaitFor([&] { return received() > atChange + (1u << 20); }, kBusyWait));
        } else if (c.moment == Moment::kDrained) {
            uint64_t seen = 0;
            ASSERT_TRUE(testsupport::WaitFor(
                [&] {
                    const uint64_t now = received();
                    const bool still = now == seen;
                    seen = now;
                    return still;
                },
                std::chrono::seconds(30), milliseconds(1500)));
        } else if (c.moment == Moment::kGivingUp) {
            ASSERT_TRUE(WaitUntilGaveUp(1));
        }
        const size_t mems = device->socketServer.Frames("MEM").size();
        ASSERT_EQ(kill(server.GetPid(), SIGTERM), 0);
        // What the server sends before it ends must reach the device before its relays end with it.
        device->mirrors.Pace(0);
        int exitCode = -1;
        EXPECT_TRUE(server.WaitForExit(exitCode, std::chrono::seconds(60)));
        if (configured.valid()) {
            configured.get();
        }
        if (c.moment == Moment::kDraining || c.moment == Moment::kDrained) {
            const bool cut = server.ReadStderr().find("SharedMemorySync for " + name +
                                                      ": no longer waiting for it to end") != std::string::npos;
            EXPECT_TRUE(cut || GaveUp() > 0) << "the ending was neither cut by the stop nor gave up";
        }
        hold->Release();
        ExpectLetGoOf({name}, OpenForTheStopsLimit(mems, c.what));
    }
}

// The server stops (SIGTERM) while a device's answer is on its way: two blocks are mirrored to
// the device and a third is made portable, and the device answers the third's MEM or its port
// request late (well within its time-out), or at once. The stop that cancels the wait is not the
// device's time-out: the device is told to let go of every block it was given, the third too once
// its MEM came, within the stop's one device time-out.
TEST_F(RemoteMirrorEndingTest, AServerStopWhileADevicesAnswerIsOnItsWayLetsGoOfEveryBlock) {
    struct Case {
        const char* what;
        const char* late;
        milliseconds delay;
    };
    int serial = 0;
    for (const Case& c : {Case{"the MEM answered 1.5 s late", "MEM", milliseconds(1500)},
                          Case{"the MEM answered 0.3 s late", "MEM", milliseconds(300)},
                          Case{"the port request answered 1.5 s late", "GET", milliseconds(1500)},
                          Case{"the MEM answered at once", "MEM", milliseconds(0)}}) {
        SCOPED_TRACE(c.what);
        if (serial > 0) {
            ASSERT_NO_FATAL_FAILURE(StartAgain());
        }
        ASSERT_NO_FATAL_FAILURE(MirrorStarted("DEV" + std::to_string(++serial), kBlockSize));
        std::unique_ptr<SharedMemoryAccessor> second = PlainBlock();
        ASSERT_NE(MakePortable(second->GetName()).get(), nullptr);
        std::unique_ptr<SharedMemoryAccessor> third = PlainBlock();
        const size_t asked = device->socketServer.Frames(c.late).size();
        if (c.delay > milliseconds(0)) {
            device->socketServer.QueueLateReply(c.late, c.delay);
        }
        auto portable = MakePortable(third->GetName());
        ASSERT_TRUE(testsupport::WaitFor([&] { return device->socketServer.Frames(c.late).size() > asked; },
                                         std::chrono::seconds(30)));
        ASSERT_NO_FATAL_FAILURE(StopWithinTheDeviceTimeOut());
        portable.get();
        const std::vector<std::string> given = Given({name, second->GetName(), third->GetName()});
        EXPECT_EQ(given.size(), std::string(c.late) == "GET" ? 2u : 3u);
        ExpectLetGoOf(given);
        EXPECT_EQ(server.ReadStdout().find("does not answer; not telling it to let go"), std::string::npos);
    }
}

// The block is configured anew while a local client holds it mid-transfer: the old mirror's ending
// gives up and leaves its transfer to the block's next mirror, and the server stops (SIGTERM) as the
// old mirror's MUM reaches the device, which answers it late or at once: before that next mirror
// was given. No next mirror will come: the transfer is closed on the device (through a pairing of
// the block given for that) before it lets go, and a second, idle block is let go of too.
TEST_F(RemoteMirrorEndingTest, AServerStopBeforeTheNextMirrorWasGivenClosesTheTransferLeftToIt) {
    struct Case {
        const char* what;
        milliseconds delay;
    };
    int serial = 0;
    for (const Case& c : {Case{"the MUM answered 1.5 s late", milliseconds(1500)},
                          Case{"the MUM answered at once", milliseconds(0)}}) {
        SCOPED_TRACE(c.what);
        if (serial > 0) {
            ASSERT_NO_FATAL_FAILURE(StartAgain());
        }
        ASSERT_NO_FATAL_FAILURE(HoldMidTransfer("DEV" + std::to_string(++serial)));
        std::unique_ptr<SharedMemoryAccessor> idle = PlainBlock();
        ASSERT_NE(MakePortable(idle->GetName()).get(), nullptr);
        if (c.delay > milliseconds(0)) {
            device->socketServer.QueueLateReply("MUM", c.delay);
        }
        auto configured = ConfigureAnew();
        ASSERT_TRUE(testsupport::WaitFor(
            [&] {
                const std::vector<std::string> told = CommandsFor(device->socketServer, name);
                return !told.empty() && told.back() == "MUM";
            },
            std::chrono::seconds(60)));
        const size_t mems = device->socketServer.Frames("MEM").size();
        ASSERT_NO_FATAL_FAILURE(StopWithinTheDeviceTimeOut());
        configured.get();
        EXPECT_EQ(GaveUp(), 1);
        hold->Release();
        ExpectLetGoOf({name, idle->GetName()}, OpenForTheStopsLimit(mems, c.what));
    }
}

}  // namespace
