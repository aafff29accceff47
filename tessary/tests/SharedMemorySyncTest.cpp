// Mirroring a block to a device: the server's sync against the device-side peer, connected
// directly over 127.0.0.1. The write side's packets byte for byte (chunks, compression, ranges it
// refuses), the device's transfers landing in the block with their generation, and every way an
// incoming transfer can go wrong ending with the block's mutex free and the old generation kept.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../testing/deviceserver/SameBlock.h"
#include "../../testing/deviceserver/SyncDevicePeer.h"
#include "EphemeralPort.h"
#include "LogCapture.h"
#include "SharedMemoryAccessor.h"
#include "SharedMemoryRegistry.h"
#include "SharedMemorySync.h"
#include "SharedMemorySyncTestSupport.h"
#include "SharedMemorySyncZlib.h"
#include "SharedMemoryTestSupport.h"
#include "TestSupport.h"

namespace {

using testsupport::SameBlock;
using testsupport::SyncDevicePeer;
using Packet = SyncDevicePeer::Packet;

using syncsupport::Compress;
using syncsupport::kBlockSize;
using syncsupport::Pattern;
using syncsupport::SendUntilPaused;
using syncsupport::SyncSetup;
using syncsupport::Uncompress;

TEST(SharedMemorySyncTest, TheWriteSideSendsRangesInChunks) {
    SyncSetup setup(4, false);
    ASSERT_TRUE(setup.connected);
    const std::string bytes = Pattern(kBlockSize, 7);
    setup.Fill(bytes, 5);

    ASSERT_TRUE(setup.sync->Update(100, 10));
    const std::vector<std::string> expected = {
        SyncDevicePeer::Start(5),
        SyncDevicePeer::Data(100, bytes.substr(100, 4)),
        SyncDevicePeer::Data(104, bytes.substr(104, 4)),
        SyncDevicePeer::Data(108, bytes.substr(108, 2)),
        SyncDevicePeer::Stop(false),
    };
    for (const std::string& frame : expected) {
        Packet packet;
        ASSERT_TRUE(setup.peer.Receive(packet));
        EXPECT_EQ(packet.bytes, frame);
    }

    // Ranges outside the block send nothing; an empty range sends START and STOP.
    ASSERT_TRUE(setup.sync->Update(kBlockSize - 6, 16));
    ASSERT_TRUE(setup.sync->Update(1, UINT64_MAX));
    ASSERT_TRUE(setup.sync->Update(kBlockSize, 0));
    Packet packet;
    ASSERT_TRUE(setup.peer.Receive(packet));
    EXPECT_EQ(packet.bytes, SyncDevicePeer::Start(5));
    ASSERT_TRUE(setup.peer.Receive(packet));
    EXPECT_EQ(packet.bytes, SyncDevicePeer::Stop(false));

    // Once complete, no further transfer starts.
    EXPECT_TRUE(setup.sync->WaitForComplete());
}

TEST(SharedMemorySyncTest, CompressedChunksEachInflateOnTheirOwn) {
    SyncSetup setup(1000, true);
    ASSERT_TRUE(setup.connected);
    const std::string bytes = Pattern(kBlockSize, 3);
    setup.Fill(bytes, 8);
    ASSERT_TRUE(setup.sync->Update(0, kBlockSize));
    Packet packet;
    ASSERT_TRUE(setup.peer.Receive(packet));
    EXPECT_EQ(packet.bytes, SyncDevicePeer::Start(8));
    for (uint64_t offset = 0; offset < kBlockSize; offset += 1000) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(setup.peer.Receive(packet));
        ASSERT_EQ(packet.type, SharedMemorySync::kData);
        EXPECT_EQ(packet.Offset(), offset);
        EXPECT_EQ(packet.Length(), packet.bytes.size() - 17);
        EXPECT_LT(packet.Length(), std::min<uint64_t>(1000, kBlockSize - offset));
        EXPECT_TRUE(SameBlock(Uncompress(packet.Payload(), 1000), std::string_view(bytes).substr(offset, 1000)));
    }
    ASSERT_TRUE(setup.peer.Receive(packet));
    EXPECT_EQ(packet.bytes, SyncDevicePeer::Stop(false));
}

// One whole transfer as the device receives it: its generation and the bytes of its chunks put
// together (inflated when compressed); false when a packet is missing or out of order.
bool ReceiveTransfer(SyncDevicePeer& peer, bool compressed, uint64_t maxChunk, uint64_t& generation,
                     std::string& bytes) {
    Packet packet;
    if (!peer.Receive(packet) || packet.type != SharedMemorySync::kStart) {
        return false;
    }
    generation = packet.U64(1);
    bytes.clear();
    while (peer.Receive(packet) && packet.type == SharedMemorySync::kData) {
        if (packet.Offset() != bytes.size()) {
            return false;
        }
        bytes += compressed ? Uncompress(packet.Payload(), maxChunk) : packet.Payload();
    }
    return packet.bytes == SyncDevicePeer::Stop(false);
}

