// A random schedule, seeded, of what clients and a device do to two portable blocks mirrored to
// one device, against the real server program, the qzlink stand-in, a device-server peer and the
// device's mirroring side: local writes of random ranges, clients that hold a block (some longer
// than a sync waits for it, some writing meanwhile, some announcing a write while they hold on), a
// device that stops reading for a while, resizes, configuration changes (some in quick succession,
// each from a client of its own), deletes and creations of the same name, and transfers of the
// device's own. Once all is quiet it checks what a mirror promises.
//
// The seed is printed and recorded; TESSARY_MIRROR_SCHEDULE_SEED replays one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "RemoteMirrorTestSupport.h"
#include "SharedMemoryAccessor.h"
#include "SharedMemorySync.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "tsyrequests.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Transfer = MirroringDevice::Transfer;

// What the schedule knows of one block, to judge what the device was sent.
struct Tracked {
    Tracked(const char* label, uint64_t size) : label(label), name(testsupport::UniqueName(label)), size(size),
                                                 initialSize(size) {}

    enum class Change { kResize, kDelete, kConfigure };
    struct Event {
        int step;
        Change change;
    };

    const std::string label;
    const std::string name;
    uint64_t size;
    const uint64_t initialSize;
    qz::tsy::PortableSharedMemoryConfiguration configuration;
    // The generations the block's word took in each of its lives (a resize or a delete starts the
    // next one at 0).
    std::vector<std::set<uint64_t>> lives{{0}};
    // Where a range sent to the device may end: the end of a range a client announced, or a size
    // the block had (a range kept across a resize is cut to it).
    std::set<uint64_t> ends;
    std::vector<Event> events;
    // A delete and creation under way: the error, or "" once the block is portable again.
    std::future<std::string> remaking;
    // Resized or made anew: the client writes it whole before anything else touches it.
    bool owesWhole = false;
    // The device was found not to hold the block as the server has it.
    bool differs = false;
};

// The blocks' sizes (the larger one's old mirror still has megabytes to send when a device that
// stopped reading holds it up), and how many episodes a schedule has.
const uint64_t kSmallSize = 256u << 10;
const uint64_t kLargeSize = 8u << 20;
const int kEpisodes = 6;
// What a holder hands back in place of a generation when it never got the block.
const uint64_t kNotLocked = UINT64_MAX;

class MirrorScheduleTest : public RemoteMirrorDevicesTest {
protected:
    void SetUp() override {
        RemoteMirrorDevicesTest::SetUp();
        const char* given = std::getenv("TESSARY_MIRROR_SCHEDULE_SEED");
        seed = given != nullptr && *given != '\0' ? std::strtoull(given, nullptr, 10) : std::random_device()();
        random.seed(seed);
        std::cout << "[ schedule ] TESSARY_MIRROR_SCHEDULE_SEED=" << seed << std::endl;
        RecordProperty("seed", std::to_string(seed));
    }

    void TearDown() override {
        // Nothing of the schedule outlives the test: the holder lets go, and every answer is had.
        EndHold();
        for (Change& change : changes) {
            if (change.answer.valid()) {
                change.answer.wait();
            }
        }
        for (auto& block : blocks) {
            if (block->remaking.valid()) {
                block->remaking.wait();
            }
        }
        if (::testing::Test::HasFailure()) {
            std::ostringstream text;
            for (const std::string& line : schedule) {
                text << "  " << line << "\n";
            }
            std::cout << "[ schedule ] seed " << seed << ", steps:\n" << text.str() << std::flush;
        }
    }

    // --- The schedule's steps -----------------------------------------------------------------

    // Starts the next step, named in the schedule and in every fault found during it.
    void Step(const std::string& what) {
        ++step;
        current = what;
        schedule.push_back(std::to_string(step) + ": " + what);
        device->mirrors.SetStep(step);
    }
    void Fault(const std::string& what) {
        ADD_FAILURE() << "seed " << seed << ", step " << step << " (" << current << "): " << what;
    }

