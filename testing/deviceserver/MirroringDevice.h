// The mirroring side of a remote device's server package, as one model: it follows its socket
// server's MEM and MUM commands in the order they came, attaches a sync peer for each MEM (its
// router on the MEM's write port, its dealer connected to the read port), and reads the mirrors on
// a thread of its own into one block per name, kept across every mirror the server makes of it.
//
// A name's mirrors are read one at a time, in the order of their MEMs: a newer mirror takes over
// once the one read has been quiet for a while since that MEM (the server ends the old one first,
// and may still be sending it), and a MUM lets go of the name's mirrors once the one read has been
// quiet since the MUM (what was sent before it may come after it, through another relay); a name whose
// last word is MUM has no mirror until a MEM comes again. Packets land as SyncDevicePeer::Copy puts
// them together, both in the name's block and in a copy of the mirror alone, and every transfer is
// recorded as the device took it (its START's generation, its DATA's places, how it ended, and the
// test's step then), with every value the generation word took: a test judges afterwards what the
// device's readers were let in to.
//
// Without a socket server the model reads the sync peers a test made itself (Adopt). While it does
// not read, the test's thread may follow the socket server itself (Follow) and use the peers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceServerPeer.h"
#include "SyncDevicePeer.h"

namespace testsupport {

class MirroringDevice {
public:
    using Clock = std::chrono::steady_clock;
    using Packet = SyncDevicePeer::Packet;

    // What a MEM tells of its block. Its message is the server's own description of the block, which
    // the test decodes (the model knows nothing of the server's messages).
    struct Memory {
        std::string name;
        uint64_t size = 0;
        bool compressed = false;
        uint64_t maxChunk = 0;
    };
    using Describe = std::function<bool(const std::string& message, Memory& memory)>;

    // One transfer as the device took it from a mirror.
    struct Transfer {
        // Abandoned: a sync request, or another START, came before its STOP.
        enum class End { kOpen, kCommitted, kCancelled, kAbandoned };
        uint64_t generation = 0;
        // The place of each DATA, inflated (offset, length), in the order taken; a DATA that did
        // not fit the device's block has length 0 and sets `unfit`.
        std::vector<std::pair<uint64_t, uint64_t>> data;
        bool unfit = false;
        End end = End::kOpen;
        // The test's step (see SetStep) when its START and its end were taken.
        int startStep = 0;
        int endStep = 0;
    };

    // The server's sync of a block to this device, made by one MEM.
    struct Mirror {
        Mirror(Memory memory, SyncDevicePeer* peer)
            : memory(std::move(memory)), peer(peer), copy(this->memory.size, this->memory.compressed,
                                                          this->memory.maxChunk) {}

        const Memory memory;
        SyncDevicePeer* const peer;
        // What this mirror alone put together.
        SyncDevicePeer::Copy copy;
        std::vector<Transfer> transfers;
        // STARTs taken while a transfer of this mirror was open, and packets that broke the
        // protocol (a DATA or STOP outside a transfer, a malformed frame, bytes that did not fit).
        int startsWhileOpen = 0;
        int broken = 0;
        Clock::time_point lastPacket;

        bool Open() const { return !transfers.empty() && transfers.back().end == Transfer::End::kOpen; }
    };

    // What the device holds of one name.
    struct Block {
        // A value the generation word took: a START's generation, or one of the device's own writes.
        struct Word {
            uint64_t generation;
            int step;
            bool own;
        };

        explicit Block(const Memory& memory) : copy(memory.size, memory.compressed, memory.maxChunk) {}

        // Whether the device mirrors the name now: its last word was MEM and a mirror of it is read.
        bool Mirrored() const { return told && current < mirrors.size(); }
        // Whether the device reads the mirror the server made last (the older ones let go of).
        bool Settled() const { return told && current + 1 == mirrors.size(); }
        Mirror* Current() const { return current < mirrors.size() ? mirrors[current] : nullptr; }

        // The block's bytes and generation word, as every mirror of the name put them together.
        SyncDevicePeer::Copy copy;
        // The name's mirrors in the order of their MEMs, the one read (none: mirrors.size()), and
        // how many of them a MUM let go of.
        std::vector<Mirror*> mirrors;
        size_t current = 0;
        size_t released = 0;
        // The socket server's last word for the name was MEM.
        bool told = false;
        std::vector<Word> words;
    };