// The write side keeps what it needs from one transfer to the next; every transfer must still
// send the block as it is at that moment, also after it changed size.
TEST(SharedMemorySyncTest, EachTransferSendsTheBlockAsItIsNow) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "flat");
        const uint64_t chunk = 1000;
        SyncSetup setup(chunk, compressed, SharedMemorySync::kTransferTimeoutMs, true);
        ASSERT_TRUE(setup.connected);
        uint64_t generation = 0;
        std::string sent;
        for (int step : {3, 5}) {
            const std::string bytes = Pattern(kBlockSize, step);
            setup.Fill(bytes, step);
            ASSERT_TRUE(setup.sync->Update(0, kBlockSize));
            ASSERT_TRUE(ReceiveTransfer(setup.peer, compressed, chunk, generation, sent));
            EXPECT_EQ(generation, static_cast<uint64_t>(step));
            EXPECT_TRUE(SameBlock(sent, bytes));
        }

        // Grown to more pages (and so to another backing file), the block is sent from its new
        // memory and whole.
        const uint64_t grown = 3 * kBlockSize;
        std::string error;
        ASSERT_TRUE(setup.block->Resize(grown, error)) << error;
        const std::string bytes = Pattern(grown, 9);
        ASSERT_TRUE(setup.block->GetMutex().Lock(1000, nullptr));
        auto* data = static_cast<char*>(setup.block->GetDataMemory()->Attach(SharedMemory::Access::ReadWrite));
        ASSERT_NE(data, nullptr);
        std::memcpy(data, bytes.data(), grown);
        setup.block->GetDataMemory()->Detach();
        setup.block->GetMutex().Unlock();
        ASSERT_TRUE(setup.sync->Update(0, grown));
        ASSERT_TRUE(ReceiveTransfer(setup.peer, compressed, chunk, generation, sent));
        EXPECT_EQ(generation, 0u);
        EXPECT_TRUE(SameBlock(sent, bytes));
    }
}

// A device that stops reading holds up neither the caller of Update (the manager's watcher, under
// the manager's lock) nor, past the stall bound, the block; once it reads again, the block is sent
// whole.
TEST(SharedMemorySyncTest, ADeviceThatStopsReadingIsPausedAndResumed) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const uint64_t size = 8u << 20;
    const uint64_t chunk = 1u << 20;
    LogCapture log(3);
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    const std::string bytes = Pattern(size, 3);
    auto* data = static_cast<char*>(setup.client->Lock(SharedMemory::Access::ReadWrite, 1000));
    ASSERT_NE(data, nullptr);
    std::memcpy(data, bytes.data(), size);
    setup.client->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, size);

    milliseconds longestUpdate(0);
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            const Clock::time_point start = Clock::now();
            setup.sync->Update(0, size);
            longestUpdate = std::max(longestUpdate, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
            return log.Contains("paused until it reads again");
        },
        std::chrono::seconds(30), milliseconds(50)));
    EXPECT_LT(longestUpdate, milliseconds(500));
    bool timedOut = false;
    EXPECT_NE(setup.client->Lock(SharedMemory::Access::Read, 2000, &timedOut), nullptr) << "the block stays held";
    setup.client->Unlock();

    // Reading again: what it had not read, then the rest of the block, which ends up whole.
    bool whole = false;
    std::string received(size, '\0');
    Packet packet;
    while (!whole && setup.peer.Receive(packet, std::chrono::seconds(20))) {
        if (packet.type == SharedMemorySync::kData) {
            received.replace(packet.Offset(), packet.Payload().size(), packet.Payload());
        }
        whole = packet.bytes == SyncDevicePeer::Stop(false) && received == bytes;
    }
    EXPECT_TRUE(whole);
}