    uint64_t Uniform(uint64_t low, uint64_t high) { return std::uniform_int_distribution<uint64_t>(low, high)(random); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(random); }
    milliseconds Between(int lowMs, int highMs) { return milliseconds(Uniform(lowMs, highMs)); }
    Tracked& AnyBlock() { return Chance(0.5) ? *blocks[0] : *blocks[1]; }
    // A range of the block with unaligned ends: mostly small, sometimes up to all of it.
    std::pair<uint64_t, uint64_t> AnyRange(const Tracked& block) {
        const uint64_t offset = Uniform(0, block.size - 1);
        const uint64_t most = Chance(0.5) ? std::min<uint64_t>(5000, block.size - offset) : block.size - offset;
        return {offset, Uniform(1, most)};
    }
    std::string Span(uint64_t offset, uint64_t length) {
        return "[" + std::to_string(offset) + ", " + std::to_string(offset + length) + ")";
    }

    // A client's write of [offset, offset + length), announced as it unlocks.
    void WriteRange(Tracked& block, uint64_t offset, uint64_t length) {
        Settle(block);
        Step("write " + block.label + " " + Span(offset, length));
        WriteAs(*client, block, offset, length);
    }
    void WriteAs(TestClient& writer, Tracked& block, uint64_t offset, uint64_t length) {
        SharedMemoryAccessor accessor(writer.GetPipe(), block.name, true);
        char* data = accessor.Reset() ? LockForWriting(accessor) : nullptr;
        if (data == nullptr || accessor.GetSize() != block.size) {
            Fault("the client could not write the block (size " + std::to_string(accessor.GetSize()) + ")");
            return;
        }
        const std::string bytes = Pattern(static_cast<int>(Uniform(0, 1u << 20)), length);
        std::memcpy(data + offset, bytes.data(), length);
        Written(block, accessor.NextGeneration(), offset + length);
        if (!accessor.Unlock(nullptr, qz::bd::BufferDescriptor(), offset, length)) {
            Fault("the write was refused");
        }
    }
    // A block resized by another client is refused once, and mapped anew; a holder may keep it
    // for a while.
    static char* LockForWriting(SharedMemoryAccessor& accessor) {
        char* data = nullptr;
        for (int attempt = 0; attempt < 2 && data == nullptr; ++attempt) {
            data = static_cast<char*>(accessor.Lock(SharedMemory::Access::ReadWrite, 30000));
        }
        return data;
    }
    static void Written(Tracked& block, uint64_t generation, uint64_t end) {
        block.lives.back().insert(generation);
        block.ends.insert(end);
    }

    // Whatever a delete and creation of the block left to do is done: its answers are checked,
    // and a block that starts again (made anew, or resized) is written whole.
    void Settle(Tracked& block) {
        if (block.remaking.valid()) {
            const std::string error = block.remaking.get();
            if (!error.empty()) {
                Fault(block.label + " made anew: " + error);
            }
        }
        if (block.owesWhole) {
            block.owesWhole = false;
            Step("write " + block.label + " whole");
            WriteAs(*client, block, 0, block.size);
        }
    }

    // How a client that holds a block writes it: not at all, announcing its write as it lets go,
    // or announcing it at once and holding on (the server then has a range to send while the
    // block is held).
    enum class HeldWrite { kNone, kOnRelease, kAnnouncedWhileHeld };

