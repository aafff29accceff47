// What a device writes into its block through a mirror while the mirror is let go of, with the real
// server, the qzlink stand-in and the device's mirroring side: every transfer the device sent
// before it was told to let go of the block reaches the server's block, whether the device leaves,
// is connected anew or the block is configured anew or cleared.
#include <gtest/gtest.h>

#include <atomic>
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

    // Sends a transfer of its own every 5 ms until the device was told to let go of the block (and
    // for `more` transfers after, which a new mirror may carry); the indexes of those whose every
    // packet went before the MUM reached the device's socket server.
    std::vector<int> SendUntilToldToLetGo(std::atomic<int>& sent) {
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
            std::this_thread::sleep_for(milliseconds(5));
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
};

// The device writes a slot of its block every 5 ms; about a second in, one action lets its mirror
// go. What it sent before the MUM reached it is in the server's block, however close to the MUM.
TEST_F(RemoteMirrorLetGoTest, WhatADeviceSentBeforeItWasToldToLetGoIsTaken) {
    enum class Action { kLeaves, kConnectsAnew, kConfiguredAnew, kCleared };
    struct Case {
        const char* what;
        Action action;
    };
    int serial = 0;
    for (const Case& c : {Case{"the device leaves", Action::kLeaves},
                          Case{"the device connects anew", Action::kConnectsAnew},
                          Case{"configured anew", Action::kConfiguredAnew}, Case{"cleared", Action::kCleared}}) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(MirrorStarted("LETGO" + std::to_string(++serial), kBlock));
        std::atomic<int> sent{0};
        auto sending = std::async(std::launch::async, [&] { return SendUntilToldToLetGo(sent); });
        ASSERT_TRUE(testsupport::WaitFor([&] { return sent >= 150; }, std::chrono::seconds(60)));
        if (c.action == Action::kLeaves) {
            EXPECT_TRUE(Leave());
        } else if (c.action == Action::kConnectsAnew) {
            EXPECT_TRUE(ConnectAccepted());
        } else if (c.action == Action::kConfiguredAnew) {
            EXPECT_NE(ConfigureAnew().get(), nullptr);
        } else {
            EXPECT_TRUE(Clear());
        }
        const std::vector<int> before = sending.get();
        ASSERT_GT(MumsFor(name), 0u);
        ASSERT_GE(before.size(), 100u);
        // Taken by the time the device was told; what is written into the block is visible once its
        // transfer's STOP let go of the block's mutex.
        std::vector<int> missing;
        EXPECT_TRUE(testsupport::WaitFor([&] { return (missing = Missing(before)).empty(); }, std::chrono::seconds(5)))
            << missing.size() << " of " << before.size() << " transfers sent before the MUM were lost, the first "
            << missing.front();
        EXPECT_TRUE(DeleteBlock(name));
        if (c.action != Action::kLeaves) {
            EXPECT_TRUE(Disconnect(device->serial));
        }
    }
}

}  // namespace