// Writes the whole block under its mutex, as a client does (the accessor of the setup maps the
// block at the size it had).
void WriteBlock(SharedMemoryBlock& block, const std::string& bytes) {
    ASSERT_TRUE(block.GetMutex().Lock(5000, nullptr));
    auto* data = static_cast<char*>(block.GetDataMemory()->Attach(SharedMemory::Access::ReadWrite));
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(block.GetDataMemory()->GetSize(), bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    block.GetDataMemory()->Detach();
    block.GetMutex().Unlock();
}

// While the sync is paused, what it was given is kept as one range; the block shrinks meanwhile
// and is written again. Reading again, the device gets the block as it is now: the range kept is
// cut to the block's size rather than refused whole along with the write that came after the
// shrink.
TEST(SharedMemorySyncTest, ARangeKeptWhilePausedIsCutToTheBlockThatShrank) {
    const uint64_t size = 8u << 20;
    const uint64_t chunk = 1u << 20;
    LogCapture log(3);
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, true, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    WriteBlock(*setup.block, Pattern(size, 3));
    SendUntilPaused(setup, size, log);

    std::string error;
    ASSERT_TRUE(setup.block->Resize(kBlockSize, error)) << error;
    const std::string now = Pattern(kBlockSize, 5);
    WriteBlock(*setup.block, now);
    ASSERT_TRUE(setup.sync->Update(0, kBlockSize));

    SyncDevicePeer::Copy copy(size, false, chunk);
    Packet packet;
    bool current = false;
    while (!current && setup.peer.Receive(packet, std::chrono::seconds(10))) {
        ASSERT_TRUE(copy.Take(packet));
        current = copy.committed && copy.bytes.compare(0, kBlockSize, now) == 0;
    }
    EXPECT_TRUE(copy.committed) << "the write's transfer did not end";
    EXPECT_TRUE(SameBlock(std::string_view(copy.bytes).substr(0, kBlockSize), now))
        << "the device keeps bytes from before the shrink";
    EXPECT_FALSE(log.Contains("is outside")) << log.Find("is outside").message;
}

// A device that takes packets steadily but slowly (a few MiB/s, behind a slow link) gets a large
// block whole at its pace: it is not taken for a device that stopped reading (no transfer is cut
// for it), no byte goes twice, and local clients still get the block within the 2 s they are
// promised.
TEST(SharedMemorySyncTest, ASlowButSteadyDeviceGetsALargeBlockWhole) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const uint64_t size = 32u << 20;
    const uint64_t chunk = 1u << 20;
    const uint64_t pace = 4u << 20;
    LogCapture log(3);
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    const std::string bytes = Pattern(size, 3);
    WriteBlock(*setup.block, bytes);

    testclient::LockWatch localClient(*setup.client);

    setup.peer.SetPace(pace);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(setup.sync->Update(0, size));
    SyncDevicePeer::Copy copy(size, false, chunk);
    Packet packet;
    bool whole = false;
    // Times the device got nothing for about as long as the sync waits before it takes a device
    // for one that stopped (a busy machine may hold the test up that long): only then may a
    // transfer be cut for it.
    int stalls = 0;
    Clock::time_point last = start;
    while (!whole && Clock::now() - start < std::chrono::seconds(60) &&
           setup.peer.Receive(packet, std::chrono::seconds(20))) {
        stalls += Clock::now() - last >= milliseconds(SharedMemorySync::kStallTimeoutMs * 4 / 5) ? 1 : 0;
        last = Clock::now();
        ASSERT_TRUE(copy.Take(packet));
        whole = copy.committed && copy.bytes == bytes;
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    localClient.Stop();
    const milliseconds longestLock = localClient.Longest();
    const int failedLocks = localClient.Failed();

    RecordProperty("ms until whole or given up", static_cast<int>(took.count()));
    RecordProperty("MiB received", static_cast<int>(copy.received >> 20));
    RecordProperty("MiB received twice", static_cast<int>(copy.repeated >> 20));
    RecordProperty("transfers started", copy.starts);
    RecordProperty("cancelled transfers", copy.cancelled);
    const int cuts = log.Count("paused until it reads again");
    RecordProperty("transfers cut for a device taken as stopped", cuts);
    RecordProperty("times the device got nothing for a while", stalls);
    RecordProperty("longest lock of a local client ms", static_cast<int>(longestLock.count()));
    EXPECT_TRUE(whole) << "after " << took.count() << " ms: " << (copy.received >> 20) << " MiB received, "
                       << (copy.repeated >> 20) << " MiB of them twice, " << copy.starts << " transfers started";
    EXPECT_EQ(copy.repeated, 0u);
    EXPECT_LE(cuts, stalls) << "the device that reads slowly was taken for one that stopped";
    EXPECT_EQ(failedLocks, 0);
    EXPECT_LT(longestLock, milliseconds(2000)) << "the longest wait of a local client for the block";
}

// A device that now and then takes nothing for longer than the sync waits is paused each time;
// each time the transfer goes on from where it was cut (no byte goes twice), and the warning is
// not repeated for every pause.
TEST(SharedMemorySyncTest, APausedTransferGoesOnFromWhereItWasCut) {
    const uint64_t size = 24u << 20;
    const uint64_t chunk = 256u << 10;
    const int kHolds = 3;
    LogCapture log(3);
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    const std::string bytes = Pattern(size, 7);
    WriteBlock(*setup.block, bytes);
    ASSERT_TRUE(setup.sync->Update(0, size));

    SyncDevicePeer::Copy copy(size, false, chunk);
    Packet packet;
    int holds = 0;
    bool whole = false;
    while (!whole && setup.peer.Receive(packet, std::chrono::seconds(20))) {
        ASSERT_TRUE(copy.Take(packet));
        whole = copy.committed && copy.bytes == bytes;
        if (holds < kHolds && copy.received >= static_cast<uint64_t>(holds + 1) * (3u << 20)) {
            ++holds;
            // The device takes nothing for well over the time the sync waits for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
    }
    const int warnings = log.Count("paused until it reads again");
    RecordProperty("MiB received", static_cast<int>(copy.received >> 20));
    RecordProperty("MiB received twice", static_cast<int>(copy.repeated >> 20));
    RecordProperty("pause warnings", warnings);
    EXPECT_TRUE(whole);
    EXPECT_EQ(copy.repeated, 0u) << (copy.repeated >> 20) << " MiB sent again";
    EXPECT_GE(warnings, 1);
    EXPECT_LT(warnings, kHolds);
}

// Each piece of a transfer names the range it goes on with as it takes the block.
const char kPieceLine[] = "SharedMemorySync::DoWriteUpdates: ptr=";

// A range goes as one transfer however many pieces it takes: its one START carries the generation
// the range's first piece read (a fresh mirror's too, not 0), and its one STOP comes after its last
// byte, so the device's readers never find that generation over bytes still to come. The device
// takes the range at a pace that makes it go in several pieces.
TEST(SharedMemorySyncTest, ALargeRangeGoesAsOneTransferUnderItsGeneration) {
    // More than the queues between the sync and the device's reader hold, with what the device
    // takes within a piece.
    const uint64_t size = 24u << 20;
    const uint64_t chunk = 256u << 10;
    LogCapture log(4);
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    for (int generation : {5, 6}) {
        SCOPED_TRACE(generation);
        const std::string bytes = Pattern(size, generation);
        setup.Fill(bytes, static_cast<uint64_t>(generation));
        log.Clear();
        // About three seconds.
        setup.peer.SetPace(8u << 20);
        ASSERT_TRUE(setup.sync->Update(0, size));
        SyncDevicePeer::Copy copy(size, false, chunk);
        copy.Expect(bytes, 0);
        std::vector<uint64_t> starts;
        Packet packet;
        while (!copy.letIn && setup.peer.Receive(packet)) {
            ASSERT_TRUE(copy.Take(packet));
            if (packet.type == SharedMemorySync::kStart) {
                starts.push_back(copy.generation);
            }
        }
        const int pieces = log.Count(kPieceLine);
        RecordProperty("pieces of generation " + std::to_string(generation), pieces);
        EXPECT_GE(pieces, 2) << "the range went in one piece";
        EXPECT_TRUE(copy.committed);
        EXPECT_EQ(copy.early, 0) << "the device's readers were let in before the range was whole";
        EXPECT_EQ(starts, std::vector<uint64_t>{static_cast<uint64_t>(generation)});
    }
}

// A sync that ends because its block was configured anew first sends, whole, what it was given:
// the range under way and those queued behind it, at the pace of a slow device.
TEST(SharedMemorySyncTest, AnEndingSyncSendsEverythingItWasGiven) {
    const uint64_t size = 8u << 20;
    const uint64_t chunk = 1u << 20;
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    const std::string bytes = Pattern(size, 3);
    setup.Fill(bytes, 9);
    setup.peer.SetPace(4u << 20);
    ASSERT_TRUE(setup.sync->Update(0, size / 2));
    ASSERT_TRUE(setup.sync->Update(size / 2, size / 4));
    ASSERT_TRUE(setup.sync->Update(3 * size / 4, size / 4));
    auto completed = std::async(std::launch::async, [&] { return setup.sync->WaitForComplete(); });
    SyncDevicePeer::Copy copy(size, false, chunk);
    Packet packet;
    while (!(copy.committed && copy.bytes == bytes) && setup.peer.Receive(packet)) {
        ASSERT_TRUE(copy.Take(packet));
    }
    EXPECT_TRUE(SameBlock(copy.bytes, bytes)) << (copy.received >> 20) << " MiB of " << (size >> 20) << " received";
    EXPECT_EQ(copy.generation, 9u);
    EXPECT_EQ(copy.cancelled, 0);
    EXPECT_TRUE(completed.get());
    EXPECT_FALSE(setup.peer.Receive(packet, std::chrono::milliseconds(300))) << "a packet after the end";
}

TEST(SharedMemorySyncTest, TheDevicesTransfersLandWithTheirGeneration) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "flat");
        SyncSetup setup(4096, compressed);
        ASSERT_TRUE(setup.connected);
        const std::string bytes = Pattern(kBlockSize, 11);
        auto chunk = [&](uint64_t offset, uint64_t length) {
            std::string part = bytes.substr(offset, length);
            return SyncDevicePeer::Data(offset, compressed ? Compress(part) : part);
        };
        for (const std::string& frame : {SyncDevicePeer::Start(9), chunk(0, 4000), chunk(4000, 96),
                                         SyncDevicePeer::Stop(false)}) {
            ASSERT_TRUE(setup.peer.SendFrame(frame));
        }
        std::string read;
        uint64_t generation = 0;
        ASSERT_TRUE(testsupport::WaitFor([&] { return setup.Read(read, generation) && generation == 9; }));
        EXPECT_TRUE(SameBlock(read, bytes));
    }
}