    // A client holds the block for `duration` (a sync waits for it 5 s at most), writing a range
    // meanwhile or not; the schedule goes on once the client has it.
    void Hold(Tracked& block, milliseconds duration, HeldWrite how) {
        const bool write = how != HeldWrite::kNone;
        const bool early = how == HeldWrite::kAnnouncedWhileHeld;
        Settle(block);
        EndHold();
        const auto [offset, length] = AnyRange(block);
        Step("hold " + block.label + " for " + std::to_string(duration.count()) + " ms" +
             (write ? ", writing " + Span(offset, length) : "") + (early ? ", announced at once" : ""));
        Long(duration, SharedMemorySync::kWaitTimeoutMs);
        auto locked = std::make_shared<std::promise<uint64_t>>();
        std::future<uint64_t> generation = locked->get_future();
        const std::string name = block.name;
        const std::string bytes = Pattern(static_cast<int>(Uniform(0, 1u << 20)), length);
        holdingBlock = &block;
        holding = std::thread([this, name, bytes, offset = offset, duration, write, early, locked] {
            SharedMemoryAccessor accessor(holder->GetPipe(), name, true);
            char* data = accessor.Reset() ? LockForWriting(accessor) : nullptr;
            if (data == nullptr) {
                locked->set_value(kNotLocked);
                return;
            }
            if (write) {
                std::memcpy(data + offset, bytes.data(), bytes.size());
            }
            // Announced at once, the write keeps the block's generation: the release announces
            // nothing more, so a range the server dropped for the hold would never come again.
            const uint64_t generation = early ? accessor.Generation() : write ? accessor.NextGeneration() : 1;
            if (early && !Announce(accessor, offset, bytes.size(), generation)) {
                locked->set_value(kNotLocked);
                accessor.Unlock();
                return;
            }
            locked->set_value(generation);
            // Holding the block is the step itself.
            std::this_thread::sleep_for(duration);
            const bool unlocked = write && !early
                                      ? accessor.Unlock(nullptr, qz::bd::BufferDescriptor(), offset, bytes.size())
                                      : accessor.Unlock();
            holdUnlocked = unlocked;
        });
        if (generation.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
            Fault("the holder never got the block");
            return;
        }
        const uint64_t written = generation.get();
        if (written == kNotLocked) {
            Fault("the holder could not lock the block, or announce its write");
        } else if (write) {
            Written(block, written, offset + length);
        }
    }
    void EndHold() {
        holdingBlock = nullptr;
        if (holding.joinable()) {
            holding.join();
            if (!holdUnlocked) {
                Fault("the holder's unlock was refused");
            }
        }
    }

    // The device takes nothing for `duration`; the schedule goes on.
    void Stall(milliseconds duration) {
        Step("the device stops reading for " + std::to_string(duration.count()) + " ms");
        device->mirrors.HoldFor(duration);
        stallEnds = std::max(stallEnds, Clock::now() + duration);
        Long(duration, SharedMemorySync::kCompleteQuietMs);
    }
    // From here on the device takes `bytesPerSecond` (0: as fast as packets come), as behind a
    // slow link.
    void Slow(uint64_t bytesPerSecond) {
        Step(bytesPerSecond > 0 ? "the device reads " + std::to_string(bytesPerSecond) + " bytes a second"
                                : "the device reads at full speed");
        device->mirrors.Pace(bytesPerSecond);
    }
    // An ending mirror may give up on a device that took nothing, or a block it could not lock,
    // for its whole wait: it is then cut short, as a mirror whose block goes away is.
    void Long(milliseconds duration, int64_t limitMs) {
        if (duration.count() >= limitMs - 1000) {
            longQuiets.push_back(step);
        }
    }

    // A new configuration, sent from a client of its own; answered later (see Quiesce).
    void Configure(Tracked& block) {
        Settle(block);
        const uint64_t chunk = Uniform(3000, 600000);
        const bool compress = Chance(0.4);
        Step("configure " + block.label + ": chunks of " + std::to_string(chunk) + (compress ? ", compressed" : ""));
        block.configuration = Configuration(chunk, compress);
        block.events.push_back({step, Tracked::Change::kConfigure});
        qz::tsy::SetPortableSharedMemoryConfiguration set;
        set.set_name(block.name);
        *set.mutable_configuration() = block.configuration;
        changers.push_back(std::make_unique<TestClient>(server.GetAddressText()));
        TestClient* changer = changers.back().get();
        changes.push_back({step, block.label, changer,
                           std::async(std::launch::async, [changer, set] { return changer->Exchange(set, 90000); }),
                           false});
    }

