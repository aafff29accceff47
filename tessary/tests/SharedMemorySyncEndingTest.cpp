// How a sync's write side ends and waits: an ending that gives up while a local client holds the
// block hands over its rest before it returns, and its transfer is settled (left to a next mirror,
// or closed before the sync goes, whatever its queue held) before its device lets go;
// a range waiting for the block keeps its place across a shrink; the device draining counts as the
// sync getting on while the block is held; and a block whose mutex can never be locked again costs
// no busy loop. The sync against the device-side peer, over 127.0.0.1, with real shared memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SharedMemoryManager.h"
#include "SharedMemorySyncQuiet.h"
#include "SharedMemorySyncTestSupport.h"
#include "SharedMemoryTestSupport.h"
#include "SharedObjectHandle.h"
#include "SideBySide.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using syncsupport::Packet;
using syncsupport::Pattern;
using syncsupport::SyncDevicePeer;
using syncsupport::SyncSetup;
using Hold = testclient::ClientHold;

// The device's block put together from what its mirrors send, and the STOPs it took.
struct Device {
    Device(uint64_t size, uint64_t chunk) : copy(size, false, chunk) {}

    // Takes the peer's packets until `until` holds or none came for `quiet`; how many it took.
    int Take(SyncDevicePeer& peer, milliseconds quiet, const std::function<bool()>& until = [] { return false; }) {
        int taken = 0;
        Packet packet;
        while (!until() && peer.Receive(packet, quiet)) {
            EXPECT_TRUE(copy.Take(packet));
            stops += packet.type == SharedMemorySync::kStop ? 1 : 0;
            ++taken;
        }
        return taken;
    }
    bool Open() const { return copy.starts > stops; }

    SyncDevicePeer::Copy copy;
    int stops = 0;
};

// Sets the block's generation word as a client's write leaves it; the caller holds the block.
void SetGeneration(SharedMemoryBlock& block, uint64_t generation) {
    auto* word = static_cast<uint64_t*>(block.GetGenerationMemory()->Attach(SharedMemory::Access::ReadWrite));
    *word = generation;
    block.GetGenerationMemory()->Detach();
}