// A transfer the read side cannot write is abandoned: the block's mutex is let go, the block keeps
// its generation, what follows of that transfer is dropped without a line for each packet, and the
// device's next transfer lands with its generation.
TEST(SharedMemorySyncTest, AFailedIncomingTransferFreesTheBlockAndKeepsItsGeneration) {
    struct Case {
        const char* what;
        bool compressed;
        uint64_t maxChunk;
        std::vector<std::string> frames;
        std::string logged;
        // The device goes on with the rest of the transfer it meant to send.
        bool rest;
    };
    using P = SyncDevicePeer;
    const std::string start = P::Start(6);
    const std::string data = P::Data(0, "abc");
    const std::string big = Pattern(64, 1);
    const Case cases[] = {
        {"short START", false, 4096, {"\x01" "abc"}, "Invalid START packet (size=4)", true},
        {"DATA without START", false, 4096, {data}, "Got DATA packet without a successful START", true},
        {"STOP without START", false, 4096, {P::Stop(false)}, "Got STOP packet without an active START", true},
        {"short DATA", false, 4096, {start, std::string(1, '\x02') + P::U64(0)}, "Invalid DATA packet (size=9)",
         true},
        {"length differs", false, 4096, {start, data.substr(0, data.size() - 1)},
         "Invalid DATA packet (size=19 but wanted 3 data)", true},
        {"past the end", false, 4096, {start, P::Data(kBlockSize - 8, big)}, "Bad transfer", true},
        {"wrapping around", false, 4096,
         {start, std::string(1, '\x02') + P::U64(UINT64_MAX - 1) + P::U64(4) + "abcd"}, "Bad transfer", true},
        {"long STOP", false, 4096, {start, data, std::string("\x03\x00\x00", 3)}, "Invalid STOP packet (size=3)",
         true},
        {"unknown type", false, 4096, {start, "\x09hello"}, "Invalid packet", true},
        {"cancelled STOP", false, 4096, {start, data, P::Stop(true)}, "Stopping block, canceled = 1", false},
        {"sync request", false, 4096, {start, data, P::SyncRequest()}, "Synchronization request", false},
        {"goes quiet", false, 4096, {start, data}, "went quiet", true},
        {"not zlib", true, 4096, {start, P::Data(0, "not zlib at all")}, "Failed to uncompress data", true},
        {"inflates past a chunk", true, 16, {start, P::Data(0, Compress(big))}, "Failed to uncompress data", true},
        {"inflates past the block", true, 4096, {start, P::Data(kBlockSize - 8, Compress(big))},
         "Failed to uncompress data", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(4);
        SyncSetup setup(c.maxChunk, c.compressed, 300);
        ASSERT_TRUE(setup.connected);
        const std::string before = Pattern(kBlockSize, 5);
        setup.Fill(before, 5);
        for (const std::string& frame : c.frames) {
            ASSERT_TRUE(setup.peer.SendFrame(frame));
        }
        EXPECT_TRUE(testsupport::WaitFor([&] { return log.Contains(c.logged); })) << c.logged;
        std::string read;
        uint64_t generation = 0;
        ASSERT_TRUE(setup.Read(read, generation)) << "the block's mutex stays held";
        EXPECT_EQ(generation, 5u);
        if (c.rest) {
            for (const std::string& frame : {data, P::Stop(false)}) {
                ASSERT_TRUE(setup.peer.SendFrame(frame));
            }
        }

        const std::string next = c.compressed ? Compress("next") : "next";
        for (const std::string& frame : {P::Start(7), P::Data(0, next), P::Stop(false)}) {
            ASSERT_TRUE(setup.peer.SendFrame(frame));
        }
        EXPECT_TRUE(testsupport::WaitFor([&] { return setup.Read(read, generation) && generation == 7; }))
            << "the device's next transfer was not taken; the block stayed at generation " << generation;
        EXPECT_EQ(read.substr(0, 4), "next");
        EXPECT_LE(log.CountAtLevel(1) + log.CountAtLevel(2), 1)
            << "more than the packet that broke the transfer was logged as a fault";
    }
}

// An ending sync waits for the device's transfer under way for as long as its packets keep coming,
// longer than the sync's own wait for the block, and goes on taking the device's transfers until
// it is destroyed.
TEST(SharedMemorySyncTest, AnEndingSyncTakesTheDevicesTransfersUntilItIsDestroyed) {
    using std::chrono::milliseconds;
    SyncSetup setup(kBlockSize, false);
    ASSERT_TRUE(setup.connected);
    setup.Fill(Pattern(kBlockSize, 5), 3);
    ASSERT_TRUE(setup.peer.SendFrame(SyncDevicePeer::Start(40)));
    // Under way once the read side holds the block.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        bool timedOut = false;
        if (setup.client->Lock(SharedMemory::Access::Read, 10, &timedOut) != nullptr) {
            setup.client->Unlock();
            return false;
        }
        return timedOut;
    }));
    auto completed = std::async(std::launch::async, [&] { return setup.sync->WaitForComplete(); });
    // A slow device: a packet every 250 ms, about 7 s in all.
    const std::string bytes = Pattern(kBlockSize, 9);
    const uint64_t kPiece = kBlockSize / 28;
    int returnedAt = -1;
    for (int i = 0; i < 28; ++i) {
        ASSERT_TRUE(setup.peer.SendFrame(SyncDevicePeer::Data(i * kPiece, bytes.substr(i * kPiece, kPiece))));
        if (returnedAt < 0 && completed.wait_for(milliseconds(250)) == std::future_status::ready) {
            returnedAt = i;
        }
    }
    EXPECT_EQ(returnedAt, -1) << "WaitForComplete returned after DATA " << returnedAt << " of 28";
    ASSERT_TRUE(setup.peer.SendFrame(SyncDevicePeer::Stop(false)));
    EXPECT_TRUE(completed.get());
    std::string read;
    uint64_t generation = 0;
    ASSERT_TRUE(testsupport::WaitFor([&] { return setup.Read(read, generation) && generation == 40; }));
    const size_t sent = 28 * kPiece;
    EXPECT_TRUE(SameBlock(std::string_view(read).substr(0, sent), std::string_view(bytes).substr(0, sent)));

    // Ended, not yet destroyed: the device's next transfer is taken as well.
    for (const std::string& frame : {SyncDevicePeer::Start(41), SyncDevicePeer::Data(0, "next"),
                                     SyncDevicePeer::Stop(false)}) {
        ASSERT_TRUE(setup.peer.SendFrame(frame));
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return setup.Read(read, generation) && generation == 41; }))
        << "the block stayed at generation " << generation;
    EXPECT_EQ(read.substr(0, 4), "next");
}

