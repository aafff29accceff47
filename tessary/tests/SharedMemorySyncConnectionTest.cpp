// The read side of a sync against the connections that come to its port: what came on a
// connection counts as it came, whatever becomes of the connection afterwards; a device that
// connects again is heard; nothing another connection does (coming and going, sending
// nothing, junk or bytes that are not ZeroMQ at all, giving the device's identity, a handshake that
// fails or never ends) costs the device's transfers or keeps it from being heard; and a peer whose
// ZeroMQ is too old for the read port is told of in the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LoopbackTcp.h"
#include "SharedMemorySyncAdmission.h"
#include "SharedMemorySyncTestSupport.h"

namespace {

using std::chrono::milliseconds;
using syncsupport::kBlockSize;
using syncsupport::Pattern;
using syncsupport::SyncDevicePeer;
using syncsupport::SyncSetup;
using P = SyncDevicePeer;
using testsupport::LoopbackTcpPeer;

const milliseconds kHandshake(SharedMemorySyncAdmission::kHandshakeMs);

// What a peer opens a connection with, by its ZeroMQ: ZeroMQ 4 (ZMTP 3.0, no security, the
// connecting side), ZeroMQ 3 (ZMTP 2.0, a DEALER without identity) and ZeroMQ 2 (ZMTP 1.0: its
// empty identity straight away).
const std::string kZmtp3Greeting = std::string("\xff\0\0\0\0\0\0\0\x01\x7f\x03\x00NULL", 16) + std::string(48, '\0');
const std::string kZmtp2Greeting("\xff\0\0\0\0\0\0\0\x01\x7f\x01\x05\0\0", 14);
const std::string kZmtp1Greeting("\x01\0", 2);

// A ZMTP 3 READY command giving `socketType`.
std::string Ready(const std::string& socketType) {
    const std::string body = std::string("\x05READY\x0bSocket-Type\0\0\0", 21) +
                             static_cast<char>(socketType.size()) + socketType;
    return std::string(1, '\x04') + static_cast<char>(body.size()) + body;
}

// A ZMTP 3 message of `frames`, as a DEALER sends it.
std::string Message(const std::vector<std::string>& frames) {
    std::string bytes;
    for (size_t i = 0; i < frames.size(); ++i) {
        const char more = i + 1 < frames.size() ? 1 : 0;
        const uint64_t size = frames[i].size();
        if (size < 256) {
            bytes += std::string(1, more) + static_cast<char>(size);
        } else {
            bytes += static_cast<char>(more | 2);
            for (int shift = 56; shift >= 0; shift -= 8) {
                bytes += static_cast<char>((size >> shift) & 0xff);
            }
        }
        bytes += frames[i];
    }
    return bytes;
}

// Whether the read port let `peer`, which sent its ZMTP 3 greeting, in: the port's greeting, then
// its READY, which it sends only once it let the connection in.
bool LetIn(LoopbackTcpPeer& peer) {
    const size_t greeting = kZmtp3Greeting.size();
    return peer.ReceiveAtLeast(greeting + 8, std::chrono::seconds(10)) &&
           peer.Received().compare(greeting + 2, 6, "\x05READY") == 0;
}

const char kRefusedNote[] = "the peer's ZeroMQ is older than 4.0";
const char kWaitNote[] = "waits until the one connected leaves";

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
// a transfer that carried them), within `within`.
bool Lands(SyncSetup& setup, uint64_t generation, uint64_t at, const std::string& bytes,
           milliseconds within = std::chrono::seconds(10)) {
    std::string read;
    uint64_t seen = 0;
    return testsupport::WaitFor(
        [&] { return setup.Read(read, seen) && seen == generation && read.compare(at, bytes.size(), bytes) == 0; },
        within);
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

// The mark of the device's transfer under `generation`: a few bytes at 8 * generation.
std::string Mark(uint64_t generation) {
    char mark[8];
    std::snprintf(mark, sizeof mark, "T%05d", static_cast<int>(generation));
    return mark;
}

// Sends the device's transfers under generations `first` to `last` back to back, a few
// milliseconds apart, each leaving its mark.
void SendMarkedTransfers(SyncDevicePeer& device, uint64_t first, uint64_t last) {
    for (uint64_t generation = first; generation <= last; ++generation) {
        EXPECT_TRUE(SendTransfer(device, generation, 8 * generation, Mark(generation), kBlockSize));
        std::this_thread::sleep_for(milliseconds(3));
    }
}

// How many of those transfers' marks the block lacks once it reached generation `last`.
int LostMarkedTransfers(SyncSetup& setup, uint64_t first, uint64_t last) {
    std::string read;
    uint64_t generation = 0;
    EXPECT_TRUE(testsupport::WaitFor([&] { return setup.Read(read, generation) && generation == last; }))
        << "the block stayed at generation " << generation;
    int lost = 0;
    for (uint64_t g = first; g <= last; ++g) {
        lost += read.compare(8 * g, 6, Mark(g)) == 0 ? 0 : 1;
    }
    return lost;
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
        SendMarkedTransfers(setup.peer, 1, kTransfers);
        sending = false;
        visiting.join();
        const int lost = LostMarkedTransfers(setup, 1, kTransfers);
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

TEST(SharedMemorySyncConnectionTest, APeerWhoseZeroMQIsOlderThan4IsRefusedAndToldOfWithinItsRate) {
    const int kTransfers = 50;
    const struct {
        const char* what;
        std::string greeting;
    } cases[] = {{"ZMTP 1.0", kZmtp1Greeting}, {"ZMTP 2.0", kZmtp2Greeting}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(4);
        SyncSetup setup(kBlockSize, false);
        ASSERT_TRUE(setup.connected);
        ASSERT_TRUE(Heard(setup));
        const int port = setup.sync->GetLocalReadPort();

        LoopbackTcpPeer older(port);
        ASSERT_TRUE(older.Send(c.greeting));
        EXPECT_TRUE(older.WaitForClose(std::chrono::seconds(10))) << "the read port kept the connection";
        ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains(kRefusedNote); })) << "the refusal was not logged";
        const auto firstNote = std::chrono::steady_clock::now();
        const std::string note = log.Find(kRefusedNote).message;
        EXPECT_NE(note.find(setup.block->GetName()), std::string::npos) << note;
        EXPECT_NE(note.find("ZMTP 3"), std::string::npos) << note;

        // A flood of them, while the device sends its transfers back to back; a thousand a second, so
        // that the connections closed do not use up the machine's ports.
        std::atomic<bool> flooding{true};
        int peers = 0;
        std::thread flood([&] {
            while (flooding) {
                testsupport::SendTo(port, c.greeting);
                ++peers;
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
        SendMarkedTransfers(setup.peer, 2, 1 + kTransfers);
        const int lost = LostMarkedTransfers(setup, 2, 1 + kTransfers);
        flooding = false;
        flood.join();
        EXPECT_EQ(lost, 0) << "of the device's " << kTransfers << " transfers lost, beside " << peers << " older peers";
        // One line per 10 s at most.
        const auto periods =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - firstNote).count() / 10;
        EXPECT_LE(log.Count(kRefusedNote), 1 + periods) << "beside " << peers << " older peers";
    }
}

// A handshake that the read port let in, then failed there; `kept` holds what must live on.
struct FailingVisitor {
    const char* what;
    std::function<::testing::AssertionResult(int port, std::shared_ptr<void>& kept)> fail;
};

TEST(SharedMemorySyncConnectionTest, AHandshakeLetInThatFailsFreesThePortAtOnce) {
    zmq::context_t context(1);
    const FailingVisitor visitors[] = {
        {"a greeting, let in, then a close",
         [](int port, std::shared_ptr<void>&) {
             LoopbackTcpPeer peer(port);
             if (!peer.Send(kZmtp3Greeting) || !LetIn(peer)) {
                 return ::testing::AssertionFailure() << "not let in";
             }
             return ::testing::AssertionSuccess();
         }},
        {"a PUB's greeting, let in, then its READY",
         [](int port, std::shared_ptr<void>&) {
             LoopbackTcpPeer peer(port);
             if (!peer.Send(kZmtp3Greeting) || !LetIn(peer) || !peer.Send(Ready("PUB"))) {
                 return ::testing::AssertionFailure() << "not let in";
             }
             if (!peer.WaitForClose(std::chrono::seconds(10))) {
                 return ::testing::AssertionFailure() << "the read port took a PUB";
             }
             return ::testing::AssertionSuccess();
         }},
        {"a PUB that stays, connecting again and again",
         [&](int port, std::shared_ptr<void>& kept) {
             auto pub = std::make_shared<zmq::socket_t>(context, zmq::socket_type::pub);
             pub->set(zmq::sockopt::linger, 0);
             const std::string address = "inproc://pub-events-" + std::to_string(port);
             zmq::socket_t events(context, zmq::socket_type::pair);
             if (zmq_socket_monitor(pub->handle(), address.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) {
                 return ::testing::AssertionFailure() << "no monitor";
             }
             events.connect(address);
             pub->connect("tcp://127.0.0.1:" + std::to_string(port));
             kept = pub;
             // Its first handshake came to its end.
             zmq::message_t event;
             events.set(zmq::sockopt::rcvtimeo, 10000);
             const bool ended = events.recv(event).has_value();
             // Its monitor stops before its reader is closed: an event handed to a monitor whose
             // reader is gone would hold the context's I/O thread, and the PUB would stop coming.
             zmq_socket_monitor(pub->handle(), nullptr, 0);
             if (!ended) {
                 return ::testing::AssertionFailure() << "the PUB's handshake did not end";
             }
             return ::testing::AssertionSuccess();
         }},
    };
    for (const FailingVisitor& visitor : visitors) {
        SCOPED_TRACE(visitor.what);
        SyncSetup setup(kBlockSize, false);
        ASSERT_TRUE(setup.connected);
        ASSERT_TRUE(Heard(setup));
        // Between two of the device's connections the visitor is let in and fails.
        setup.peer.Disconnect();
        std::shared_ptr<void> kept;
        ASSERT_TRUE(visitor.fail(setup.sync->GetLocalReadPort(), kept));
        const int dropped = setup.peer.Disconnects();
        const auto since = std::chrono::steady_clock::now();
        setup.peer.ConnectTo(setup.sync->GetLocalReadPort());
        ASSERT_TRUE(SendTransfer(setup.peer, 2, 0, "again", kBlockSize));
        EXPECT_TRUE(Lands(setup, 2, 0, "again", 2 * kHandshake)) << "the device was not heard";
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - since).count();
        // Kept waiting for as long as the failed handshake could have lasted, the device's connection
        // would have been dropped by its own handshake's time-out, and made again.
        EXPECT_EQ(setup.peer.Disconnects(), dropped) << "the device's connection waited until dropped; heard after "
                                                     << took << " ms";
    }
}

TEST(SharedMemorySyncConnectionTest, AHandshakeLetInThatNeverEndsKeepsThePortNoLongerThanItsTimeOut) {
    SyncSetup setup(kBlockSize, false);
    ASSERT_TRUE(setup.connected);
    ASSERT_TRUE(Heard(setup));
    // Between two of the device's connections a peer is let in, and says nothing more, its
    // connection open.
    setup.peer.Disconnect();
    LoopbackTcpPeer silent(setup.sync->GetLocalReadPort());
    ASSERT_TRUE(silent.Send(kZmtp3Greeting));
    ASSERT_TRUE(LetIn(silent));
    setup.peer.ConnectTo(setup.sync->GetLocalReadPort());
    ASSERT_TRUE(SendTransfer(setup.peer, 2, 0, "again", kBlockSize));
    const milliseconds margin(3000);
    EXPECT_TRUE(Lands(setup, 2, 0, "again", kHandshake + margin))
        << "the device was not heard within " << (kHandshake + margin).count() << " ms of the silent peer's admission";
}

TEST(SharedMemorySyncConnectionTest, TheEndOfAnotherConnectionLetsNoOneInBesideADeviceWhoseHandshakeGoesOn) {
    // When a connection the port took before the device's, and which never said a word (a port
    // check, or a relay whose far side went away before its greeting), closes.
    const struct {
        const char* what;
        bool whileWaiting;
    } cases[] = {{"after the device was let in", false}, {"while the device waited to be let in", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(4);
        SyncSetup setup(kBlockSize, false);
        ASSERT_TRUE(setup.connected);
        ASSERT_TRUE(Heard(setup));
        const int port = setup.sync->GetLocalReadPort();
        LoopbackTcpPeer silent(port);
        ASSERT_TRUE(silent.ReceiveAtLeast(10, std::chrono::seconds(10))) << "the port did not greet the connection";
        // The device connects anew, on a slow link, while its old connection is still there.
        LoopbackTcpPeer device(port);
        ASSERT_TRUE(device.Send(kZmtp3Greeting));
        ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains(kWaitNote); })) << "the device did not wait";
        if (c.whileWaiting) {
            silent.Shutdown();
            ASSERT_TRUE(silent.WaitForClose(std::chrono::seconds(10))) << "the port kept the connection";
        }
        setup.peer.Disconnect();
        ASSERT_TRUE(LetIn(device));
        const auto letIn = std::chrono::steady_clock::now();
        // Another DEALER comes meanwhile.
        setup.peer.ConnectTo(port);
        if (!c.whileWaiting) {
            silent.Close();
        }
        // The device's READY arrives long after the port's, and its transfer begins; the other
        // DEALER sends a transfer of its own while the device's is under way.
        std::this_thread::sleep_until(letIn + milliseconds(600));
        ASSERT_TRUE(device.Send(Ready("DEALER") + Message({"", P::Start(501)}) + Message({"", P::Data(0, "device-a")})));
        ASSERT_TRUE(SendTransfer(setup.peer, 600, 100, "other", kBlockSize));
        ASSERT_TRUE(device.Send(Message({"", P::Data(8, "device-b")}) + Message({"", P::Stop(false)})));
        EXPECT_TRUE(Lands(setup, 501, 0, "device-adevice-b")) << "the device's transfer was cut";
        std::string read;
        uint64_t generation = 0;
        ASSERT_TRUE(setup.Read(read, generation));
        EXPECT_NE(read.compare(100, 5, "other"), 0) << "another connection was heard while the device was connected";
        device.Close();
        EXPECT_TRUE(Lands(setup, 600, 100, "other")) << "the other DEALER was not heard once the device left";
        EXPECT_FALSE(log.Contains(kRefusedNote)) << log.Find(kRefusedNote).message;
    }
}