// A client holds the block and writes a range, announced to the ending mirror at once, while the
// mirror ends: the hold begins before the ending or in the middle of a transfer, and ends before
// the ending gives up or after. However they meet, its owner settles the ending mirror's transfer
// under way (closed as cancelled unless a next mirror takes the rest) and nothing of the old mirror
// goes after that (its owner tells the device to let go then), and the device ends up holding the
// write whole, by the old mirror or the next one.
TEST(SharedMemorySyncEndingTest, AWriteAnnouncedWhileHeldReachesTheDeviceWholeHoweverTheEndingGoes) {
    const uint64_t size = 4u << 20;
    const uint64_t chunk = 64u << 10;
    const uint64_t offset = 172574;
    const uint64_t length = 2742;
    struct Case {
        const char* what;
        // A transfer of the whole block is under way, at a slow device's pace, when the hold begins.
        bool midTransfer;
        // The hold outlasts the ending's wait (else it ends 2 s after it began).
        bool pastQuiet;
        // A next mirror takes the rest (the sync has a carry-over).
        bool nextMirror;
    };
    for (const Case& c : {Case{"held past the ending's wait, a next mirror", false, true, true},
                          Case{"held mid-transfer past the ending's wait, a next mirror", true, true, true},
                          Case{"held mid-transfer past the ending's wait, no next mirror", true, true, false},
                          Case{"held within the ending's wait", false, false, true}}) {
        SCOPED_TRACE(c.what);
        SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
        ASSERT_TRUE(setup.connected);
        auto carryOver = std::make_shared<SharedMemoryCarryOver>();
        if (c.nextMirror) {
            setup.sync->HandOverUndeliveredTo(carryOver);
        }
        std::string bytes = Pattern(size, 3);
        setup.Fill(bytes, 5);
        Device device(size, chunk);
        // The device gets the block whole first, or is in the middle of getting it.
        if (c.midTransfer) {
            setup.peer.SetPace(1u << 20);
        }
        ASSERT_TRUE(setup.sync->Update(0, size));
        device.Take(setup.peer, milliseconds(10000), [&] {
            return c.midTransfer ? device.copy.received >= (256u << 10) : device.copy.committed;
        });
        ASSERT_EQ(device.Open(), c.midTransfer);
        const std::string written = Pattern(length, 9);
        bytes.replace(offset, length, written);
        device.copy.Expect(bytes, 6);

        Hold hold(*setup.client, [&](char* data) {
            std::memcpy(data + offset, written.data(), length);
            SetGeneration(*setup.block, 6);
            setup.sync->Update(offset, length);
        });
        ASSERT_TRUE(hold.WaitUntilHeld());
        const Clock::time_point held = Clock::now();
        auto completed = std::async(std::launch::async, [&] { return setup.sync->WaitForComplete(); });
        while (completed.wait_for(milliseconds(0)) != std::future_status::ready) {
            device.Take(setup.peer, milliseconds(20));
            if (!c.pastQuiet && Clock::now() - held >= std::chrono::seconds(2)) {
                hold.Release();
            }
        }
        EXPECT_EQ(completed.get(), !c.pastQuiet);
        // Handed over before it returned: what the old mirror did not deliver.
        std::vector<SharedMemoryCarryOver::Range> handed = carryOver->Take();
        const bool coversWrite = std::any_of(handed.begin(), handed.end(), [&](const SharedMemoryCarryOver::Range& r) {
            return r.offset <= offset && r.offset + r.length >= offset + length;
        });
        EXPECT_EQ(coversWrite, c.pastQuiet && c.nextMirror) << handed.size() << " ranges handed over on return";
        // Its owner settles its transfer under way, while the device reads, before telling it to let go.
        SharedMemoryManager::ReleasedSync released{"device", setup.block->GetName(), {}, 1,
                                                   std::shared_ptr<SharedMemorySync>(setup.sync.get(), [](auto*) {}),
                                                   c.nextMirror ? carryOver : nullptr};
        auto settled = std::async(std::launch::async, [&] { return SharedMemoryManager::SettleBeforeLetGo(released); });
        while (settled.wait_for(milliseconds(0)) != std::future_status::ready) {
            device.Take(setup.peer, milliseconds(20));
        }
        settled.get();
        device.Take(setup.peer, milliseconds(500));
        const bool openAtLetGo = device.Open();
        const int cancelledAtLetGo = device.copy.cancelled;
        hold.Release();
        // The device lets go of the old mirror once told: what comes later never reaches its block.
        Device gone(size, chunk);
        const int after = gone.Take(setup.peer, milliseconds(2000));
        EXPECT_EQ(after, 0) << "packets of the old mirror after it was settled";
        EXPECT_EQ(openAtLetGo, c.pastQuiet && c.nextMirror && c.midTransfer)
            << "the transfer under way was " << (openAtLetGo ? "left open" : "closed");
        EXPECT_EQ(cancelledAtLetGo, c.pastQuiet && !c.nextMirror ? 1 : 0);

        // The device is told to let go of the old mirror, which is then destroyed; the next one
        // starts with what it handed over.
        setup.sync->Stop();
        if (c.nextMirror && c.pastQuiet) {
            for (const SharedMemoryCarryOver::Range& range : carryOver->Take()) {
                handed.push_back(range);
            }
            SyncDevicePeer next;
            std::unique_ptr<SharedMemorySync> sync = syncsupport::ConnectSync(*setup.block, next);
            ASSERT_NE(sync, nullptr);
            for (const SharedMemoryCarryOver::Range& range : handed) {
                ASSERT_TRUE(sync->Update(range.offset, range.length, true));
            }
            device.Take(next, milliseconds(20000), [&] { return device.copy.committed && device.copy.bytes == bytes; });
        }
        if (c.nextMirror) {
            EXPECT_TRUE(device.copy.committed && device.copy.bytes == bytes && device.copy.generation == 6)
                << "the device does not hold the write whole under generation 6 (it holds generation "
                << device.copy.generation << ")";
        }
        EXPECT_EQ(device.copy.early, 0) << "the device's readers were let in over older bytes under generation 6";
    }
}