// Looks at a block's generation as a local reader does, on a thread of its own, and keeps the lowest
// it found.
class GenerationLooks {
public:
    explicit GenerationLooks(SharedMemoryBlock& block)
        : reader(block.GetName(), block.GetMemoryName(), block.GetSize(), block.GetGenerationName(),
                 block.GetMutexName(), false),
          thread([this] {
              while (looking) {
                  if (reader.Lock(SharedMemory::Access::Read, 100) != nullptr) {
                      lowest = std::min(lowest.load(), reader.Generation());
                      reader.Unlock();
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~GenerationLooks() { Stop(); }

    void Stop() {
        looking = false;
        if (thread.joinable()) {
            thread.join();
        }
    }
    // UINT64_MAX when no look got the block.
    uint64_t Lowest() const { return lowest; }

private:
    SharedMemoryAccessor reader;
    std::atomic<bool> looking{true};
    std::atomic<uint64_t> lowest{UINT64_MAX};
    std::thread thread;
};

// The device's generation word never goes back, whoever set it last. The device writes 10 into
// the block itself; the server's next large range (a client wrote it at 11), which the device takes
// at a pace that makes it go in several pieces, must neither take the word back to what this mirror
// delivered before (5) nor let the device's readers in before its last byte; and a device writer
// counting on from its word in the middle of that range keeps the server's block from going back:
// from the client's write on, the block never shows less than 11, and it ends at the device's write.
TEST(SharedMemorySyncTest, ADevicesGenerationNeverGoesBack) {
    const uint64_t size = 24u << 20;
    const uint64_t chunk = 256u << 10;
    LogCapture log(4);
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    SyncDevicePeer::Copy copy(size, false, chunk);
    std::vector<uint64_t> starts;
    auto serverGeneration = [&] {
        std::string read;
        uint64_t generation = 0;
        return setup.Read(read, generation) ? generation : UINT64_MAX;
    };
    // Takes the server's packets until the device holds `bytes` committed.
    auto receiveUntil = [&](const std::string& bytes, const std::function<void()>& onStart) {
        Packet packet;
        while (!(copy.committed && copy.bytes == bytes) && setup.peer.Receive(packet)) {
            ASSERT_TRUE(copy.Take(packet));
            if (packet.type == SharedMemorySync::kStart) {
                starts.push_back(copy.generation);
                onStart();
            }
        }
        EXPECT_TRUE(copy.committed) << "the range never arrived whole";
        EXPECT_TRUE(SameBlock(copy.bytes, bytes));
    };
    auto deviceWrites = [&](uint64_t generation, uint64_t offset, const std::string& data) {
        copy.Write(generation, offset, data);
        for (const std::string& frame : {SyncDevicePeer::Start(generation), SyncDevicePeer::Data(offset, data),
                                         SyncDevicePeer::Stop(false)}) {
            ASSERT_TRUE(setup.peer.SendFrame(frame));
        }
    };

    // A fresh mirror's first range goes under the block's generation.
    const std::string first = Pattern(size, 5);
    setup.Fill(first, 5);
    ASSERT_TRUE(setup.sync->Update(0, size));
    receiveUntil(first, [] {});
    EXPECT_EQ(starts, std::vector<uint64_t>{5}) << "a fresh mirror's range went under another generation";

    deviceWrites(10, 0, std::string(64, 'd'));
    ASSERT_TRUE(testsupport::WaitFor([&] { return serverGeneration() == 10; }));

    const std::string second = Pattern(size, 11);
    setup.Fill(second, 11);
    copy.Expect(second, 0);
    starts.clear();
    GenerationLooks looks(*setup.block);
    log.Clear();
    uint64_t deviceWrote = 0;
    // About three seconds.
    setup.peer.SetPace(8u << 20);
    ASSERT_TRUE(setup.sync->Update(0, size));
    // The device's writer rewrites the block's last bytes as they are.
    receiveUntil(second, [&] {
        if (deviceWrote == 0) {
            deviceWrote = copy.generation + 1;
            deviceWrites(deviceWrote, size - 64, second.substr(size - 64));
        }
    });
    ASSERT_NE(deviceWrote, 0u);
    EXPECT_TRUE(testsupport::WaitFor([&] { return serverGeneration() == deviceWrote; }));
    looks.Stop();
    const int pieces = log.Count(kPieceLine);
    RecordProperty("times the device's word went back", copy.wentBack);
    RecordProperty("readers let in early", copy.early);
    RecordProperty("generation the device's writer counted on to", static_cast<int>(deviceWrote));
    RecordProperty("pieces of the second range", pieces);
    EXPECT_GE(pieces, 2) << "the range went in one piece";
    EXPECT_EQ(copy.wentBack, 0) << "the device's generation word went back";
    EXPECT_EQ(copy.early, 0) << "the device's readers were let in before the range was whole";
    EXPECT_NE(looks.Lowest(), UINT64_MAX) << "no look got the server's block";
    EXPECT_GE(looks.Lowest(), 11u) << "the server's block went back from 11";
    EXPECT_EQ(starts, std::vector<uint64_t>{11});
}

// A device that stops reading in the middle of a range gets the same transfer when it reads again:
// the rest of its range, then its STOP, with no byte sent twice; a range written meanwhile follows
// as a transfer of its own, under its own generation.
TEST(SharedMemorySyncTest, ARangeCutByAPauseGoesOnAsTheSameTransfer) {
    const uint64_t size = 24u << 20;
    const uint64_t chunk = 256u << 10;
    LogCapture log(3);
    SyncSetup setup(chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
    ASSERT_TRUE(setup.connected);
    const std::string bytes = Pattern(size, 5);
    setup.Fill(bytes, 5);
    ASSERT_TRUE(setup.sync->Update(0, size));
    SyncDevicePeer::Copy copy(size, false, chunk);
    copy.Expect(bytes, 5);
    std::vector<uint64_t> starts;
    Packet packet;
    auto take = [&] {
        ASSERT_TRUE(copy.Take(packet));
        if (packet.type == SharedMemorySync::kStart) {
            starts.push_back(copy.generation);
        }
    };
    while (copy.received < (2u << 20) && setup.peer.Receive(packet)) {
        take();
    }
    // The device reads nothing until the sync pauses; meanwhile a client writes the block's head.
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains("paused until it reads again"); }));
    const std::string head = Pattern(kBlockSize, 6);
    setup.Fill(head, 6);
    ASSERT_TRUE(setup.sync->Update(0, kBlockSize));
    std::string now = bytes;
    now.replace(0, head.size(), head);

    bool firstWhole = false;
    while (!(copy.committed && copy.generation == 6) && setup.peer.Receive(packet)) {
        take();
        if (copy.letIn && starts.size() == 1) {
            firstWhole = copy.committed && copy.bytes == bytes;
        }
        if (packet.type == SharedMemorySync::kStart && starts.size() == 2) {
            copy.Expect(now, 6);
        }
    }
    RecordProperty("MiB received twice", static_cast<int>(copy.repeated >> 20));
    RecordProperty("transfers started", copy.starts);
    EXPECT_TRUE(firstWhole) << "the cut transfer did not end whole";
    EXPECT_EQ(starts, (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(copy.repeated, kBlockSize) << "bytes of the cut range went again";
    EXPECT_EQ(copy.early, 0);
    EXPECT_EQ(copy.cancelled, 0);
    EXPECT_TRUE(SameBlock(copy.bytes, now));
}

// A chunk compressed a step at a time is still one zlib stream that the device inflates with one
// `uncompress`, and a device's chunk inflates a step at a time as a whole; around the step's size
// and for bytes that compress well or not at all. A stream that holds more than the room, or is cut
// short, is refused as `uncompress` refuses it, and a stop ends either at once.
TEST(SharedMemorySyncTest, ChunksAreCompressedAndInflatedInStepsAsOneStream) {
    namespace zlib = SharedMemorySyncZlib;
    const auto never = [] { return false; };
    const uint64_t step = zlib::kStepBytes;
    const auto noise = [](uint64_t size) {
        std::string bytes(size, '\0');
        uint32_t x = 12345;
        for (char& byte : bytes) {
            x = x * 1103515245u + 12345u;
            byte = static_cast<char>(x >> 24);
        }
        return bytes;
    };
    std::vector<uint8_t> out;
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, step - 1, step, step + 1, 3 * step + 7}) {
        for (bool compressible : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (compressible ? " compressible" : " noise"));
            const std::string bytes = compressible ? Pattern(size, 3) : noise(size);
            uint64_t length = 0;
            ASSERT_EQ(zlib::Deflate(reinterpret_cast<const uint8_t*>(bytes.data()), size, out, length, never), Z_OK);
            EXPECT_TRUE(Uncompress(std::string(reinterpret_cast<char*>(out.data()), length), size + 1) == bytes);

            const std::string stream = Compress(bytes);
            std::vector<uint8_t> block(size + 1);
            const auto* in = reinterpret_cast<const uint8_t*>(stream.data());
            ASSERT_EQ(zlib::Inflate(in, stream.size(), block.data(), size, length, never), Z_OK);
            EXPECT_EQ(length, size);
            EXPECT_TRUE(std::string(reinterpret_cast<char*>(block.data()), size) == bytes);
            if (size > 0) {
                EXPECT_EQ(zlib::Inflate(in, stream.size(), block.data(), size - 1, length, never), Z_BUF_ERROR);
            }
            EXPECT_EQ(zlib::Inflate(in, stream.size() - 1, block.data(), size, length, never), Z_DATA_ERROR);
        }
    }
    const std::string bytes = noise(4 * step);
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    uint64_t length = 0;
    int steps = 0;
    const auto afterTwo = [&] { return ++steps > 2; };
    EXPECT_EQ(zlib::Deflate(in, bytes.size(), out, length, afterTwo), Z_ERRNO);
    steps = 0;
    const std::string stream = Compress(bytes);
    std::vector<uint8_t> block(bytes.size());
    EXPECT_EQ(zlib::Inflate(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), block.data(),
                            block.size(), length, afterTwo),
              Z_ERRNO);
}