    // A client resizes the block (smaller: the device is not told, and keeps the size its mirror
    // gave it) and then writes it whole.
    void Resize(Tracked& block) {
        Settle(block);
        // A resize waits for the block's lock for a while only (then it is refused, rightly).
        if (holdingBlock == &block) {
            EndHold();
        }
        const uint64_t size = Uniform(block.size / 2, block.size - 1);
        Step("resize " + block.label + " to " + std::to_string(size));
        qz::tsy::ResizeServerSharedMemory resize;
        resize.set_name(block.name);
        resize.set_size(size);
        qz::tsy::ResizeServerSharedMemory::Reply resized;
        const std::unique_ptr<AMessage> answer = client->Exchange(resize, 90000);
        if (answer == nullptr || !client->Decode(answer.get(), resized)) {
            Fault("the resize was answered: " + (answer != nullptr ? client->ErrorText(answer.get()) : "<nothing>"));
            return;
        }
        Restart(block, size, Tracked::Change::kResize);
    }
    void Restart(Tracked& block, uint64_t size, Tracked::Change change) {
        block.size = size;
        block.ends.insert(size);
        block.lives.push_back({0});
        block.events.push_back({step, change});
        block.owesWhole = true;
    }

    // Deletes the block, creates it again by its name and makes it portable again, each request
    // answered before the next, from clients of their own beside the schedule; then it is written
    // whole.
    void Remake(Tracked& block) {
        Settle(block);
        if (holdingBlock == &block) {
            EndHold();
        }
        // A change still waiting for the device when its block goes may fail, rightly: its answer
        // is not judged.
        for (Change& change : changes) {
            change.overtaken = change.overtaken || change.label == block.label;
        }
        Step("delete " + block.label + ", create it again and make it portable");
        Restart(block, block.initialSize, Tracked::Change::kDelete);
        // Made here, as every client is: the pipe provider's clients are one thread's.
        remakers.push_back(std::make_unique<TestClient>(server.GetAddressText()));
        block.remaking = std::async(std::launch::async, [&remaker = *remakers.back(), name = block.name,
                                                          size = block.size, set = block.configuration] {
            qz::tsy::DeleteServerSharedMemory remove;
            remove.set_name(name);
            qz::tsy::DeleteServerSharedMemory::Reply removed;
            if (!remaker.Request(remove, removed, 90000)) {
                return std::string("the delete was refused");
            }
            qz::tsy::CreateServerSharedMemory create;
            create.set_name(name);
            create.set_size(size);
            create.set_resizable(true);
            qz::tsy::CreateServerSharedMemory::Reply created;
            if (!remaker.Request(create, created, 90000)) {
                return std::string("the creation was refused");
            }
            qz::tsy::SetPortableSharedMemoryConfiguration portable;
            portable.set_name(name);
            *portable.mutable_configuration() = set;
            const std::unique_ptr<AMessage> answer = remaker.Exchange(portable, 90000);
            qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
            if (answer == nullptr || !remaker.Decode(answer.get(), reply)) {
                return "making it portable was answered: " +
                       (answer != nullptr ? remaker.ErrorText(answer.get()) : std::string("<nothing>"));
            }
            return std::string();
        });
    }

    // A transfer of the device's own, sent only once the device holds what the server has (so it
    // crosses none of the server's), with a generation above the block's; the server must then
    // hold it. After a resize the device's block is larger than the server's: first, now and then,
    // it writes past the server's end, which the server cannot take; it must take the next one.
    void DeviceWrites(Tracked& block) {
        Quiesce();
        Step("the device waits until it holds what the server has of " + block.label);
        std::string bytes;
        uint64_t generation = 0;
        if (!DeviceHoldsServerBlock(block, bytes, generation)) {
            return;
        }
        const uint64_t held =
            device->mirrors.Inspect(block.name, [](const MirroringDevice::Block* b) { return b->copy.bytes.size(); });
        if (held > block.size && Chance(0.7)) {
            const uint64_t offset = Uniform(block.size, held - 1);
            const uint64_t length = Uniform(1, std::min<uint64_t>(3000, held - offset));
            Step("the device writes " + block.label + " " + Span(offset, length) + " past the server's end");
            // Under the generation both have: whether the server takes the transfer or not, the
            // word stays.
            if (!device->mirrors.SendTransfer(block.name, generation, offset, Pattern(step, length))) {
                Fault("the device could not send");
            }
        }
        const auto [offset, length] = AnyRange(block);
        const uint64_t written = generation + Uniform(1, 4);
        const std::string text = Pattern(static_cast<int>(Uniform(0, 1u << 20)), length);
        Step("the device writes " + block.label + " " + Span(offset, length) + " under generation " +
             std::to_string(written));
        if (!device->mirrors.SendTransfer(block.name, written, offset, text)) {
            Fault("the device could not send");
            return;
        }
        if (!BlockHolds(block.name, offset, text, written)) {
            Fault("the server does not hold the device's transfer");
        }
        Written(block, written, offset + length);
    }