// A sync stopped in the middle of a large transfer to a device that does not read, so that the
// writer's queue is full when the transfer is settled (as at the server's stop, or a device that
// leaves, before the device is told to let go), while the device reads again, slowly. Settling
// sends the cancelled STOP once there is room for it and returns only once it left the server's
// queues: the sync destroyed at once, with whatever its queues still held, the device still gets
// the transfer's STOP.
TEST(SharedMemorySyncEndingTest, AStoppedSyncsTransferIsClosedBeforeItGoesWhateverItsQueueHeld) {
    const uint64_t size = 16u << 20;
    const uint64_t chunk = 256u << 10;
    LogCapture log(2);
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    setup.Fill(Pattern(size, 3), 5);
    Device device(size, chunk);
    ASSERT_NO_FATAL_FAILURE(syncsupport::SendUntilPaused(setup, size, log));
    setup.sync->Stop();
    SharedMemoryManager::ReleasedSync released{"device", setup.block->GetName(), {}, 0,
                                               std::shared_ptr<SharedMemorySync>(setup.sync.get(), [](auto*) {}),
                                               nullptr};
    setup.peer.SetPace(4u << 20);
    auto settled = std::async(std::launch::async, [&] { return SharedMemoryManager::SettleBeforeLetGo(released); });
    while (settled.wait_for(milliseconds(0)) != std::future_status::ready) {
        device.Take(setup.peer, milliseconds(20));
    }
    EXPECT_EQ(settled.get(), SharedMemoryManager::Settled::kClosed);
    setup.sync.reset();
    device.Take(setup.peer, milliseconds(2000));
    EXPECT_FALSE(device.Open()) << "the device holds a transfer never closed, after "
                                << (device.copy.received >> 10) << " KiB";
    EXPECT_EQ(device.copy.cancelled, 1);
}

// The transfers of one device's mirrors are settled side by side on one no-progress clock, which
// the others may keep going long past what one of them waits for a packet. A device that takes
// nothing from this one is given up on once none of them got on for the quiet time, never waited
// for without end (the device leaves, and its leave was never answered).
TEST(SharedMemorySyncEndingTest, ASettlingKeptGoingByTheOthersGivesUpOnceNoneGetsOn) {
    const uint64_t size = 16u << 20;
    const uint64_t chunk = 256u << 10;
    const milliseconds quietTime(SharedMemorySync::kCompleteQuietMs);
    LogCapture log(2);
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    setup.Fill(Pattern(size, 3), 5);
    ASSERT_NO_FATAL_FAILURE(syncsupport::SendUntilPaused(setup, size, log));
    setup.sync->Stop();
    std::vector<SharedMemoryManager::ReleasedSync> released{
        {"device", setup.block->GetName(), {}, 0, std::shared_ptr<SharedMemorySync>(setup.sync.get(), [](auto*) {}),
         nullptr}};
    auto quiet = std::make_shared<SharedMemorySyncQuiet>(SharedMemorySync::kCompleteQuietMs);
    auto settled = std::async(std::launch::async, [&] {
        return SharedMemoryManager::SettleBeforeLetGo(released, true, quiet).front();
    });
    // Another mirror of the device gets on for longer than this one waits for a packet.
    const Clock::time_point othersEnd = Clock::now() + quietTime + milliseconds(2000);
    while (Clock::now() < othersEnd && settled.wait_for(milliseconds(100)) != std::future_status::ready) {
        quiet->Advanced();
    }
    const Clock::time_point lastAdvance = Clock::now();
    const bool ended = settled.wait_for(3 * quietTime) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - lastAdvance);
    EXPECT_TRUE(ended) << "the settling never gave up";
    if (!ended) {
        // Lets it end, so that the test does.
        Device device(size, chunk);
        while (settled.wait_for(milliseconds(0)) != std::future_status::ready) {
            device.Take(setup.peer, milliseconds(20));
        }
    }
    EXPECT_EQ(settled.get(), SharedMemoryManager::Settled::kNotClosed);
    EXPECT_GE(took, quietTime - milliseconds(200)) << "it gave up while another mirror got on";
}

// A range that waits for a held block is the sync's to keep: a resize that shrinks the block
// meanwhile cuts it to the block's size, and what the block still has of it goes.
TEST(SharedMemorySyncEndingTest, ARangeWaitingForAHeldBlockIsCutToItWhenItShrinks) {
    const uint64_t size = 64u << 10;
    const uint64_t smaller = 16u << 10;
    LogCapture log(2);
    SyncSetup setup(4096, false, SharedMemorySync::kTransferTimeoutMs, true, size);
    ASSERT_TRUE(setup.connected);
    // Held by this thread through the block's own mutex, which lets this thread resize it too.
    SharedMutex& mutex = setup.block->GetMutex();
    ASSERT_TRUE(mutex.Lock());
    ASSERT_TRUE(setup.sync->Update(0, size));
    const bool waited = testsupport::WaitFor([&] { return log.Contains("its range waits for it"); },
                                             milliseconds(SharedMemorySync::kWaitTimeoutMs * 4));
    std::string error;
    const bool resized = setup.registry.Resize(setup.block->GetName(), smaller, error) != nullptr;
    mutex.Unlock();
    ASSERT_TRUE(waited);
    ASSERT_TRUE(resized) << error;

    Device device(smaller, 4096);
    device.Take(setup.peer, milliseconds(10000), [&] { return device.copy.letIn; });
    EXPECT_TRUE(device.copy.committed) << "the range was not sent";
    EXPECT_EQ(device.copy.received, smaller);
    EXPECT_FALSE(log.Contains("not sent"));
}

