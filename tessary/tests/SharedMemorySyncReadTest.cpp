// The read side of a sync against whatever reaches its port: a message that breaks the protocol
// in the middle of the device's transfer ends that transfer without committing it, what the
// message held reaches the log escaped and cut, the log takes a few lines a second however many
// bad messages come, and the device's next transfer lands.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "SharedMemorySyncTestSupport.h"

namespace {

using syncsupport::Compress;
using syncsupport::kBlockSize;
using syncsupport::Packet;
using syncsupport::Pattern;
using syncsupport::SyncDevicePeer;
using syncsupport::SyncSetup;

const uint64_t kChunk = 1024;
// No log line is longer than this, whatever a device sent.
const size_t kLongestLine = 4096;

using P = SyncDevicePeer;

// The frames of a well-formed message carrying `packet`.
std::vector<std::string> Message(const std::string& packet) { return {std::string(), packet}; }

// The device's transfer around the bad message: START 6 and a chunk at 0 before it, a chunk at
// 2 KiB and a STOP after it. Then the device's next transfer: generation 7, "next" at 3 KiB.
struct Transfers {
    bool compressed;
    std::string Chunk(uint64_t offset, const std::string& bytes) const {
        return P::Data(offset, compressed ? P::Compress(bytes) : bytes);
    }
    std::vector<std::string> Before() const { return {P::Start(6), Chunk(0, std::string(kChunk, 'a'))}; }
    std::vector<std::string> After() const { return {Chunk(2 * kChunk, std::string(kChunk, 'b')), P::Stop(false)}; }
    std::vector<std::string> Next() const { return {P::Start(7), Chunk(3 * kChunk, "next"), P::Stop(false)}; }
};

// Every log line is one line, of bounded length: none begins with what a device sent.
::testing::AssertionResult LinesAreSafe(const LogCapture& log) {
    for (const std::string& message : log.Messages()) {
        if (message.find_first_of("\r\n") != std::string::npos || message.size() > kLongestLine) {
            return ::testing::AssertionFailure() << "a line of " << message.size() << " bytes: '"
                                                 << message.substr(0, 200) << "'";
        }
    }
    return ::testing::AssertionSuccess();
}

// Each row is a message a device, or anyone who reaches the read port, may send. Where it comes in
// the middle of the device's transfer, that transfer is abandoned: what follows of it is not
// written and its generation is not committed. The line it causes is one escaped line of bounded
// length, and the device's next transfer lands.
TEST(SharedMemorySyncReadTest, AMalformedMessageAbandonsItsTransferAndTheNextOneLands) {
    struct Case {
        const char* what;
        bool compressed;
        // The message comes between the first packets of the device's transfer and the rest.
        bool inTransfer;
        std::vector<std::string> message;
        std::string logged;
    };
    const std::string envelope = "Expected an empty delimiter and one packet frame";
    const std::string dropped = "connection to the read side was dropped";
    const std::string forged = "x\n2026-01-01 00:00:00 [E] forged line";
    const std::string data = P::Data(kChunk, std::string(kChunk, 'm'));
    const Case cases[] = {
        {"extra frame", false, true, {std::string(), data, "extra"}, envelope},
        {"missing delimiter", false, true, {data}, envelope},
        {"non-empty delimiter", false, true, {"x", data}, envelope},
        {"delimiter alone", false, true, {std::string()}, envelope},
        {"empty packet", false, true, {std::string(), std::string()}, envelope},
        {"forged line as delimiter", false, true, {forged, data}, envelope},
        {"short START", false, true, Message("\x01" "abc"), "Invalid START packet (size=4)"},
        {"short DATA", false, true, Message(std::string(1, '\x02') + P::U64(0)), "Invalid DATA packet (size=9)"},
        {"DATA length differs", false, true, Message(data.substr(0, data.size() - 1)),
         "Invalid DATA packet (size=1040 but wanted 1024 data)"},
        {"long STOP", false, true, Message(std::string("\x03\x00\x00", 3)), "Invalid STOP packet (size=3)"},
        {"DATA without START", false, false, Message(data), "Got DATA packet without a successful START"},
        {"STOP without START", false, false, Message(P::Stop(false)), "Got STOP packet without an active START"},
        {"unknown type", false, true, Message("\x09hello"), "Invalid packet"},
        {"unknown type with a forged line", false, true, Message("\x09" + forged), "Invalid packet"},
        {"DATA past the block", false, true, Message(P::Data(kBlockSize - 8, std::string(64, 'p'))),
         "writes too much data (size = 4096, would write to 4152)"},
        {"chunk that does not inflate", true, true, Message(P::Data(kChunk, "not zlib at all")),
         "Failed to uncompress data"},
        {"huge frame", false, true, {std::string(256 * 1024, 'h'), data}, dropped},
        {"over-large DATA", false, true, Message(P::Data(0, std::string(kChunk + 1, 'o'))), dropped},
        {"over-large compressed DATA", true, true,
         Message(P::Data(0, std::string(compressBound(kChunk) + 1, 'o'))), dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(5);
        SyncSetup setup(kChunk, c.compressed);
        ASSERT_TRUE(setup.connected);
        const std::string before = Pattern(kBlockSize, 5);
        setup.Fill(before, 5);
        const Transfers transfers{c.compressed};
        for (const std::string& frame : c.inTransfer ? transfers.Before() : std::vector<std::string>()) {
            ASSERT_TRUE(setup.peer.SendFrame(frame));
        }
        ASSERT_TRUE(setup.peer.SendMessage(c.message));
        for (const std::string& frame : transfers.After()) {
            ASSERT_TRUE(setup.peer.SendFrame(frame));
        }
        // The device's next transfer, sent again should its socket have lost it while it
        // connected anew.
        std::string read;
        uint64_t generation = 0;
        EXPECT_TRUE(testsupport::WaitFor([&] {
            for (const std::string& frame : transfers.Next()) {
                setup.peer.SendFrame(frame);
            }
            return testsupport::WaitFor([&] { return setup.Read(read, generation) && generation == 7; },
                                        std::chrono::seconds(1));
        })) << "the device's next transfer was not taken; the block stayed at generation " << generation;
        EXPECT_EQ(read.substr(3 * kChunk, 4), "next");
        EXPECT_TRUE(read.compare(2 * kChunk, kChunk, before, 2 * kChunk, kChunk) == 0)
            << "what followed the bad message was written, and its transfer committed";
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
        EXPECT_TRUE(LinesAreSafe(log));
    }
}

// The largest packets a block's chunks make are taken whole: a compressed chunk that does not
// shrink (zlib's bound of the chunk), and a full chunk at the end of a block grown under its mirror.
TEST(SharedMemorySyncReadTest, TheLargestPacketsABlocksChunksMakeAreTaken) {
    struct Case {
        const char* what;
        bool compressed;
        uint64_t chunk;
        // The block's size when its mirror connected, and after it grew (0: it did not).
        uint64_t size;
        uint64_t grown;
    };
    const Case cases[] = {
        {"a compressed chunk that does not shrink", true, 4096, kBlockSize, 0},
        {"a full chunk at the end of a block that grew", false, 64 << 10, kBlockSize, 1 << 20},
        {"a full compressed chunk at the end of a block that grew", true, 64 << 10, kBlockSize, 1 << 20},
    };
    std::mt19937 random(48);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncSetup setup(c.chunk, c.compressed, SharedMemorySync::kTransferTimeoutMs, true, c.size);
        ASSERT_TRUE(setup.connected);
        if (c.grown > 0) {
            std::string error;
            ASSERT_TRUE(setup.block->Resize(c.grown, error)) << error;
            setup.Reopen();
        }
        const uint64_t size = setup.block->GetSize();
        const uint64_t at = size - std::min(c.chunk, size);
        std::string bytes(size - at, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        const std::string payload = c.compressed ? P::Compress(bytes) : bytes;
        if (c.compressed) {
            ASSERT_GT(payload.size(), c.chunk) << "the chunk shrank";
        }
        for (const std::string& frame : {P::Start(9), P::Data(at, payload), P::Stop(false)}) {
            ASSERT_TRUE(setup.peer.SendFrame(frame));
        }
        std::string read;
        uint64_t generation = 0;
        EXPECT_TRUE(testsupport::WaitFor([&] { return setup.Read(read, generation) && generation == 9; }))
            << "the block stayed at generation " << generation;
        EXPECT_TRUE(read.size() == size && read.compare(at, bytes.size(), bytes) == 0) << "the chunk was not written";
    }
}

// A device that keeps sending bad packets gets a few lines a second into the log, each telling how
// many like it were held back; its next good transfer still lands.
TEST(SharedMemorySyncReadTest, AFloodOfBadPacketsLogsAFewLinesASecond) {
    const int kRounds = 3000;
    LogCapture log(3);
    SyncSetup setup(kChunk, false);
    ASSERT_TRUE(setup.connected);
    setup.Fill(Pattern(kBlockSize, 5), 5);
    // At least kRounds rounds, and for as long as it takes a line to tell of those held back.
    const auto started = std::chrono::steady_clock::now();
    int rounds = 0;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            for (int i = 0; i < kRounds / 10; ++i, ++rounds) {
                EXPECT_TRUE(setup.peer.SendFrame(P::Start(6)));
                EXPECT_TRUE(setup.peer.SendFrame("\x09" "unknown"));
                EXPECT_TRUE(setup.peer.SendMessage({"not a delimiter", P::Stop(false)}));
            }
            return rounds >= kRounds && log.Contains("more like it not logged");
        },
        std::chrono::seconds(60)));
    const Transfers transfers{false};
    for (const std::string& frame : transfers.Next()) {
        ASSERT_TRUE(setup.peer.SendFrame(frame));
    }
    std::string read;
    uint64_t generation = 0;
    ASSERT_TRUE(testsupport::WaitFor([&] { return setup.Read(read, generation) && generation == 7; }))
        << "the block stayed at generation " << generation;
    EXPECT_EQ(read.substr(3 * kChunk, 4), "next");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // A line a second for the faults, and one every ten seconds for what follows of an abandoned
    // transfer, in the time the flood took; with a few to spare.
    const size_t lines = log.Messages().size();
    EXPECT_LE(lines, static_cast<size_t>(2 * seconds) + 4)
        << "after " << 3 * rounds << " bad messages in " << seconds << " s";
    EXPECT_TRUE(LinesAreSafe(log));
}

}  // namespace