    // At a quiet point the device holds what the server has of every block: a later write over
    // the same bytes would hide a range that never reached it.
    void CheckQuiet() {
        Quiesce();
        for (auto& block : blocks) {
            Step("the device waits until it holds what the server has of " + block->label);
            std::string bytes;
            uint64_t generation = 0;
            DeviceHoldsServerBlock(*block, bytes, generation);
        }
    }

    // Waits until every request sent was answered (each answer checked), the holder let go, the
    // device reads again and every block is settled.
    void Quiesce() {
        EndHold();
        std::this_thread::sleep_until(stallEnds);
        AwaitChanges("");
        for (auto& block : blocks) {
            Settle(*block);
        }
        // What an answer told the device is judged, and the device writes, only once it followed.
        if (!device->mirrors.WaitUntilFollowed()) {
            Fault("the device did not follow what its socket server took");
        }
    }
    // Checks the answers to the configuration changes of the block labelled so (all with "").
    void AwaitChanges(const std::string& label) {
        for (Change& change : changes) {
            if (!change.answer.valid() || (!label.empty() && change.label != label)) {
                continue;
            }
            const std::unique_ptr<AMessage> answer = change.answer.get();
            qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
            if (!change.overtaken && (answer == nullptr || !change.client->Decode(answer.get(), reply))) {
                Fault("the configuration of " + change.label + " of step " + std::to_string(change.step) +
                      " was answered: " + (answer != nullptr ? change.client->ErrorText(answer.get()) : "<nothing>"));
            }
        }
    }

    // --- What a mirror promises -------------------------------------------------------------

    // Whether the device mirrors the block and holds its bytes under its generation, within a
    // while; `bytes` and `generation` are the server's.
    bool DeviceHoldsServerBlock(Tracked& block, std::string& bytes, uint64_t& generation) {
        SharedMemoryAccessor reader(client->GetPipe(), block.name, true);
        if (!reader.Reset() || !ReadBlock(reader, bytes, generation)) {
            Fault("the block cannot be read");
            return false;
        }
        // Quiet for a while as well: a mirror made anew may send again what the device already
        // has (it cannot tell what the device took), and a transfer of the device's own must not
        // cross it.
        auto holds = [&](const MirroringDevice::Block* held) {
            return held != nullptr && held->Settled() && !held->Current()->Open() &&
                   Clock::now() - held->Current()->lastPacket >= std::chrono::milliseconds(1500) &&
                   held->copy.generation == generation && held->copy.bytes.size() >= bytes.size() &&
                   held->copy.bytes.compare(0, bytes.size(), bytes) == 0;
        };
        const auto holdsNow = [&] { return device->mirrors.Inspect(block.name, holds); };
        // Once the device is known to differ, a later look need not wait long to see it still does.
        if (testsupport::WaitFor(holdsNow, block.differs ? std::chrono::seconds(2) : std::chrono::seconds(30))) {
            return true;
        }
        block.differs = true;
        Fault(block.label + ": " + device->mirrors.Inspect(block.name, [&](const MirroringDevice::Block* held) {
                  return Differences(block, held, bytes, generation);
              }));
        return false;
    }
    // The MEMs and MUMs the device was told for the block's name, in order.
    std::string Told(const std::string& name) const {
        std::string told;
        for (const std::string& command : CommandsFor(device->socketServer, name)) {
            told += (told.empty() ? "" : " ") + command;
        }
        return told;
    }
    // How what the device holds differs from the server's block.
    std::string Differences(const Tracked& block, const MirroringDevice::Block* held, const std::string& bytes,
                            uint64_t generation) {
        std::ostringstream text;
        text << "the device was told " << Told(block.name);
        if (held == nullptr || !held->Mirrored()) {
            text << " and mirrors it no more";
            return text.str();
        }
        text << "; it reads mirror " << held->current + 1 << " of the " << held->mirrors.size() << " made of it";
        if (!held->Current()->transfers.empty()) {
            text << ", whose last transfer has generation " << held->Current()->transfers.back().generation;
        }
        text << "; its generation " << held->copy.generation << ", the server's " << generation;
        if (held->Current()->Open()) {
            text << "; a transfer of generation " << held->Current()->transfers.back().generation << " is open";
        }
        // The device keeps the size its last mirror gave it: past the server's end it may hold more.
        const ::testing::AssertionResult same =
            SameBlock(std::string_view(held->copy.bytes).substr(0, bytes.size()), bytes);
        if (!same) {
            text << "; of its bytes, " << same.message();
        }
        return text.str();
    }