// An ending goes on while a client holds the block for longer than it waits for a step, for as
// long as the device still takes what was sent before the hold: the device draining is the sync
// getting on. The whole range then reaches the device as one transfer and nothing is handed over.
TEST(SharedMemorySyncEndingTest, AnEndingGoesOnWhileItsDeviceDrainsBehindAHeldBlock) {
    // More than the system and the sync's queue hold for the device, so that the range is still
    // under way when the hold begins.
    const uint64_t size = 8u << 20;
    const uint64_t chunk = 64u << 10;
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    auto carryOver = std::make_shared<SharedMemoryCarryOver>();
    setup.sync->HandOverUndeliveredTo(carryOver);
    const std::string bytes = Pattern(size, 7);
    setup.Fill(bytes, 4);
    Device device(size, chunk);
    device.copy.Expect(bytes, 4);
    // Seconds of what the sync queued drain at this pace while the block is held.
    setup.peer.SetPace(1u << 20);
    ASSERT_TRUE(setup.sync->Update(0, size));
    device.Take(setup.peer, milliseconds(10000), [&] { return device.copy.received >= chunk; });

    auto hold = std::make_unique<Hold>(*setup.client);
    ASSERT_TRUE(hold->WaitUntilHeld());
    const Clock::time_point held = Clock::now();
    auto completed = std::async(std::launch::async, [&] { return setup.sync->WaitForComplete(); });
    const milliseconds holdFor(SharedMemorySync::kCompleteQuietMs + 1000);
    while (completed.wait_for(milliseconds(0)) != std::future_status::ready) {
        device.Take(setup.peer, milliseconds(20));
        if (hold && Clock::now() - held >= holdFor) {
            hold.reset();
        }
    }
    EXPECT_TRUE(completed.get()) << "the ending gave up while its device drained";
    device.Take(setup.peer, milliseconds(500));
    EXPECT_TRUE(device.copy.committed && device.copy.bytes == bytes);
    EXPECT_EQ(device.copy.starts, 1);
    EXPECT_EQ(device.copy.early, 0);
    setup.sync->Stop();
    EXPECT_TRUE(carryOver->Take().empty()) << "a sync whose device took everything handed something over";
}

// Makes the block's mutex unusable for good, as clients can: one locks it and dies, the next takes
// it over and lets it go without marking it consistent.
::testing::AssertionResult BreakMutex(const std::string& mutexName) {
    const std::string path = SharedObjectHandle::ObjectPath('m', mutexName);
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
        return ::testing::AssertionFailure() << "cannot open " << path;
    }
    void* memory = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) {
        return ::testing::AssertionFailure() << "cannot map " << path;
    }
    auto* mutex = static_cast<pthread_mutex_t*>(memory);
    const pid_t child = fork();
    if (child == 0) {
        _exit(pthread_mutex_lock(mutex) == 0 ? 0 : 1);
    }
    int status = 0;
    const bool died = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const int taken = pthread_mutex_lock(mutex);
    const int released = taken == EOWNERDEAD ? pthread_mutex_unlock(mutex) : -1;
    // A timed lock: a try would leave the lock word taken (as glibc's does) and the mutex held.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    const int after = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    munmap(memory, sizeof(pthread_mutex_t));
    if (!died || taken != EOWNERDEAD || released != 0 || after != ENOTRECOVERABLE) {
        return ::testing::AssertionFailure() << "the mutex did not break: " << taken << " " << released << " " << after;
    }
    return ::testing::AssertionSuccess();
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A block whose mutex can never be locked again: its ranges wait as a held block's do, at a try
// per poll, so the sync costs next to no processor time and writes a few lines, not one per try;
// another block's sync is served meanwhile.
TEST(SharedMemorySyncEndingTest, ABlockWhoseMutexCanNeverBeLockedAgainCostsNoBusyLoop) {
    LogCapture log(3);
    SyncSetup setup(4096, false);
    ASSERT_TRUE(setup.connected);
    ASSERT_TRUE(BreakMutex(setup.block->GetMutexName()));
    const double before = CpuSeconds();
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(setup.sync->Update(0, 4096));
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains("its range waits for it"); },
                                     milliseconds(SharedMemorySync::kWaitTimeoutMs * 4)));

    SyncSetup other(4096, false);
    ASSERT_TRUE(other.connected);
    other.Fill(Pattern(4096, 5), 8);
    ASSERT_TRUE(other.sync->Update(0, 4096));
    Device device(4096, 4096);
    device.Take(other.peer, milliseconds(10000), [&] { return device.copy.letIn; });
    EXPECT_TRUE(device.copy.committed) << "another block was not served meanwhile";

    std::this_thread::sleep_until(start + milliseconds(2 * SharedMemorySync::kWaitTimeoutMs));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - before;
    const int lines = log.Count("Failed to acquire mutex") + log.Count("cannot be locked");
    RecordProperty("processor ms", static_cast<int>(cpu * 1000));
    RecordProperty("lines", lines);
    EXPECT_LT(cpu, 0.1 * seconds) << "of a core while the range waited for a broken mutex";
    EXPECT_LE(lines, 6) << "lines in " << seconds << " s";
    EXPECT_TRUE(log.Contains("can never be locked again"));
}