    // Follows `socketServer` (null: reads only mirrors the test adopts). `quiet`: how long the
    // mirror read takes nothing before the device moves on from it.
    MirroringDevice(const DeviceServerPeer* socketServer, Describe describe,
                    std::chrono::milliseconds quiet = std::chrono::seconds(1))
        : socketServer(socketServer), describe(std::move(describe)), quiet(quiet) {}
    ~MirroringDevice() { Stop(); }
    MirroringDevice(const MirroringDevice&) = delete;
    MirroringDevice& operator=(const MirroringDevice&) = delete;

    // For the sync peers made from here on: see SyncDevicePeer (0: as the system gives).
    void SetReceiveBuffer(int bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        receiveBuffer = bytes;
    }

    // Takes the socket server's commands that came since the last look, in their order. Every MEM
    // counts as taken (one the test had refused has a peer all the same, which nothing reaches).
    void Follow() {
        if (socketServer == nullptr) {
            return;
        }
        const std::vector<DeviceServerPeer::Request> requests = socketServer->Requests();
        std::lock_guard<std::mutex> lock(mutex);
        for (; followed < requests.size(); ++followed) {
            const DeviceServerPeer::Request& request = requests[followed];
            if (request.command == "MEM" && request.frame.size() >= 7) {
                std::unique_ptr<SyncDevicePeer> peer = Bind(DeviceServerPeer::U16(request.frame, 3));
                peer->ConnectTo(DeviceServerPeer::U16(request.frame, 5));
                if (pace > 0) {
                    peer->SetPace(pace);
                }
                Memory memory;
                if (!describe(request.frame.substr(7), memory)) {
                    ++undescribed;
                }
                peers.push_back(std::move(peer));
                AddMirror(memory, peers.back().get());
            } else if (request.command == "MUM" && request.frame.size() >= 4) {
                auto block = blocks.find(request.frame.substr(4));
                if (block != blocks.end()) {
                    block->second.told = false;
                    block->second.released = block->second.mirrors.size();
                    // What the server sent before the MUM may come after it, through another relay:
                    // the mirror read is let go of only once it was quiet since the MUM.
                    StartQuietAgain(block->second);
                }
            }
        }
    }

    // Waits until the device followed every command its socket server had taken when asked: a
    // client has the server's answer once the socket server took the command, before the device
    // acted on it, so a test acts on the device (or judges what it followed) only after this. While
    // the device does not read, follows on the caller's thread. False when not within `timeout`.
    bool WaitUntilFollowed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (socketServer == nullptr) {
            return true;
        }
        const size_t taken = socketServer->Requests().size();
        return WaitFor(
            [&] {
                if (!reading) {
                    Follow();
                }
                std::lock_guard<std::mutex> lock(mutex);
                return followed >= taken;
            },
            timeout);
    }

    // Reads `peer`, which the test made and keeps, as the mirror of `memory`.
    void Adopt(SyncDevicePeer& peer, const Memory& memory) {
        std::lock_guard<std::mutex> lock(mutex);
        AddMirror(memory, &peer);
    }