// An ending sync goes on for as long as its device takes what it was sent, however long that is
// and though the device takes nothing for a while (longer than the stall that pauses a sync, well
// within the quiet time after which an ending gives up), and hands over nothing once the device
// took it all; a device that takes nothing for longer than an ending waits for any step gets the
// rest by the block's next mirror: the sync hands over a range covering what it sent since the
// device was last known to have taken everything.
TEST(SharedMemorySyncTest, AnEndingSyncGoesOnWhileTheDeviceTakesItAndHandsOverTheRest) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const uint64_t size = 16u << 20;
    struct Case {
        const char* what;
        uint64_t chunk;
        uint64_t pace;
        // Whether the device stops reading once the ending began.
        bool silent;
        // How long the device takes nothing once it received a quarter of the range in the ending.
        milliseconds pause;
        // The ending, from WaitForComplete to the device holding the range, lasts longer than this.
        milliseconds outlasts;
    };
    const milliseconds none(0);
    const milliseconds pause(SharedMemorySync::kStallTimeoutMs * 3);
    for (const Case& c :
         {Case{"slow but steady", 256u << 10, 1u << 20, false, none, milliseconds(SharedMemorySync::kCompleteQuietMs)},
          Case{"pausing beyond the stall time", 256u << 10, 8u << 20, false, pause, pause},
          Case{"silent beyond the ending's wait", 1u << 20, 8u << 20, true, none, none}}) {
        SCOPED_TRACE(c.what);
        SyncSetup setup(c.chunk, false, SharedMemorySync::kTransferTimeoutMs, false, size, 64 * 1024);
        ASSERT_TRUE(setup.connected);
        auto carryOver = std::make_shared<SharedMemoryCarryOver>();
        setup.sync->HandOverUndeliveredTo(carryOver);
        const std::string bytes = Pattern(size, 5);
        setup.Fill(bytes, 12);
        setup.peer.SetPace(c.pace);
        ASSERT_TRUE(setup.sync->Update(0, size));
        SyncDevicePeer::Copy copy(size, false, c.chunk);
        Packet packet;
        ASSERT_TRUE(setup.peer.Receive(packet));
        ASSERT_TRUE(copy.Take(packet));
        const Clock::time_point start = Clock::now();
        auto completed = std::async(std::launch::async, [&] { return setup.sync->WaitForComplete(); });
        if (c.silent) {
            EXPECT_EQ(completed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            setup.sync->Stop();
            const std::vector<SharedMemoryCarryOver::Range> handed = carryOver->Take();
            const bool covered = std::any_of(handed.begin(), handed.end(), [&](const SharedMemoryCarryOver::Range& r) {
                return r.offset == 0 && r.length >= size;
            });
            EXPECT_TRUE(covered) << handed.size() << " ranges handed over";
            continue;
        }
        bool paused = c.pause == none;
        while (!(copy.committed && copy.bytes == bytes) && setup.peer.Receive(packet)) {
            ASSERT_TRUE(copy.Take(packet));
            if (!paused && copy.received >= size / 4) {
                paused = true;
                std::this_thread::sleep_for(c.pause);
                setup.peer.SetPace(c.pace);
            }
        }
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        RecordProperty(std::string("ms the ending took, ") + c.what, static_cast<int>(took.count()));
        EXPECT_TRUE(SameBlock(copy.bytes, bytes)) << (copy.received >> 10) << " KiB of " << (size >> 10) << " received";
        EXPECT_EQ(copy.generation, 12u);
        EXPECT_TRUE(completed.get());
        EXPECT_GT(took, c.outlasts) << "the ending was not a long one";
        setup.sync->Stop();
        EXPECT_TRUE(carryOver->Take().empty()) << "a sync whose device took everything handed something over";
    }
}