    // The generation word, through every mirror of the name, never went back within a life of the
    // block: each value is placed in the earliest life that has it from the life of the value
    // before on (any later placement would only excuse more).
    void CheckWordNeverWentBack(const Tracked& block) {
        const std::vector<MirroringDevice::Block::Word> words = device->mirrors.Inspect(
            block.name, [](const MirroringDevice::Block* held) { return held->words; });
        size_t life = 0;
        uint64_t last = 0;
        for (const MirroringDevice::Block::Word& word : words) {
            if (word.generation >= last && block.lives[life].count(word.generation) != 0) {
                last = word.generation;
                continue;
            }
            size_t next = life + 1;
            while (next < block.lives.size() && block.lives[next].count(word.generation) == 0) {
                ++next;
            }
            if (next == block.lives.size()) {
                const uint64_t taken = word.generation;
                const bool had = std::any_of(block.lives.begin(), block.lives.end(),
                                             [&](const std::set<uint64_t>& life) { return life.count(taken) != 0; });
                ADD_FAILURE() << "seed " << seed << ": " << block.label << "'s word went from " << last << " to "
                              << word.generation << (word.own ? " (the device's own write)" : "") << " at step "
                              << word.step << (had ? "" : ", a generation the block never had");
                return;
            }
            life = next;
            last = word.generation;
        }
    }

    // The device's readers were let in only to whole ranges: every committed transfer's DATA made
    // one span, in order, ending where a range may end; no START came while a transfer was open;
    // a transfer was cancelled only where its block was resized or deleted (or an ending mirror
    // was cut short, see Long).
    void CheckTransfers(const Tracked& block) {
        const std::vector<std::string> faults =
            device->mirrors.InspectMirrors([&](const std::vector<std::unique_ptr<MirroringDevice::Mirror>>& mirrors) {
                std::vector<std::string> found;
                int index = 0;
                for (const auto& mirror : mirrors) {
                    ++index;
                    if (mirror->memory.name != block.name) {
                        continue;
                    }
                    const std::string which = block.label + "'s mirror " + std::to_string(index) + ": ";
                    if (mirror->startsWhileOpen > 0) {
                        found.push_back(which + std::to_string(mirror->startsWhileOpen) +
                                        " STARTs came while a transfer was open");
                    }
                    if (mirror->broken > 0) {
                        found.push_back(which + std::to_string(mirror->broken) +
                                        " packets broke the protocol or did not fit the device's block");
                    }
                    // A newer mirror of the block was made: this one was ended.
                    const bool ended = std::any_of(mirrors.begin() + index, mirrors.end(), [&](const auto& later) {
                        return later->memory.name == block.name;
                    });
                    for (const Transfer& transfer : mirror->transfers) {
                        std::string fault = TransferFault(block, transfer, ended);
                        if (!fault.empty()) {
                            found.push_back(which + "the transfer of generation " +
                                            std::to_string(transfer.generation) + " taken in steps " +
                                            std::to_string(transfer.startStep) + " to " +
                                            std::to_string(transfer.endStep) + " " + fault);
                        }
                    }
                }
                return found;
            });
        for (const std::string& fault : faults) {
            ADD_FAILURE() << "seed " << seed << ": " << fault;
        }
    }
    std::string TransferFault(const Tracked& block, const Transfer& transfer, bool ended) {
        if (transfer.end == Transfer::End::kCancelled && !CancelledAtAChange(block, transfer.endStep, ended)) {
            return "was cancelled";
        }
        if (transfer.end != Transfer::End::kCommitted || transfer.data.empty()) {
            // Nothing claimed (an empty range lets no bytes in).
            return "";
        }
        for (size_t i = 1; i < transfer.data.size(); ++i) {
            if (transfer.data[i].first != transfer.data[i - 1].first + transfer.data[i - 1].second) {
                return "let readers in after DATA at " + std::to_string(transfer.data[i - 1].first) + " and then " +
                       std::to_string(transfer.data[i].first);
            }
        }
        const uint64_t end = transfer.data.back().first + transfer.data.back().second;
        if (transfer.unfit || block.ends.count(end) == 0) {
            return "let readers in after DATA up to " + std::to_string(end) + ", where no range ends";
        }
        return "";
    }
    // Whether a transfer cancelled by the step `at` had cause: its block was resized or deleted, or
    // its mirror was ended by a configuration change and may have given up (see Long).
    bool CancelledAtAChange(const Tracked& block, int at, bool ended) {
        const bool cutShort =
            ended && std::any_of(longQuiets.begin(), longQuiets.end(), [&](int quiet) { return quiet <= at; });
        return std::any_of(block.events.begin(), block.events.end(), [&](const Tracked::Event& event) {
            return event.step <= at && (event.change != Tracked::Change::kConfigure || cutShort);
        });
    }