    // From here on reads on a thread of its own, each name from its latest mirror on: those before
    // were the test's to read.
    void Start() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [name, block] : blocks) {
                block.current = block.released < block.mirrors.size() ? block.mirrors.size() - 1 : block.mirrors.size();
                if (Mirror* mirror = block.Current()) {
                    Enter(block, *mirror);
                }
            }
        }
        reading = true;
        thread = std::thread([this] { Run(); });
    }
    void Stop() {
        reading = false;
        if (thread.joinable()) {
            thread.join();
        }
    }

    // Holds the device's reading (it still follows its socket server), until told otherwise or for
    // a while.
    void Hold(bool hold) { heldUntil = hold ? Clock::time_point::max().time_since_epoch().count() : 0; }
    void HoldFor(std::chrono::milliseconds duration) {
        heldUntil = std::max(heldUntil.load(), (Clock::now() + duration).time_since_epoch().count());
    }
    // From here on takes at most `bytesPerSecond` of packets off each mirror (0: as they come).
    void Pace(uint64_t bytesPerSecond) {
        std::lock_guard<std::mutex> lock(mutex);
        pace = bytesPerSecond;
        paceChanged = true;
    }
    // The test's step, recorded with every transfer and generation taken from here on.
    void SetStep(int value) { step = value; }

    // From here on, the device's readers of `name` let in while its word says `at` or later must
    // find `whole` (see SyncDevicePeer::Copy::Expect).
    void Expect(const std::string& name, std::string whole, uint64_t at) {
        std::lock_guard<std::mutex> lock(mutex);
        auto block = blocks.find(name);
        if (block != blocks.end()) {
            block->second.copy.Expect(std::move(whole), at);
        }
    }

    // A write of the device's own into its block of `name`, sent as one transfer through the
    // mirror the server made last (an older one may be ending, or gone): START with `generation`,
    // DATA of `bytes` at `offset` in chunks of the mirror's size (compressed when it says so), STOP.
    // The device's block takes it first, as a device writer does. False when the name's last word
    // was MUM, the bytes do not fit the device's block, or a packet could not go.
    bool SendTransfer(const std::string& name, uint64_t generation, uint64_t offset, const std::string& bytes) {
        Mirror* mirror = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = blocks.find(name);
            if (found == blocks.end() || !found->second.told) {
                return false;
            }
            Block& block = found->second;
            if (offset > block.copy.bytes.size() || bytes.size() > block.copy.bytes.size() - offset) {
                return false;
            }
            mirror = block.mirrors.back();
            block.copy.Write(generation, offset, bytes);
            block.words.push_back({generation, step, true});
        }
        // The dealer is the sending thread's alone; the reading thread uses routers only.
        const uint64_t chunk = std::max<uint64_t>(1, mirror->memory.maxChunk);
        bool sent = mirror->peer->SendFrame(SyncDevicePeer::Start(generation));
        for (uint64_t at = 0; sent && at < bytes.size(); at += chunk) {
            const std::string piece = bytes.substr(at, chunk);
            sent = mirror->peer->SendFrame(
                SyncDevicePeer::Data(offset + at, mirror->memory.compressed ? SyncDevicePeer::Compress(piece) : piece));
        }
        return sent && mirror->peer->SendFrame(SyncDevicePeer::Stop(false));
    }

    // Calls `look` under the device's lock with what it holds of `name` (null when never told of it).
    template <typename Look>
    auto Inspect(const std::string& name, Look look) {
        std::lock_guard<std::mutex> lock(mutex);
        auto block = blocks.find(name);
        return look(block != blocks.end() ? static_cast<const Block*>(&block->second) : nullptr);
    }
    // Calls `look` under the device's lock with every mirror, in the order of their MEMs (adopted
    // ones in theirs).
    template <typename Look>
    auto InspectMirrors(Look look) {
        std::lock_guard<std::mutex> lock(mutex);
        return look(static_cast<const std::vector<std::unique_ptr<Mirror>>&>(mirrors));
    }
    // Whether every MEM could be read and its write port bound, and every packet kept the protocol
    // and fitted.
    bool Fits() {
        std::lock_guard<std::mutex> lock(mutex);
        return undescribed == 0 && unbound == 0 &&
               std::all_of(mirrors.begin(), mirrors.end(), [](const auto& mirror) { return mirror->broken == 0; });
    }

    // The sync peers made for the MEMs, in their order; only for a thread that may follow (above).
    std::vector<std::unique_ptr<SyncDevicePeer>>& Peers() { return peers; }