// Whoever lets go of mirrors (the main loop, when a device's mirrors follow a change) destroys
// their syncs one after another while other clients wait. Each ends at once, even right after the
// device's transfer landed, when its read thread has just begun its next look at the sockets.
TEST(SharedMemorySyncTest, SyncsDestroyedOneAfterAnotherEachEndAtOnce) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const int kSyncs = 8;
    // A look at the sockets lasts up to 100 ms: a sync that waited it out took nearly that long.
    const milliseconds kEachAtMost(25);
    milliseconds took(0);
    for (int i = 0; i < kSyncs; ++i) {
        SyncSetup setup(4096, false);
        ASSERT_TRUE(setup.connected);
        const uint64_t generation = 20 + i;
        for (const std::string& frame : {SyncDevicePeer::Start(generation),
                                         SyncDevicePeer::Data(0, Pattern(kBlockSize, i + 1)),
                                         SyncDevicePeer::Stop(false)}) {
            ASSERT_TRUE(setup.peer.SendFrame(frame));
        }
        std::string read;
        uint64_t landed = 0;
        ASSERT_TRUE(testsupport::WaitFor([&] { return setup.Read(read, landed) && landed == generation; },
                                         std::chrono::seconds(30), milliseconds(1)));
        const Clock::time_point start = Clock::now();
        setup.sync.reset();
        took += std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }
    RecordProperty("ms to destroy", static_cast<int>(took.count()));
    EXPECT_LT(took, kEachAtMost * kSyncs) << kSyncs << " syncs";
}

}  // namespace
