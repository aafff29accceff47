// The read side of a sync against the connections that come to its port: what came on a
// connection counts as it came, whatever becomes of the connection afterwards; a device that
// connects again is heard; and nothing another connection does (coming and going, sending
// nothing, junk or bytes that are not ZeroMQ at all, giving the device's identity) costs the
// device's transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LoopbackTcp.h"
#include "SharedMemorySyncTestSupport.h"

namespace {

using std::chrono::milliseconds;
using syncsupport::kBlockSize;
using syncsupport::Pattern;
using syncsupport::SyncDevicePeer;
using syncsupport::SyncSetup;
using P = SyncDevicePeer;

// Sends a transfer from the device: START, `bytes` from offset `at` in chunks of `chunk`, STOP.
::testing::AssertionResult SendTransfer(SyncDevicePeer& device, uint64_t generation, uint64_t at,
                                        const std::string& bytes, uint64_t chunk) {
    bool sent = device.SendFrame(P::Start(generation));
    for (uint64_t offset = 0; sent && offset < bytes.size(); offset += chunk) {
        sent = device.SendFrame(P::Data(at + offset, bytes.substr(offset, chunk)));
    }
    sent = sent && device.SendFrame(P::Stop(false));
    return sent ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the device could not send";
}

// Whether the block comes to hold `bytes` at `at` under `generation` (the mirror's read side took
// a transfer that carried them), within a generous while.
bool Lands(SyncSetup& setup, uint64_t generation, uint64_t at, const std::string& bytes) {
    std::string read;
    uint64_t seen = 0;
    return testsupport::WaitFor([&] {
        return setup.Read(read, seen) && seen == generation && read.compare(at, bytes.size(), bytes) == 0;
    });
}

// The device's connection is heard: a transfer it sent landed. Until then what it sent waits on its
// side, and closing its socket may lose it.
::testing::AssertionResult Heard(SyncSetup& setup) {
    const uint64_t at = kBlockSize - 5;
    if (!SendTransfer(setup.peer, 1, at, "heard", kBlockSize) || !Lands(setup, 1, at, "heard")) {
        return ::testing::AssertionFailure() << "the device's first transfer did not land";
    }
    return ::testing::AssertionSuccess();
}

// A local client holds the block for `hold` (none: lets it be) while the test goes on.
class Holder {
public:
    Holder(SyncSetup& setup, milliseconds hold) : setup(setup), hold(hold) {
        if (hold.count() > 0) {
            held = setup.client->Lock(SharedMemory::Access::ReadWrite, 5000) != nullptr;
            EXPECT_TRUE(held) << "the client could not take the block";
            since = std::chrono::steady_clock::now();
        }
    }
    // Lets go once the client held the block for its time.
    void Release() {
        if (held) {
            std::this_thread::sleep_until(since + hold);
            setup.client->Unlock();
            held = false;
        }
    }
    ~Holder() { Release(); }

private:
    SyncSetup& setup;
    const milliseconds hold;
    bool held = false;
    std::chrono::steady_clock::time_point since;
};

// Bytes that differ from one transfer to the next.
std::string Bytes(uint64_t size, int seed) {
    std::string bytes = Pattern(size, 3 + seed);
    for (uint64_t i = 0; i < size; i += 61) {
        bytes[i] = static_cast<char>(seed);
    }
    return bytes;
}

TEST(SharedMemorySyncConnectionTest, ATransferWhosePacketsAllArrivedIsCommittedHoweverSoonItsConnectionCloses) {
    struct Case {
        const char* what;
        uint64_t size;
        uint64_t chunk;
        // How long a local client holds the block around each transfer (so that its packets still
        // wait to be read when the device's connection closes), and how many transfers go.
        milliseconds hold;
        int transfers;
    };
    const Case cases[] = {
        {"one DATA, the block free", kBlockSize, kBlockSize, milliseconds(0), 15},
        {"16 DATA of 64 KiB, the block free", 1 << 20, 64 << 10, milliseconds(0), 8},
        {"one DATA, the block held", kBlockSize, kBlockSize, milliseconds(1000), 3},
        {"16 DATA of 64 KiB, the block held", 1 << 20, 64 << 10, milliseconds(1500), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncSetup setup(c.chunk, false, SharedMemorySync::kTransferTimeoutMs, false, c.size);
        ASSERT_TRUE(setup.connected);
        ASSERT_TRUE(Heard(setup));
        int committed = 0;
        for (int i = 1; i <= c.transfers; ++i) {
            const std::string bytes = Bytes(c.size, i);
            Holder holder(setup, c.hold);
            ASSERT_TRUE(SendTransfer(setup.peer, 10 + i, 0, bytes, c.chunk));
            // The device closes its socket at once, and connects anew for its next transfer.
            setup.peer.ConnectAgain();
            holder.Release();
            committed += Lands(setup, 10 + i, 0, bytes) ? 1 : 0;
        }
        EXPECT_EQ(committed, c.transfers) << "transfers committed";
    }
}

TEST(SharedMemorySyncConnectionTest, ADeviceThatConnectsAgainIsHeard) {
    struct Case {
        const char* identity;
        // Between the device's transfer and its connecting again.
        milliseconds pause;
        // A local client holds the block from before the first transfer until after the device
        // connected again and sent its next one.
        milliseconds hold;
    };
    int heard = 0;
    int cases = 0;
    for (const char* identity : {"device", "device-again"}) {
        for (milliseconds pause : {milliseconds(0), milliseconds(50)}) {
            for (milliseconds hold : {milliseconds(0), milliseconds(1000)}) {
                SCOPED_TRACE(std::string(identity) + ", after " + std::to_string(pause.count()) + " ms, held " +
                             std::to_string(hold.count()) + " ms");
                ++cases;
                SyncSetup setup(kBlockSize, false);
                ASSERT_TRUE(setup.connected);
                ASSERT_TRUE(Heard(setup));
                Holder holder(setup, hold);
                ASSERT_TRUE(SendTransfer(setup.peer, 21, 0, "first", kBlockSize));
                std::this_thread::sleep_for(pause);
                setup.peer.ConnectAgain(identity);
                ASSERT_TRUE(SendTransfer(setup.peer, 22, 100, "next", kBlockSize));
                holder.Release();
                const bool landed = Lands(setup, 22, 100, "next");
                EXPECT_TRUE(landed) << "the device's transfer on its new connection was lost";
                heard += landed ? 1 : 0;
                std::string read;
                uint64_t generation = 0;
                ASSERT_TRUE(setup.Read(read, generation));
                EXPECT_EQ(read.substr(0, 5), "first");
            }
        }
    }
    EXPECT_EQ(heard, cases) << "transfers on the device's new connection that landed";
}

// What comes and goes on the read port beside the device: made again and again while the device
// sends its transfers.
struct Visitor {
    const char* what;
    std::function<void(int port)> visit;
};

// A ZeroMQ peer of the read port that connects, sends `message` (none: nothing) and leaves.
void VisitWith(zmq::context_t& context, int port, const std::vector<std::string>& message) {
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(port));
    for (size_t i = 0; i < message.size(); ++i) {
        const auto flags = i + 1 < message.size() ? zmq::send_flags::sndmore | zmq::send_flags::dontwait
                                                  : zmq::send_flags::dontwait;
        (void)dealer.send(zmq::buffer(message[i]), flags);
    }
    // Long enough for its handshake, had it been let in.
    std::this_thread::sleep_for(milliseconds(20));
}

TEST(SharedMemorySyncConnectionTest, ConnectionsThatComeAndGoBesideTheDeviceCostItNothing) {
    const int kTransfers = 100;
    zmq::context_t context(1);
    const Visitor visitors[] = {
        {"a TCP connection that closes at once", [](int port) { testsupport::SendTo(port, ""); }},
        {"bytes that are not ZeroMQ", [](int port) { testsupport::SendTo(port, "GET / HTTP/1.0\r\n\r\n"); }},
        {"an idle ZeroMQ peer", [&](int port) { VisitWith(context, port, {}); }},
        {"a peer that sends a bad message", [&](int port) { VisitWith(context, port, {"junk", P::Stop(false)}); }},
    };
    for (const Visitor& visitor : visitors) {
        SCOPED_TRACE(visitor.what);
        SyncSetup setup(kBlockSize, false);
        ASSERT_TRUE(setup.connected);
        std::atomic<bool> sending{true};
        int visits = 0;
        std::thread visiting([&] {
            while (sending) {
                visitor.visit(setup.sync->GetLocalReadPort());
                ++visits;
            }
        });
        // Back to back, a few milliseconds apart: each transfer leaves its own mark.
        for (int i = 1; i <= kTransfers; ++i) {
            char mark[8];
            std::snprintf(mark, sizeof mark, "T%05d", i);
            EXPECT_TRUE(SendTransfer(setup.peer, i, 8 * i, mark, kBlockSize));
            std::this_thread::sleep_for(milliseconds(3));
        }
        sending = false;
        visiting.join();
        std::string read;
        uint64_t generation = 0;
        EXPECT_TRUE(testsupport::WaitFor([&] { return setup.Read(read, generation) && generation == kTransfers; }))
            << "the block stayed at generation " << generation;
        int lost = 0;
        for (int i = 1; i <= kTransfers; ++i) {
            char mark[8];
            std::snprintf(mark, sizeof mark, "T%05d", i);
            lost += read.compare(8 * i, 6, mark) == 0 ? 0 : 1;
        }
        EXPECT_EQ(lost, 0) << "of the device's " << kTransfers << " transfers lost, beside " << visits << " visits";
    }
}

TEST(SharedMemorySyncConnectionTest, AConnectionUnderTheDevicesIdentityNeverCutsItOff) {
    struct Case {
        const char* what;
        // The namesake's junk, and whether it leaves before the device's transfers.
        std::string junk;
        bool leaves;
    };
    const Case cases[] = {
        {"stays", "", false},
        {"sends junk and stays", P::Data(0, "junk"), false},
        {"stays a second and leaves", "", true},
        {"sends junk and leaves", P::Data(0, "junk"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(4);
        SyncSetup setup(kBlockSize, false);
        ASSERT_TRUE(setup.connected);
        ASSERT_TRUE(Heard(setup));

        // The DEALER every device peer is: the device's identity, no secret to local clients.
        auto namesake = std::make_unique<SyncDevicePeer>();
        namesake->ConnectTo(setup.sync->GetLocalReadPort());
        if (!c.junk.empty()) {
            ASSERT_TRUE(namesake->SendFrame(c.junk));
        }
        // It stays a second, whatever the read side makes of it meanwhile.
        std::this_thread::sleep_for(milliseconds(1000));
        if (c.leaves) {
            namesake.reset();
        }
        int committed = 0;
        for (int i = 1; i <= 5; ++i) {
            const std::string text = "own " + std::to_string(i);
            ASSERT_TRUE(SendTransfer(setup.peer, 1 + i, 0, text, kBlockSize));
            committed += Lands(setup, 1 + i, 0, text) ? 1 : 0;
        }
        EXPECT_EQ(committed, 5) << "of the device's next 5 transfers committed";
        EXPECT_TRUE(log.Contains("waits until the one connected leaves"));
    }
}

TEST(SharedMemorySyncConnectionTest, ATransferWhoseConnectionEndedBeforeItsStopIsNeverCompletedByAnother) {
    for (const char* identity : {"device", "device-again"}) {
        for (milliseconds hold : {milliseconds(0), milliseconds(1000)}) {
            SCOPED_TRACE(std::string(identity) + ", held " + std::to_string(hold.count()) + " ms");
            SyncSetup setup(1024, false);
            ASSERT_TRUE(setup.connected);
            ASSERT_TRUE(Heard(setup));
            const std::string before = Pattern(kBlockSize, 5);
            setup.Fill(before, 5);
            {
                Holder holder(setup, hold);
                // START and a first chunk, then the device's connection ends.
                ASSERT_TRUE(setup.peer.SendFrame(P::Start(6)));
                ASSERT_TRUE(setup.peer.SendFrame(P::Data(0, std::string(1024, 'a'))));
                setup.peer.ConnectAgain(identity);
                // The rest, on the device's new connection.
                ASSERT_TRUE(setup.peer.SendFrame(P::Data(2048, std::string(1024, 'b'))));
                ASSERT_TRUE(setup.peer.SendFrame(P::Stop(false)));
            }
            // The block is let go of once what came on the old connection was read, long before the
            // transfer could have gone quiet.
            std::string read;
            uint64_t generation = 0;
            ASSERT_TRUE(setup.Read(read, generation)) << "the block stays held";
            EXPECT_EQ(generation, 5u) << "the broken transfer was committed";

            // The device's next transfer lands; the rest of the broken one never did.
            ASSERT_TRUE(SendTransfer(setup.peer, 7, 3072, "next", 1024));
            ASSERT_TRUE(Lands(setup, 7, 3072, "next"));
            ASSERT_TRUE(setup.Read(read, generation));
            EXPECT_EQ(read.compare(2048, 1024, before, 2048, 1024), 0)
                << "the rest sent on the new connection was written into the broken transfer";
            EXPECT_EQ(read.substr(0, 1024), std::string(1024, 'a')) << "what the old connection carried is kept";
        }
    }
}

}  // namespace