private:
    // A sync peer whose router takes the MEM's write port. The port is one the socket server handed
    // out and holds for the device, yet the system may refuse it all the same: a peer on a port of
    // the system's choosing, which nothing reaches, stands in then, and the failure counts against
    // Fits, so that the test fails instead of the test program aborting on this thread. The caller
    // holds the mutex.
    std::unique_ptr<SyncDevicePeer> Bind(uint16_t writePort) {
        try {
            return std::make_unique<SyncDevicePeer>(writePort, receiveBuffer);
        } catch (const zmq::error_t& error) {
            ++unbound;
            std::cerr << "MirroringDevice: the write port " << writePort << " of a MEM cannot be bound: "
                      << error.what() << std::endl;
        }
        return std::make_unique<SyncDevicePeer>(0, receiveBuffer);
    }

    // The caller holds the mutex.
    void AddMirror(const Memory& memory, SyncDevicePeer* peer) {
        mirrors.push_back(std::make_unique<Mirror>(memory, peer));
        Mirror& mirror = *mirrors.back();
        Block& block = blocks.try_emplace(memory.name, memory).first->second;
        // Likewise, the mirror read gives way to this one only once it was quiet since the MEM.
        StartQuietAgain(block);
        block.mirrors.push_back(&mirror);
        block.told = true;
        // A name the device had let go of (or never held) is mirrored by this one at once.
        if (block.current >= block.mirrors.size() - 1) {
            block.current = block.mirrors.size() - 1;
            Enter(block, mirror);
        }
    }
    // The quiet of the name's mirror read counts from now; the caller holds the mutex.
    void StartQuietAgain(Block& block) {
        if (Mirror* mirror = block.Current()) {
            mirror->lastPacket = Clock::now();
        }
    }
    // The mirror read from here on; the caller holds the mutex.
    void Enter(Block& block, Mirror& mirror) {
        block.copy.Describe(mirror.memory.size, mirror.memory.compressed, mirror.memory.maxChunk);
        mirror.lastPacket = Clock::now();
    }

    bool Held() const { return Clock::now().time_since_epoch().count() < heldUntil; }

    void Run() {
        bool wasHeld = false;
        while (reading) {
            Follow();
            if (Held()) {
                wasHeld = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const bool took = ReadRound(wasHeld);
            wasHeld = false;
            if (!took) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    // Takes a packet, where one waits, of each name's current mirror, or moves on from a mirror
    // that is quiet; true when any came. Receives without the lock: a paced peer waits in it.
    bool ReadRound(bool wasHeld) {
        std::vector<std::pair<Block*, Mirror*>> reads;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [name, block] : blocks) {
                Mirror* mirror = block.Current();
                if (mirror == nullptr) {
                    continue;
                }
                // Quiet is judged while the device reads: what waited for it while it was held, or
                // paced, is no sign that a mirror is done.
                if (wasHeld || paceChanged) {
                    mirror->lastPacket = Clock::now();
                }
                reads.emplace_back(&block, mirror);
            }
            if (paceChanged) {
                for (const auto& mirror : mirrors) {
                    mirror->peer->SetPace(pace);
                }
                paceChanged = false;
            }
        }
        bool took = false;
        for (auto [block, mirror] : reads) {
            Packet packet;
            const bool came = mirror->peer->Receive(packet, std::chrono::milliseconds(0));
            std::lock_guard<std::mutex> lock(mutex);
            if (came) {
                Take(*block, *mirror, packet);
                took = true;
            } else if (Clock::now() - mirror->lastPacket >= quiet) {
                MoveOn(*block);
            }
        }
        return took;
    }

    // The block's current mirror has been quiet: a newer one of the name takes over, or the device
    // lets go of the name after a MUM. The caller holds the mutex.
    void MoveOn(Block& block) {
        if (block.current + 1 < block.mirrors.size()) {
            ++block.current;
            Enter(block, *block.Current());
        } else if (block.current < block.released) {
            block.current = block.mirrors.size();
        }
    }

    // The caller holds the mutex.
    void Take(Block& block, Mirror& mirror, const Packet& packet) {
        mirror.lastPacket = Clock::now();
        const int now = step;
        const bool open = mirror.Open();
        if (packet.type == 255) {
            // A sync request ends a half-received transfer.
            if (open) {
                mirror.transfers.back().end = Transfer::End::kAbandoned;
                mirror.transfers.back().endStep = now;
            }
            return;
        }
        const uint64_t before = block.copy.received;
        // Both take every packet, whichever refuses it.
        const bool alone = mirror.copy.Take(packet);
        const bool fits = block.copy.Take(packet) && alone;
        mirror.broken += fits ? 0 : 1;
        if (packet.type == 1 && fits) {
            if (open) {
                ++mirror.startsWhileOpen;
                mirror.transfers.back().end = Transfer::End::kAbandoned;
                mirror.transfers.back().endStep = now;
            }
            mirror.transfers.push_back(Transfer{block.copy.generation, {}, false, Transfer::End::kOpen, now, 0});
            block.words.push_back({block.copy.generation, now, false});
        } else if (packet.type == 2 && open) {
            mirror.transfers.back().data.emplace_back(packet.Offset(), block.copy.received - before);
            mirror.transfers.back().unfit = mirror.transfers.back().unfit || !fits;
        } else if (packet.type == 3 && open && fits) {
            mirror.transfers.back().end = block.copy.committed ? Transfer::End::kCommitted : Transfer::End::kCancelled;
            mirror.transfers.back().endStep = now;
        } else if (packet.type != 1) {
            // DATA or STOP outside a transfer.
            mirror.broken += fits ? 1 : 0;
        }
    }

    const DeviceServerPeer* const socketServer;
    const Describe describe;
    const std::chrono::milliseconds quiet;
    std::mutex mutex;
    size_t followed = 0;
    int undescribed = 0;
    int unbound = 0;
    int receiveBuffer = 0;
    uint64_t pace = 0;
    bool paceChanged = false;
    std::vector<std::unique_ptr<SyncDevicePeer>> peers;
    std::vector<std::unique_ptr<Mirror>> mirrors;
    std::map<std::string, Block> blocks;
    std::atomic<int> step{0};
    std::atomic<Clock::rep> heldUntil{0};
    std::atomic<bool> reading{false};
    std::thread thread;
};

}  // namespace testsupport
