// What a device writes into its block through a mirror while the mirror is let go of, with the real
// server, the qzlink stand-in and the device's mirroring side: every transfer the device sent
// before it was told to let go of the block reaches the server's block, whether the device leaves,
// is connected anew or the block is configured anew or cleared, and whether or not a local client
// holds the block then.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "RemoteMirrorEndingSupport.h"

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kBlock = 4u << 20;
constexpr uint64_t kSlot = 4096;

// The bytes the device's transfer `index` writes into its own slot of the block.
std::string Marked(int index) {
    std::string bytes = Pattern(index, kSlot);
    const std::string mark = "transfer " + std::to_string(index);
    bytes.replace(0, mark.size(), mark);
    return bytes;
}

class RemoteMirrorLetGoTest : public MirrorEndingTest {
protected:
    size_t MumsFor(const std::string& block) const {
        size_t mums = 0;
        for (const std::string& word : CommandsFor(device->socketServer, block)) {
            mums += word == "MUM" ? 1 : 0;
        }
        return mums;
    }

    // Sends a transfer of its own every `pace` until the device was told to let go of the block; the
    // indexes of those whose every packet went before the MUM reached the device's socket server.
    std::vector<int> SendUntilToldToLetGo(std::atomic<int>& sent, milliseconds pace) {
        std::vector<int> before;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int index = 0; std::chrono::steady_clock::now() < deadline && index < int(kBlock / kSlot); ++index) {
            if (MumsFor(name) > 0) {
                break;
            }
            const bool went = device->mirrors.SendTransfer(name, 5000 + index, index * kSlot, Marked(index));
            if (went && MumsFor(name) == 0) {
                before.push_back(index);
            }
            sent = index + 1;
            std::this_thread::sleep_for(pace);
        }
        return before;
    }

    // The transfers among `indexes` whose bytes the server's block does not hold.
    std::vector<int> Missing(const std::vector<int>& indexes) {
        std::string bytes;
        uint64_t generation = 0;
        EXPECT_TRUE(ReadBlock(*holder, bytes, generation));
        std::vector<int> missing;
        for (int index : indexes) {
            if (bytes.compare(index * kSlot, kSlot, Marked(index)) != 0) {
                missing.push_back(index);
            }
        }
        return missing;
    }

    enum class Action { kLeaves, kConnectsAnew, kConfiguredAnew, kCleared };
    struct Case {
        const char* what;
        Action action;
    };
    static constexpr Case kCases[] = {{"the device leaves", Action::kLeaves},
                                      {"the device connects anew", Action::kConnectsAnew},
                                      {"configured anew", Action::kConfiguredAnew},
                                      {"cleared", Action::kCleared}};

    // How the device writes and how a local client holds the block around the let-go.
    struct Schedule {
        milliseconds pace;
        // Transfers sent before anything else happens.
        int first;
        // When above 0, a local client takes the block before the let-go and holds it that long.
        milliseconds hold{0};
        // Transfers the device sends behind the hold before the let-go.
        int lead = 5;
        // The hold outlasts what a let-go waits for: it lasts until the let-go was answered.
        bool outlasts = false;
    };

    // The device writes a slot every `pace`; once `first` of them went, `action` lets its mirror go
    // (when `hold` is given, a local client takes the block a little before). What the device sent
    // before the MUM reached it is in the server's block, however close to the MUM, once the client
    // let go; unless the hold outlasts what a let-go waits for: then the first transfer that waited
    // for the block is logged as not taken.
    void LetGoWhileSending(const Case& c, const std::string& serial, const Schedule& schedule) {
        const milliseconds pace = schedule.pace;
        const int first = schedule.first;
        const milliseconds hold = schedule.hold;
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(MirrorStarted(serial, kBlock));
        std::atomic<int> sent{0};
        auto sending = std::async(std::launch::async, [&] { return SendUntilToldToLetGo(sent, pace); });
        ASSERT_TRUE(testsupport::WaitFor([&] { return sent >= first; }, std::chrono::seconds(60)));
        std::unique_ptr<testclient::ClientHold> held;
        std::future<void> release;
        if (hold.count() > 0) {
            held = std::make_unique<testclient::ClientHold>(*holder);
            ASSERT_TRUE(held->WaitUntilHeld());
            // The device's transfers queue behind the hold for a while before the let-go.
            const int queued = sent + schedule.lead;
            ASSERT_TRUE(testsupport::WaitFor([&] { return sent >= queued; }, std::chrono::seconds(30)));
            // The hold is the case itself, not a wait for something: it lasts its time whatever the
            // let-go does meanwhile. One that is to outlast the let-go's wait lasts until the let-go
            // was answered, however late a busy machine has the device told.
            if (!schedule.outlasts) {
                release = std::async(std::launch::async, [&held, hold] {
                    std::this_thread::sleep_for(hold);
                    held->Release();
                });
            }
        }
        if (c.action == Action::kLeaves) {
            EXPECT_TRUE(Leave());
        } else if (c.action == Action::kConnectsAnew) {
            EXPECT_TRUE(ConnectAccepted());
        } else if (c.action == Action::kConfiguredAnew) {
            EXPECT_NE(ConfigureAnew().get(), nullptr);
        } else {
            EXPECT_TRUE(Clear());
        }
        if (schedule.outlasts) {
            held->Release();
        }
        const std::vector<int> before = sending.get();
        if (release.valid()) {
            release.get();
        }
        ASSERT_GT(MumsFor(name), 0u);
        ASSERT_GE(before.size(), static_cast<size_t>(first));
        // Taken by the time the device was told (or the client let go); what is written into the
        // block is visible once its transfer's STOP let go of the block's mutex.
        std::vector<int> missing;
        if (schedule.outlasts) {
            missing = Missing(before);
            ASSERT_FALSE(missing.empty());
            EXPECT_TRUE(server.WaitForStderr("SharedMemorySync for " + name + ": the device's transfer of generation " +
                                                 std::to_string(5000 + missing.front()) +
                                                 " waited for the block when the mirror ended; not taken",
                                             std::chrono::seconds(5)));
        } else {
            EXPECT_TRUE(
                testsupport::WaitFor([&] { return (missing = Missing(before)).empty(); }, std::chrono::seconds(5)))
                << missing.size() << " of " << before.size()
                << " transfers sent before the MUM were lost, the first " << missing.front();
            EXPECT_EQ(testsupport::Occurrences(server.ReadStderr(), "when the mirror ended; not taken"), 0);
        }
        EXPECT_TRUE(DeleteBlock(name));
        if (c.action != Action::kLeaves) {
            EXPECT_TRUE(Disconnect(device->serial));
        }
    }
};