// The syncs of one device end side by side on one no-progress clock: when none of their devices
// takes anything, they all give up together after one quiet time, not one after another; while one
// of them gets on (its device reads slowly, for longer than the quiet time), the others wait with
// it, it gets everything through, and they give up only once the quiet time passed after it.
TEST(SharedMemorySyncEndingTest, EndingsSideBySideGiveUpTogetherAndWaitWhileAnyGetsOn) {
    const uint64_t size = 16u << 20;
    const uint64_t chunk = 256u << 10;
    const int syncs = 3;
    const milliseconds quietTime(SharedMemorySync::kCompleteQuietMs);
    for (const bool oneReads : {false, true}) {
        SCOPED_TRACE(oneReads ? "one device reads slowly" : "no device reads");
        LogCapture log(2);
        std::vector<std::unique_ptr<SyncSetup>> setups;
        for (int i = 0; i < syncs; ++i) {
            setups.push_back(std::make_unique<SyncSetup>(chunk, false, SharedMemorySync::kTransferTimeoutMs, false,
                                                         size, 64 * 1024));
            ASSERT_TRUE(setups.back()->connected);
            setups.back()->Fill(Pattern(size, i + 1), 5);
        }
        for (auto& setup : setups) {
            const std::string paused =
                "SharedMemorySync for " + setup->block->GetName() + ": the device takes nothing; paused";
            ASSERT_TRUE(testsupport::WaitFor(
                [&] {
                    setup->sync->Update(0, size);
                    return log.Contains(paused);
                },
                std::chrono::seconds(30), milliseconds(50)));
        }
        // The first device reads the rest at 1 MiB/s: what the queues did not take lasts it far
        // longer than the quiet time.
        std::future<void> reading;
        if (oneReads) {
            SyncDevicePeer& peer = setups[0]->peer;
            peer.SetPace(1u << 20);
            reading = std::async(std::launch::async, [&peer] {
                Packet packet;
                while (peer.Receive(packet, std::chrono::seconds(3))) {
                }
            });
        }
        auto quiet = std::make_shared<SharedMemorySyncQuiet>(SharedMemorySync::kCompleteQuietMs);
        std::vector<char> completed(syncs, 0);
        std::vector<milliseconds> took(syncs, milliseconds(0));
        const Clock::time_point start = Clock::now();
        SideBySide::Run(syncs, [&](size_t i) {
            completed[i] = setups[i]->sync->WaitForComplete(quiet) ? 1 : 0;
            took[i] = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        });
        if (reading.valid()) {
            reading.get();
        }
        const milliseconds last = *std::max_element(took.begin(), took.end());
        RecordProperty(std::string("last ending ms, ") + (oneReads ? "one reads" : "none reads"),
                       static_cast<int>(last.count()));
        for (int i = oneReads ? 1 : 0; i < syncs; ++i) {
            EXPECT_FALSE(completed[i]) << i;
            EXPECT_TRUE(log.Contains("Failed to send wait message for " + setups[i]->block->GetName())) << i;
        }
        if (!oneReads) {
            EXPECT_GE(last, quietTime);
            EXPECT_LT(last, 2 * quietTime) << "the endings gave up one after another";
            continue;
        }
        EXPECT_TRUE(completed[0]) << "the ending that got on was cut short by the others";
        ASSERT_GT(took[0], quietTime) << "the reading device took less than the quiet time: the case shows nothing";
        for (int i = 1; i < syncs; ++i) {
            EXPECT_GE(took[i], took[0]) << i << " gave up while another got on";
            EXPECT_LT(took[i], took[0] + 2 * quietTime) << i;
        }
    }
}

}  // namespace