    struct Change {
        int step;
        std::string label;
        TestClient* client;
        std::future<std::unique_ptr<AMessage>> answer;
        // Its block was deleted before it was answered.
        bool overtaken = false;
    };

    uint64_t seed = 0;
    std::mt19937_64 random;
    RemoteDevice* device = nullptr;
    // The clients that delete and make a block again, each beside the schedule; they outlive the
    // blocks' work.
    std::vector<std::unique_ptr<TestClient>> remakers;
    std::vector<std::unique_ptr<Tracked>> blocks;
    // A second writing client, whose writes reach the device from the start.
    std::unique_ptr<TestClient> holder;
    std::thread holding;
    Tracked* holdingBlock = nullptr;
    std::atomic<bool> holdUnlocked{true};
    Clock::time_point stallEnds;
    std::vector<int> longQuiets;
    std::vector<std::unique_ptr<TestClient>> changers;
    std::vector<Change> changes;
    int step = 0;
    std::string current = "setting up";
    std::vector<std::string> schedule;
};

TEST_F(MirrorScheduleTest, ARandomScheduleLeavesTheDeviceHoldingWhatEachMirrorPromises) {
    device = &AddDevice("DEV1");
    // Small, so that a device that stops reading holds the server up soon.
    device->receiveBuffer = 64 * 1024;
    SetDevices({device});
    blocks.push_back(std::make_unique<Tracked>("A", kSmallSize));
    blocks.push_back(std::make_unique<Tracked>("B", kLargeSize));
    for (auto& block : blocks) {
        block->configuration = Configuration(Uniform(3000, 600000), Chance(0.4));
        SharedMemoryAccessor creator(client->GetPipe(), block->name, true);
        ASSERT_TRUE(creator.Create(block->size, &block->configuration));
        block->ends.insert(block->size);
    }
    ASSERT_TRUE(Connect(*device));
    holder = std::make_unique<TestClient>(server.GetAddressText());
    // A client's first ranges may be announced before its event sender is connected: each writing
    // client writes until its ranges reach the device.
    for (auto& block : blocks) {
        SyncDevicePeer& peer = *device->mirrors.Inspect(
            block->name, [](const MirroringDevice::Block* held) { return held->Current()->peer; });
        for (TestClient* writer : {client.get(), holder.get()}) {
            SharedMemoryAccessor accessor(writer->GetPipe(), block->name, true);
            ASSERT_TRUE(accessor.Reset());
            ASSERT_NO_FATAL_FAILURE(WriteUntilMirrored(accessor, peer));
        }
        SharedMemoryAccessor reader(client->GetPipe(), block->name, true);
        std::string bytes;
        uint64_t generation = 0;
        ASSERT_TRUE(reader.Reset() && ReadBlock(reader, bytes, generation));
        for (uint64_t g = 1; g <= generation; ++g) {
            block->lives[0].insert(g);
        }
        // The writes that made sure of the mirror end there, or at the byte that settled it.
        block->ends.insert(kMark);
        block->ends.insert(kBlockSize);
    }
    device->mirrors.Start();
    for (auto& block : blocks) {
        WriteRange(*block, 0, block->size);
    }

    // Episodes of steps, each a little story that mirrors have been known to get wrong.
    for (int episode = 0; episode < kEpisodes; ++episode) {
        switch (Uniform(0, 6)) {
            case 0: {
                // A large write under way, the device stops reading, the large block is configured
                // anew (maybe twice in quick succession) and, while the device's work waits, the
                // other block is deleted and made again.
                Tracked& large = *blocks[1];
                WriteRange(large, 0, large.size);
                Stall(Between(500, 8000));
                Configure(large);
                if (Chance(0.6)) {
                    std::this_thread::sleep_for(Between(0, 300));
                    Configure(large);
                }
                if (Chance(0.6)) {
                    Remake(*blocks[0]);
                }
                break;
            }
            case 1: {
                // A write (perhaps a large one, which a device that stops reading, or reads slowly,
                // holds up half-way), and a client that holds the block right after it, often longer
                // than a sync waits for it, perhaps while its mirror is made anew.
                Tracked& block = AnyBlock();
                const auto [offset, length] = Chance(0.6) ? std::make_pair(uint64_t{0}, block.size) : AnyRange(block);
                const bool slow = Chance(0.4);
                if (slow) {
                    Slow(Uniform(1u << 20, 3u << 20));
                }
                WriteRange(block, offset, length);
                if (!slow && Chance(0.6)) {
                    Stall(Between(1200, 2500));
                }
                std::this_thread::sleep_for(Between(200, 1500));
                const HeldWrite how = Chance(0.5)   ? HeldWrite::kNone
                                      : Chance(0.5) ? HeldWrite::kOnRelease
                                                    : HeldWrite::kAnnouncedWhileHeld;
                Hold(block, Chance(0.5) ? Between(300, 3000) : Between(5500, 7000), how);
                if (slow) {
                    Slow(0);
                }
                if (Chance(0.4)) {
                    Configure(block);
                }
                CheckQuiet();
                break;
            }
            case 2:
                Resize(AnyBlock());
                break;
            case 3:
                Remake(AnyBlock());
                break;
            case 4:
                DeviceWrites(AnyBlock());
                break;
            case 5: {
                Tracked& block = AnyBlock();
                Configure(block);
                if (Chance(0.5)) {
                    Configure(block);
                }
                break;
            }
            default: {
                // A client announces a write while it goes on holding the block, often for longer
                // than a sync waits for it: the range must wait for the block, not be dropped.
                Tracked& block = AnyBlock();
                Hold(block, Chance(0.6) ? Between(5500, 7000) : Between(300, 3000), HeldWrite::kAnnouncedWhileHeld);
                CheckQuiet();
                break;
            }
        }
        // Writes beside whatever is under way.
        for (uint64_t i = Uniform(1, 3); i > 0; --i) {
            std::this_thread::sleep_for(Between(0, 200));
            Tracked& block = AnyBlock();
            const auto [offset, length] = AnyRange(block);
            WriteRange(block, offset, length);
        }
        if (Chance(0.3)) {
            CheckQuiet();
        }
    }

    Quiesce();
    Step("all quiet");
    for (auto& block : blocks) {
        SCOPED_TRACE(block->label);
        const std::string last = LastCommandFor(device->socketServer, block->name);
        EXPECT_EQ(last, "MEM") << "seed " << seed << ": the device's last word for a portable block, of "
                               << Told(block->name);
        std::string bytes;
        uint64_t generation = 0;
        if (last == "MEM") {
            DeviceHoldsServerBlock(*block, bytes, generation);
        }
    }
    device->mirrors.Stop();
    for (auto& block : blocks) {
        CheckWordNeverWentBack(*block);
        CheckTransfers(*block);
    }
}

}  // namespace