// The device writes a slot of its block every 5 ms; about a second in, one action lets its mirror
// go. What it sent before the MUM reached it is in the server's block, however close to the MUM.
TEST_F(RemoteMirrorLetGoTest, WhatADeviceSentBeforeItWasToldToLetGoIsTaken) {
    int serial = 0;
    for (const Case& c : kCases) {
        ASSERT_NO_FATAL_FAILURE(LetGoWhileSending(c, "LETGO" + std::to_string(++serial), {milliseconds(5), 150}));
    }
}

// The same while a local client holds the block from a little before the let-go for 2.5 s: the
// device's last transfers wait for the block, and are taken once the client lets go.
TEST_F(RemoteMirrorLetGoTest, WhatADeviceSentBeforeItWasToldToLetGoIsTakenOnceALocalClientLetsGo) {
    int serial = 0;
    for (const Case& c : kCases) {
        ASSERT_NO_FATAL_FAILURE(
            LetGoWhileSending(c, "HELDGO" + std::to_string(++serial), {milliseconds(20), 40, milliseconds(2500)}));
    }
}

// A hold that outlasts the let-go's wait: the leave is answered all the same, while the local
// client still holds the block, and the transfer that waited for the block is not dropped silently.
TEST_F(RemoteMirrorLetGoTest, ATransferThatWaitsForTheBlockLongerThanTheLetGoIsLoggedAsNotTaken) {
    ASSERT_NO_FATAL_FAILURE(
        LetGoWhileSending(kCases[0], "LONGGO", {milliseconds(20), 40, milliseconds(1), 5, /*outlasts=*/true}));
}

// Random schedules, seeded, of the same: any let-go, the device's pace, whether a local client
// holds the block and how long (within what a let-go waits for), and how many transfers wait
// behind the hold. TESSARY_LETGO_SEED replays one.
TEST_F(RemoteMirrorLetGoTest, WhatADeviceSentBeforeItWasToldToLetGoIsTakenInRandomSchedules) {
    const char* given = std::getenv("TESSARY_LETGO_SEED");
    const uint64_t seed = given != nullptr && *given != '\0' ? std::strtoull(given, nullptr, 10) : std::random_device()();
    std::cout << "[ schedule ] TESSARY_LETGO_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 5; ++round) {
        const Case& c = kCases[pick(0, 3)];
        const Schedule schedule{milliseconds(pick(3, 30)), pick(20, 60),
                                pick(0, 3) == 0 ? milliseconds(0) : milliseconds(pick(100, 4000)), pick(0, 8)};
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": pace " +
                     std::to_string(schedule.pace.count()) + " ms, hold " + std::to_string(schedule.hold.count()) +
                     " ms, lead " + std::to_string(schedule.lead));
        ASSERT_NO_FATAL_FAILURE(LetGoWhileSending(c, "RANDGO" + std::to_string(round), schedule));
    }
}

}  // namespace