TEST(SharedMemorySyncConnectionTest, ADeviceThatOpensASocketForEachTransferHasEveryTransferTaken) {
    const int kTransfers = 24;
    // How long the device's sockets keep what they could not send yet once closed; shorter than a
    // handshake may wait, so that a socket kept waiting behind the next one loses its transfer.
    const milliseconds kLinger(1000);
    SyncSetup setup(kBlockSize, false);
    ASSERT_TRUE(setup.connected);
    ASSERT_TRUE(Heard(setup));
    const int port = setup.sync->GetLocalReadPort();
    setup.peer.Disconnect();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    zmq::context_t context(1);
    const auto open = [&] {
        auto dealer = std::make_unique<zmq::socket_t>(context, zmq::socket_type::dealer);
        dealer->set(zmq::sockopt::linger, static_cast<int>(kLinger.count()));
        dealer->set(zmq::sockopt::routing_id, "device");
        dealer->connect("tcp://127.0.0.1:" + std::to_string(port));
        return dealer;
    };
    const auto send = [](zmq::socket_t& dealer, uint64_t generation) {
        for (const std::string& packet :
             {P::Start(generation), P::Data(8 * generation, Mark(generation)), P::Stop(false)}) {
            if (!dealer.send(zmq::str_buffer(""), zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
                !dealer.send(zmq::buffer(packet), zmq::send_flags::dontwait)) {
                return false;
            }
        }
        return true;
    };
    // The first socket is heard once the device's connection before it left.
    auto dealer = open();
    ASSERT_TRUE(send(*dealer, 2));
    ASSERT_TRUE(Lands(setup, 2, 16, Mark(2)));
    for (uint64_t generation = 3; generation <= 2 + kTransfers; ++generation) {
        // The socket is closed at once, what it sent still to go out, and the next one opened, idle
        // until the device's next transfer: right away, or longer than the linger.
        dealer.reset();
        dealer = open();
        std::this_thread::sleep_for(rng() % 2 == 0 ? std::chrono::microseconds(rng() % 1000)
                                                      : kLinger + milliseconds(200 + rng() % 300));
        ASSERT_TRUE(send(*dealer, generation));
    }
    dealer.reset();
    EXPECT_EQ(LostMarkedTransfers(setup, 3, 2 + kTransfers), 0) << "of " << kTransfers << " transfers lost";
}

}  // namespace
