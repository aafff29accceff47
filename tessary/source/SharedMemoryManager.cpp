/*
 * Keeps the server's registry of shared-memory blocks and each device's mirror (SharedMemorySync)
 * of the portable ones, all under one mutex. A watcher thread receives SharedMemoryModifiedEvent
 * messages. It passes each in-range change to the block's mirrors and to the carry-overs owed to
 * devices whose mirror is being re-made. A device is reconnected by PlanMirrors, then
 * AttachRemoteSync for each planned block, which starts the new mirror from its carry-over.
 * Released mirrors come back as ReleasedSync entries, which SettleBeforeLetGo resolves before the
 * device lets go. mirrorEpoch rises on each delete and each configuration change.
 */
#include "SharedMemoryManager.h"

#include <unistd.h>

#include <algorithm>

#include "Directories.h"
#include "FileUtils.h"
#include "Log.h"
#include "MessageTimeout.h"
#include "MessageUtils.h"
#include "StringUtils.h"
#include "TSYComms.h"
#include "SharedObjectHandle.h"
#include "SideBySide.h"
#include "TessaryUtils.h"
#include "ThreadName.h"
#include "ZMQMessagePipeBase.h"
#include "sharedmemorymanager.pb.h"

// A quarter of physical memory, or 1 GiB when sysconf gives no answer, then lowered to half the
// size of whichever is smaller: the file system holding the shared objects or the configuration
// folder. Example: 16 GiB of RAM gives 4 GiB, and a 6 GiB file system then lowers it to 3 GiB.
uint64_t SharedMemoryManager::DefaultByteLimit() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    uint64_t limit = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4
                                               : 1ull << 30;
    for (const std::string& directory : {std::string(SharedObjectHandle::ObjectDirectory()), GetConfigDirectory()}) {
        uint64_t size = 0;
        // A file system whose size can't be read, or reads as 0, leaves the limit as it was.
        if (GetFileSystemSize(directory, size) && size != 0 && size / 2 < limit) {
            limit = size / 2;
        }
    }
    return limit;
}

// Subscribes before the watcher thread starts, so the thread's first receive already listens for
// modified events.
SharedMemoryManager::SharedMemoryManager(TSYComms* comms)
    : byteLimit(DefaultByteLimit()), comms(comms), listener(comms->GetMemoryListener()) {
    if (listener != nullptr) {
        listener->Subscribe(qz::tsy::SharedMemoryModifiedEvent::default_instance().GetTypeName());
    }
    // Started last, once the listener, the subscription and the members the thread reads are in
    // place.
    watcher = std::thread(&SharedMemoryManager::WatchMemoryEvents, this);
}

SharedMemoryManager::~SharedMemoryManager() { Stop(); }

// May run more than once, since the destructor calls it again. A second join is skipped because
// the thread is no longer joinable.
void SharedMemoryManager::Stop() {
    // The flag is set before the signal, so the woken watcher sees it at its next check.
    stopping.exchange(true);
    wake.Signal();
    if (watcher.joinable()) {
        watcher.join();
    }
    // Every sync goes before the blocks it mirrors and the transport it was connected through.
    std::lock_guard<std::mutex> lock(mutex);
    // Runs only after the join, because the watcher takes the same mutex for each event. No event
    // can then reach a mirror that is being torn down.
    DisconnectEverything();
}

// Caller holds mutex. Ending mirrors are stopped, then every attached mirror of every block. The
// ReleasedSync entries are gathered and discarded without settling, so no open transfer is closed
// from here.
void SharedMemoryManager::DisconnectEverything() {
    StopEndingSyncs(nullptr);
    // The comms hub told the devices already, as far as it could before the end.
    std::vector<ReleasedSync> released;
    for (auto& entry : syncsByBlock) {
        ReleaseBlockSyncs(*entry.first, released);
    }
    syncsByBlock.clear();
}

void SharedMemoryManager::WatchMemoryEvents() {
    SetCurrentThreadName("WatchMemoryEvents");
    // The stop flag is checked only at the top of each pass, so a stop waits for the current
    // receive or event to finish.
    while (true) {
        if (stopping.load()) {
            QZLOG_VERBOSE("Exiting SharedMemoryManager::WatchMemoryEvents()");
            return;
        }
        qz::tsy::SharedMemoryModifiedEvent event;
        bool timedOut = false;
        // With no listener, each pass sleeps kWatchPeriodMs, which bounds how late a stop is seen.
        // A failed or timed-out receive just loops back to the stop check.
        if (listener == nullptr || !MessageUtils::Receive(listener, event, WaitForEvent(), &timedOut)) {
            if (listener == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPeriodMs));
            }
            continue;
        }
        // Looked up again under the lock: a block is deleted only under it.
        std::lock_guard<std::mutex> lock(mutex);
        SharedMemoryBlock* block = registry.Find(event.name());
        if (block == nullptr) {
            uint64_t heldBack = 0;
            // Rate-limited: Allow reports how many warnings were held back, and that count goes
            // into the message through HeldBackNote.
            if (missingBlockWarnings.Allow(&heldBack)) {
                QZLOG_WARNING("Reported SharedMemoryModifiedEvent against non-existent memory '%s'%s",
                              LogSafeText(event.name()).c_str(), LogRateLimit::HeldBackNote(heldBack).c_str());
            }
            continue;
        }
        // Only portable blocks are mirrored, so events for other blocks are dropped here.
        if (block->GetPortableConfiguration() == nullptr) {
            QZLOG_TRACE("Ignoring SharedMemoryModifiedEvent for non-portable memory '%s'",
                        LogSafeText(event.name()).c_str());
            continue;
        }
        ForwardModifiedRange(*block, event);
    }
}

// Returns the timeout for the receive that follows. zmq_poll blocks on both the listener's socket
// and the wake descriptor with no period, so the thread sleeps until an event or a stop arrives.
int64_t SharedMemoryManager::WaitForEvent() {
    auto* pipe = dynamic_cast<ZMQMessagePipeBase*>(listener);
    // Without a ZeroMQ pipe or a wake descriptor, the receive itself waits up to kWatchPeriodMs.
    if (pipe == nullptr || wake.GetDescriptor() < 0) {
        return kWatchPeriodMs;
    }
    zmq_pollitem_t items[2] = {{pipe->GetSocketHandle(), 0, ZMQ_POLLIN, 0}, {nullptr, wake.GetDescriptor(), ZMQ_POLLIN, 0}};
    if (zmq_poll(items, 2, -1) < 0) {
        // Interrupted, or the transport is going: the receive waits the usual time instead.
        return kWatchPeriodMs;
    }
    // An event waits, or the stop came (the receive then finds nothing and the loop sees the flag).
    return kNoWait;
}

// Caller holds mutex. Forwards one announced range both to the block's attached mirrors and to its
// pending carry-overs, so neither kind of device misses it.
void SharedMemoryManager::ForwardModifiedRange(SharedMemoryBlock& block,
                                               const qz::tsy::SharedMemoryModifiedEvent& event) {
    uint64_t size = block.GetSize();
    // The offset is checked first, so size - offset cannot wrap. Example: with size 100, offset 90
    // and length 20 is refused because 20 > 10, while offset 100 and length 0 passes.
    if (event.offset() > size || event.size() > size - event.offset()) {
        uint64_t heldBack = 0;
        if (outsideRangeWarnings.Allow(&heldBack)) {
            QZLOG_WARNING("Ignoring SharedMemoryModifiedEvent for '%s': range %llu + %llu is outside its %llu bytes%s",
                          LogSafeText(block.GetName()).c_str(), static_cast<unsigned long long>(event.offset()),
                          static_cast<unsigned long long>(event.size()), static_cast<unsigned long long>(size),
                          LogRateLimit::HeldBackNote(heldBack).c_str());
        }
        return;
    }
    auto syncs = syncsByBlock.find(&block);
    // The count is used only for the log line.
    const unsigned count = syncs != syncsByBlock.end() ? static_cast<unsigned>(syncs->second.size()) : 0u;
    QZLOG_VERBOSE("Saw SharedMemoryModifiedEvent to portable memory '%s', generation %llu, sending to %u devices",
                  LogSafeText(block.GetName()).c_str(), static_cast<unsigned long long>(event.generation()), count);
    if (syncs != syncsByBlock.end()) {
        for (auto& sync : syncs->second) {
            sync.second->Update(event.offset(), event.size());
        }
    }
    // Devices whose mirror of the block is being re-made get it with the new one.
    auto owed = carryOvers.find(&block);
    if (owed != carryOvers.end()) {
        for (auto& carryOver : owed->second) {
            // A carry-over that already holds kMaxRanges ranges merges this one into its last
            // range.
            carryOver.second->Add(event.offset(), event.size());
        }
    }
}

namespace {

// Empty for a non-portable block. PlanMirrors and AttachRemoteSync compare these strings to tell
// whether a block's configuration changed.
std::string SerializedConfiguration(const SharedMemoryBlock& block) {
    const qz::tsy::PortableSharedMemoryConfiguration* configuration = block.GetPortableConfiguration();
    return configuration != nullptr ? configuration->SerializeAsString() : std::string();
}

}  // namespace

// PlanMirrors copies the same value into its plan, so a caller can compare the two to see whether
// a delete or a configuration change came since.
uint64_t SharedMemoryManager::GetMirrorEpoch() {
    std::lock_guard<std::mutex> lock(mutex);
    return mirrorEpoch;
}

// Caller holds mutex. A null block or serial matches anything: both null drop every carry-over, a
// block alone drops all its devices, and a serial alone drops that device's carry-overs for every
// block. Each is abandoned before it is erased, so a mirror still holding it learns that no next
// mirror will come. Blocks left with no device are erased too.
void SharedMemoryManager::DropCarryOvers(SharedMemoryBlock* block, const std::string* serial) {
    for (auto owed = carryOvers.begin(); owed != carryOvers.end();) {
        for (auto device = owed->second.begin(); device != owed->second.end();) {
            if ((block == nullptr || owed->first == block) && (serial == nullptr || device->first == *serial)) {
                // The mirrors released with it still hold it, until their device let go.
                device->second->Abandon();
                device = owed->second.erase(device);
            } else {
                ++device;
            }
        }
        // The erase returns the next iterator, so the outer loop never advances past an erased
        // element.
        owed = owed->second.empty() ? carryOvers.erase(owed) : std::next(owed);
    }
}

// operator[] creates the map entries when absent, so this finds or makes the single carry-over of
// a block and device. Repeated calls return the same object until DropCarryOvers or
// StartWithCarryOver removes it.
std::shared_ptr<SharedMemoryCarryOver> SharedMemoryManager::CarryOverFor(SharedMemoryBlock* block,
                                                                         const std::string& serial) {
    std::shared_ptr<SharedMemoryCarryOver>& carryOver = carryOvers[block][serial];
    if (carryOver == nullptr) {
        carryOver = std::make_shared<SharedMemoryCarryOver>();
    }
    return carryOver;
}

void SharedMemoryManager::EndMirroring() {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the carry-overs go; attached and ending mirrors are left running.
    DropCarryOvers(nullptr, nullptr);
}

// Decides what happens to a transfer one released mirror left open: hand it to the next mirror,
// close it on the device, or report it unclosed. An attached sync gives the open generation itself
// once its sending has ended. A pairing that was never attached gives it only through a carry-over
// that has been abandoned.
SharedMemoryManager::Settled SharedMemoryManager::SettleBeforeLetGo(ReleasedSync& released, bool mayClose,
                                                                   std::shared_ptr<SharedMemorySyncQuiet> quiet) {
    uint64_t generation = 0;
    bool open = false;
    if (released.sync != nullptr) {
        released.sync->EndSending();
        open = released.sync->OpenTransfer(generation);
    } else if (released.next != nullptr) {
        // A pairing given as the block's next mirror and never attached: what the mirror before it
        // left open is this pairing's to close once no next mirror will take it over.
        open = released.next->TakeAbandonedOpen(generation);
    }
    if (!open) {
        return Settled::kNothingOpen;
    }
    const std::string name = LogSafeText(released.blockName);
    const std::string serial = LogSafeText(released.serial);
    // LeaveOpen fails once the carry-over is abandoned, and the transfer then falls through to
    // being closed here. The sync forgets it only after the carry-over holds it, so one side alone
    // keeps it.
    if (released.next != nullptr && released.next->LeaveOpen(generation)) {
        if (released.sync != nullptr) {
            released.sync->ForgetOpenTransfer();
        }
        QZLOG_VERBOSE("The transfer of '%s' under way on %s is left to the block's next mirror there", name.c_str(),
                      serial.c_str());
        return Settled::kLeftToNextMirror;
    }
    // Without mayClose nothing is sent to the device; the transfer is only reported as not closed.
    if (!mayClose) {
        QZLOG_WARNING("The transfer of '%s' under way on %s cannot be closed: its mirror's connection is gone",
                      name.c_str(), serial.c_str());
        return Settled::kNotClosed;
    }
    // One deadline, kTransferTimeoutMs from now, covers the whole close.
    const SharedMemorySync::Clock::time_point deadline =
        SharedMemorySync::Clock::now() + std::chrono::milliseconds(SharedMemorySync::kTransferTimeoutMs);
    // An attached sync closes through its own connection. A pairing with no sync closes through
    // the second of its recorded ports.
    const bool closed =
        released.sync != nullptr
            ? released.sync->CloseOpenTransfer(generation, deadline, quiet)
            : SharedMemorySync::CloseOnPairing(released.blockName, released.ports[1], generation, deadline, quiet);
    if (!closed) {
        QZLOG_WARNING("The transfer of '%s' under way on %s could not be closed (the device took nothing for %lld ms, "
                      "or the server stops): it may stay open there",
                      name.c_str(), serial.c_str(), static_cast<long long>(SharedMemorySync::kCompleteQuietMs));
        return Settled::kNotClosed;
    }
    QZLOG_INFO("The transfer of '%s' under way on %s was closed as cancelled at generation %llu before the device "
               "lets go",
               name.c_str(), serial.c_str(), static_cast<unsigned long long>(generation));
    return Settled::kClosed;
}

// Settles every entry at once through SideBySide::Run and shares one quiet object among them, made
// here when none is given. Results line up with released by index; entries with nothing open stay
// kNothingOpen.
std::vector<SharedMemoryManager::Settled> SharedMemoryManager::SettleBeforeLetGo(
    std::vector<ReleasedSync>& released, bool mayClose, std::shared_ptr<SharedMemorySyncQuiet> quiet) {
    if (quiet == nullptr) {
        quiet = std::make_shared<SharedMemorySyncQuiet>(SharedMemorySync::kCompleteQuietMs);
    }
    std::vector<Settled> settled(released.size(), Settled::kNothingOpen);
    SideBySide::Run(released.size(), [&](size_t i) { settled[i] = SettleBeforeLetGo(released[i], mayClose, quiet); });
    return settled;
}

// Caller holds mutex. A null block means every block. Carry-overs are abandoned first, so ending
// mirrors can no longer leave a transfer open in them. Ending syncs already destroyed are skipped,
// because only weak references are kept.
void SharedMemoryManager::StopEndingSyncs(SharedMemoryBlock* block) {
    DropCarryOvers(block, nullptr);
    // All asked first: their threads end side by side.
    for (const auto& entry : endingSyncs) {
        for (const EndingSync& ending : entry.second) {
            std::shared_ptr<SharedMemorySync> sync = ending.sync.lock();
            if (sync && (block == nullptr || entry.first == block)) {
                sync->RequestStop();
            }
        }
    }
    // Each matching entry is erased after its syncs are stopped; other blocks' entries are stepped
    // over.
    for (auto entry = endingSyncs.begin(); entry != endingSyncs.end();) {
        if (block != nullptr && entry->first != block) {
            ++entry;
            continue;
        }
        for (const EndingSync& ending : entry->second) {
            if (std::shared_ptr<SharedMemorySync> sync = ending.sync.lock()) {
                // Entries marked letGo come from ReleaseRemoteSyncs for a device being let go;
                // only the others are logged as cut short.
                if (!ending.letGo) {
                    QZLOG_INFO("Cutting short the ending mirror of '%s': the block goes away",
                               LogSafeText(sync->GetBlockName()).c_str());
                }
                sync->Stop();
            }
        }
        entry = endingSyncs.erase(entry);
    }
}

// Gathers, under the lock, the device's ending mirrors that were not released for a let-go; those
// already had CutSending in ReleaseRemoteSyncs. The strong references taken keep each sync alive
// while CutSending runs outside the lock. The entries stay in endingSyncs until their syncs are
// gone.
void SharedMemoryManager::CutEndingSyncs(const std::string& serial) {
    std::vector<std::shared_ptr<SharedMemorySync>> cut;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The device's carry-overs are abandoned first, so no ending mirror can leave a transfer
        // open for a next mirror there.
        DropCarryOvers(nullptr, &serial);
        for (auto& entry : endingSyncs) {
            for (const EndingSync& ending : entry.second) {
                std::shared_ptr<SharedMemorySync> sync =
                    ending.serial == serial && !ending.letGo ? ending.sync.lock() : nullptr;
                if (sync) {
                    cut.push_back(std::move(sync));
                }
            }
        }
    }
    // Their sending ends at once; their read side takes what the device sends until the device
    // was told to let go (the sync is destroyed only then).
    for (const std::shared_ptr<SharedMemorySync>& sync : cut) {
        sync->CutSending();
        QZLOG_INFO("Cutting short the ending mirror of '%s' on %s: the device leaves",
                   LogSafeText(sync->GetBlockName()).c_str(), LogSafeText(serial).c_str());
    }
}

// Caller holds mutex. Only a weak reference is kept, so the entry never keeps a sync alive, and
// ForgetEndedSyncs removes it once the sync is destroyed.
void SharedMemoryManager::AddEndingSync(SharedMemoryBlock* block, const std::string& serial,
                                        const std::shared_ptr<SharedMemorySync>& sync, bool letGo) {
    endingSyncs[block].push_back(EndingSync{serial, sync, letGo});
}

// Caller holds mutex. Drops entries whose sync is gone, and blocks left with none.
void SharedMemoryManager::ForgetEndedSyncs() {
    for (auto entry = endingSyncs.begin(); entry != endingSyncs.end();) {
        auto& syncs = entry->second;
        syncs.erase(std::remove_if(syncs.begin(), syncs.end(),
                                   [](const EndingSync& ending) { return ending.sync.expired(); }),
                    syncs.end());
        entry = syncs.empty() ? endingSyncs.erase(entry) : std::next(entry);
    }
}

// For one device, lists each portable block to connect, with its carry-over and a
// ServerSharedMemoryChangedEvent describing it. It also takes out mirrors whose block is no longer
// portable or was configured anew. A taken mirror keeps running as an ending sync. When its block
// is still portable, its undelivered work and open transfer go to the carry-over the replacement
// starts from.
SharedMemoryManager::MirrorPlan SharedMemoryManager::PlanMirrors(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex);
    MirrorPlan plan;
    plan.epoch = mirrorEpoch;
    // From here until the new mirror is attached, what the block's changes owe the device waits
    // for it: a range announced while the mirror is being made goes by it, however it is made.
    auto give = [&](SharedMemoryBlock& block) {
        plan.connect.push_back(PlannedBlock{{}, block.GetId(), CarryOverFor(&block, serial)});
        FillMemoryChangedEvent(block, plan.connect.back().event);
    };
    ForgetEndedSyncs();
    for (SharedMemoryBlock* block : registry.Blocks()) {
        const bool portable = block->GetPortableConfiguration() != nullptr;
        if (!portable) {
            // Nothing of a block that is not portable is mirrored, to any device.
            DropCarryOvers(block, nullptr);
        }
        auto syncs = syncsByBlock.find(block);
        // The default iterator is never compared or used: mirrored tests syncs against end first.
        auto sync = syncs != syncsByBlock.end() ? syncs->second.find(serial) : SyncsByDevice::iterator();
        const bool mirrored = syncs != syncsByBlock.end() && sync != syncs->second.end();
        // configurationBySync holds the serialized configuration the mirror was attached with.
        // Example: a changed max_chunk_size makes the strings differ, so the mirror is ended and a
        // new one is planned.
        if (mirrored && (!portable || configurationBySync[sync->second.get()] != SerializedConfiguration(*block))) {
            // The old settings' transfers are let finish, beside the main loop.
            std::shared_ptr<SharedMemorySync> ending = TakeSync(serial, *block, 1, plan.released);
            if (portable) {
                // A carry-over kept from an earlier plan goes on.
                plan.released.back().next = CarryOverFor(block, serial);
                // Marked before the hand-over, so StartWithCarryOver logs the new mirror's start
                // even when no ranges arrive.
                plan.released.back().next->MarkHandedOver();
                ending->HandOverUndeliveredTo(plan.released.back().next);
            }
            AddEndingSync(block, serial, ending);
            plan.ending.push_back(std::move(ending));
            QZLOG_INFO("Ending the mirror of '%s' on %s: its block is %s", LogSafeText(block->GetName()).c_str(),
                       LogSafeText(serial).c_str(), portable ? "configured anew" : "no longer portable");
            if (portable) {
                give(*block);
            }
        } else if (!mirrored && portable) {
            give(*block);
        }
    }
    return plan;
}

// Attaches one planned block's mirror for a device. It refuses when the block's id, configuration
// or resizability no longer matches the plan, and sets changed so the caller can tell that refusal
// from the others.
bool SharedMemoryManager::AttachRemoteSync(const std::string& serial, const PlannedBlock& planned,
                                           const SyncPorts& ports, std::string& error, bool* changed) {
    std::lock_guard<std::mutex> lock(mutex);
    const qz::tsy::ServerSharedMemoryChangedEvent& event = planned.event;
    SharedMemoryBlock* block = registry.Find(event.name());
    // What the device was told must still be what the block is: a block deleted (and perhaps made
    // again under its name) or configured anew meanwhile is mirrored (or not) by the work that
    // change started. A resize is followed by the sync itself.
    if (block == nullptr || block->GetId() != planned.blockId || block->GetPortableConfiguration() == nullptr ||
        SerializedConfiguration(*block) != event.configuration().SerializeAsString() ||
        block->IsResizable() != event.resizable()) {
        error = "Block " + event.name() + " changed while it was connected to " + serial;
        if (changed != nullptr) {
            *changed = true;
        }
        return false;
    }
    SyncsByDevice& syncs = syncsByBlock[block];
    if (syncs.count(serial) != 0) {
        QZLOG_WARNING("Ignoring attempt to re-connect memory '%s' to to '%s'", LogSafeText(block->GetName()).c_str(),
                      LogSafeText(serial).c_str());
        error = "Block " + event.name() + " is mirrored to " + serial + " already";
        return false;
    }
    QZLOG_INFO("SharedMemoryManager::AttachRemoteSync connecting memory '%s' to %s",
               LogSafeText(block->GetName()).c_str(), LogSafeText(serial).c_str());
    // ports[0] and ports[1] are passed in that order and recorded as they are for later settling.
    auto sync = std::make_unique<SharedMemorySync>(block, ports[0], ports[1]);
    if (!sync->Connect()) {
        error = "Failed to publish sync pipe for " + block->GetName();
        return false;
    }
    // Recorded only after Connect succeeds, so a failed attach adds nothing to these maps; the
    // carry-over stays for a later attempt.
    portsBySync[sync.get()] = ports;
    configurationBySync[sync.get()] = SerializedConfiguration(*block);
    // Applied under the lock before the sync is stored. Ranges announced meanwhile have gone to
    // the carry-over, so none reaches the new mirror ahead of what was owed before.
    StartWithCarryOver(*sync, serial, *block);
    syncs[serial] = std::move(sync);
    return true;
}

// Caller holds mutex. Moves the device's carry-over for this block into the new sync: the open
// transfer first, then each range clipped to the current size. The carry-over is then erased,
// along with the block's map if it is left empty.
void SharedMemoryManager::StartWithCarryOver(SharedMemorySync& sync, const std::string& serial,
                                             SharedMemoryBlock& block) {
    auto owed = carryOvers.find(&block);
    if (owed == carryOvers.end()) {
        return;
    }
    auto carryOver = owed->second.find(serial);
    if (carryOver == owed->second.end()) {
        return;
    }
    uint64_t generation = 0;
    if (carryOver->second->TakeOpen(generation)) {
        sync.InheritOpenTransfer(generation);
    }
    // The block may have shrunk since the ranges came: what it still has of them goes.
    const uint64_t size = block.GetSize();
    size_t ranges = 0;
    for (const SharedMemoryCarryOver::Range& range : carryOver->second->Take()) {
        // Example: with the block now 100 bytes, range {90, 20} becomes {90, 10}, and range {120,
        // 5} is skipped because its offset is not below 100.
        const uint64_t end = std::min(SharedMemoryCarryOver::EndOf(range.offset, range.length), size);
        if (range.offset < end) {
            sync.Update(range.offset, end - range.offset, true);
            ++ranges;
        }
    }
    // A mirror that follows none on the device starts with what was written while it was made.
    if (carryOver->second->IsHandedOver() || ranges > 0) {
        QZLOG_INFO("The new mirror of '%s' on %s starts with %zu ranges its block's changes still owe the device",
                   LogSafeText(block.GetName()).c_str(), LogSafeText(serial).c_str(), ranges);
    }
    owed->second.erase(carryOver);
    if (owed->second.empty()) {
        carryOvers.erase(owed);
    }
}

// Caller holds mutex. Every mirror is asked to stop first, so their threads end together, before
// each is taken and stopped. Serials are copied beforehand because ReleaseSync erases from the map
// being walked.
void SharedMemoryManager::ReleaseBlockSyncs(SharedMemoryBlock& block, std::vector<ReleasedSync>& released) {
    auto syncs = syncsByBlock.find(&block);
    if (syncs == syncsByBlock.end()) {
        return;
    }
    std::vector<std::string> serials;
    for (auto& sync : syncs->second) {
        serials.push_back(sync.first);
        sync.second->RequestStop();
    }
    for (const std::string& serial : serials) {
        ReleaseSync(serial, block, released);
    }
}

// Caller holds mutex. Removes the device's mirror of the block from the maps and returns it still
// running, or null when there is none. syncsByBlock[&block] creates an empty entry for a block
// that had none. A released entry is pushed only when ports were recorded, so a caller may get a
// sync with no new entry.
std::shared_ptr<SharedMemorySync> SharedMemoryManager::TakeSync(const std::string& serial, SharedMemoryBlock& block,
                                                                 uint8_t flag, std::vector<ReleasedSync>& released) {
    QZLOG_INFO("SharedMemoryManager::ReleaseSync disconnecting memory %s from %s", LogSafeText(block.GetName()).c_str(),
               LogSafeText(serial).c_str());
    SyncsByDevice& syncs = syncsByBlock[&block];
    auto found = syncs.find(serial);
    if (found == syncs.end()) {
        return nullptr;
    }
    // Ownership moves from the map's unique_ptr into a shared_ptr, so the caller and the released
    // entry may both hold the sync.
    std::shared_ptr<SharedMemorySync> sync = std::move(found->second);
    syncs.erase(found);
    configurationBySync.erase(sync.get());
    auto ports = portsBySync.find(sync.get());
    if (ports != portsBySync.end()) {
        released.push_back(ReleasedSync{serial, block.GetName(), ports->second, flag, sync, nullptr});
        portsBySync.erase(ports);
    }
    return sync;
}

void SharedMemoryManager::ReleaseSync(const std::string& serial, SharedMemoryBlock& block,
                                      std::vector<ReleasedSync>& released) {
    // Stopped here (its threads end within a poll and send nothing more); its transfer under way is
    // settled before its device lets go.
    if (std::shared_ptr<SharedMemorySync> sync = TakeSync(serial, block, 0, released)) {
        sync->Stop();
    }
}

// Takes out every mirror on one device and returns their released entries. With nextMirrors, each
// still-portable block gets a carry-over for the device's next connection. Without it, the
// device's carry-overs are abandoned first. Each taken sync is registered as an ending sync marked
// letGo, so CutEndingSyncs passes it over and StopEndingSyncs still stops it.
std::vector<SharedMemoryManager::ReleasedSync> SharedMemoryManager::ReleaseRemoteSyncs(const std::string& serial,
                                                                                      bool nextMirrors) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<ReleasedSync> released;
    if (!nextMirrors) {
        DropCarryOvers(nullptr, &serial);
    }
    // TakeSync erases from the inner maps, so the syncs are taken in a second pass over this list
    // after every sending was cut.
    std::vector<std::pair<SharedMemoryBlock*, std::shared_ptr<SharedMemoryCarryOver>>> taken;
    for (auto& entry : syncsByBlock) {
        auto sync = entry.second.find(serial);
        if (sync == entry.second.end()) {
            continue;
        }
        // A block still portable gets a next mirror on a device that connects anew: the device's
        // next follow starts it with what this one did not deliver, and the rest of its transfer.
        std::shared_ptr<SharedMemoryCarryOver> next;
        if (nextMirrors && entry.first->GetPortableConfiguration() != nullptr) {
            next = CarryOverFor(entry.first, serial);
            next->MarkHandedOver();
            sync->second->HandOverUndeliveredTo(next);
        }
        // Nothing more is sent; all asked first, so that their sending ends side by side.
        sync->second->CutSending();
        taken.emplace_back(entry.first, std::move(next));
    }
    for (auto& [block, next] : taken) {
        const size_t before = released.size();
        std::shared_ptr<SharedMemorySync> sync = TakeSync(serial, *block, 0, released);
        if (sync == nullptr) {
            continue;
        }
        // Its read side takes what the device sends until the device was told to let go, as an
        // ending's does; like an ending's, it is stopped at once should the block go away first.
        AddEndingSync(block, serial, sync, true);
        // The carry-over goes only onto an entry this call pushed, since TakeSync adds none when
        // no ports were recorded.
        if (released.size() > before) {
            released.back().next = std::move(next);
        }
    }
    return released;
}

size_t SharedMemoryManager::CountSyncs(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    SharedMemoryBlock* block = registry.Find(name);
    auto syncs = block != nullptr ? syncsByBlock.find(block) : syncsByBlock.end();
    // An unknown block, or one with no mirrors, counts 0.
    return syncs != syncsByBlock.end() ? syncs->second.size() : 0;
}

void SharedMemoryManager::SetByteLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    byteLimit = bytes;
}

uint64_t SharedMemoryManager::GetByteLimit() {
    std::lock_guard<std::mutex> lock(mutex);
    return byteLimit;
}

// Caller holds mutex. Sums every block's size, subtracts released (the current size of a block
// being resized), and checks held + bytes against byteLimit without overflow. Example: limit 1000,
// blocks totalling 700, and a 200-byte block resized to 400: held 500, and 400 <= 500 passes.
bool SharedMemoryManager::WithinByteLimit(uint64_t bytes, uint64_t released, std::string& error) {
    uint64_t held = 0;
    for (SharedMemoryBlock* block : registry.Blocks()) {
        held += block->GetSize();
    }
    held -= std::min(held, released);
    // held can exceed byteLimit after SetByteLimit lowers it. The first test refuses that case and
    // keeps byteLimit - held from wrapping.
    if (held <= byteLimit && bytes <= byteLimit - held) {
        return true;
    }
    error = "shared memory refused: " + std::to_string(bytes) + " bytes more than the " + std::to_string(held) +
            " that blocks hold would pass the server's shared-memory limit of " + std::to_string(byteLimit) +
            " bytes (--shared-memory-limit)";
    return false;
}

SharedMemoryBlock* SharedMemoryManager::CreateBlock(const std::string& name, uint64_t size, bool resizable,
                                                    std::string& error) {
    // The mutex, the data memory and the generation memory each keep a file open.
    const size_t kFilesPerBlock = 3;
    std::lock_guard<std::mutex> lock(mutex);
    error.clear();
    if (registry.Find(name) == nullptr) {
        // A name that exists gets the registry's own answer.
        std::string refusal;
        // Checked only for a new name, before the byte limit, so a name that is refused never
        // reaches the registry.
        if (!TessaryUtils::KeepsFileReserve(kFilesPerBlock, refusal)) {
            error = "shared memory refused: " + refusal;
            return nullptr;
        }
        if (!WithinByteLimit(size, 0, error)) {
            return nullptr;
        }
    }
    return registry.Create(name, size, resizable, error);
}

SharedMemoryBlock* SharedMemoryManager::ResizeBlock(const std::string& name, uint64_t newSize, std::string& error,
                                                    bool* lockBusy) {
    std::lock_guard<std::mutex> lock(mutex);
    error.clear();
    SharedMemoryBlock* block = registry.Find(name);
    // Only a resizable block that grows is checked against the limit. Shrinking, fixed-size blocks
    // and unknown names go straight to the registry, which gives its own answer.
    if (block != nullptr && block->IsResizable() && newSize > block->GetSize() &&
        !WithinByteLimit(newSize, block->GetSize(), error)) {
        return nullptr;
    }
    return registry.Resize(name, newSize, error, lockBusy);
}

bool SharedMemoryManager::DeleteBlock(const std::string& name, std::string& error,
                                      std::vector<ReleasedSync>& released) {
    // The block's ending mirrors are stopped and its attached ones released before the registry
    // deletes it, because both point at the block.
    std::lock_guard<std::mutex> lock(mutex);
    // Nothing may go on mirroring a block that goes away.
    if (SharedMemoryBlock* block = registry.Find(name)) {
        StopEndingSyncs(block);
        ReleaseBlockSyncs(*block, released);
        // ReleaseBlockSyncs leaves the block's inner map empty; the entry itself goes here.
        syncsByBlock.erase(block);
        // The epoch rises even when the registry's delete then fails, so earlier plans no longer
        // match.
        ++mirrorEpoch;
    }
    return registry.Delete(name, error);
}

bool SharedMemoryManager::GetPortableConfiguration(const std::string& name,
                                                   qz::tsy::PortableSharedMemoryConfiguration& configuration,
                                                   std::string& error) {
    error.clear();
    std::lock_guard<std::mutex> lock(mutex);
    SharedMemoryBlock* block = registry.Find(name);
    if (block == nullptr) {
        error = "no such shared memory block " + name;
        return false;
    }
    const qz::tsy::PortableSharedMemoryConfiguration* stored = block->GetPortableConfiguration();
    if (stored == nullptr) {
        // False with error empty means the block exists but is not portable.
        return false;
    }
    configuration.CopyFrom(*stored);
    return true;
}

bool SharedMemoryManager::CheckConfiguration(const qz::tsy::PortableSharedMemoryConfiguration& configuration,
                                             std::string& error) {
    // IsInitialized is protobuf's check that every required field is set.
    if (!configuration.IsInitialized()) {
        error = "PortableSharedMemoryConfiguration is not initialized";
        return false;
    }
    // max_chunk_size must lie in 1 to kMaxChunkSize; 0 is refused.
    uint64_t chunkSize = configuration.transmission().max_chunk_size();
    if (chunkSize == 0 || chunkSize > kMaxChunkSize) {
        error = "PortableSharedMemoryConfiguration max_chunk_size " + std::to_string(chunkSize) +
                " is outside 1 to " + std::to_string(kMaxChunkSize);
        return false;
    }
    return true;
}

bool SharedMemoryManager::SetPortableConfiguration(const std::string& name,
                                                   const qz::tsy::PortableSharedMemoryConfiguration* configuration,
                                                   std::string& error) {
    error.clear();
    std::lock_guard<std::mutex> lock(mutex);
    SharedMemoryBlock* block = registry.Find(name);
    if (block == nullptr) {
        error = "no such shared memory block " + name;
        return false;
    }
    // Checked before anything changes, so a refused configuration leaves the previous in place.
    if (configuration != nullptr && !CheckConfiguration(*configuration, error)) {
        return false;
    }
    block->SetPortableConfiguration(configuration);
    if (configuration == nullptr) {
        // A mirror still ending closes its transfer itself: no next mirror will take the rest.
        DropCarryOvers(block, nullptr);
    }
    // The epoch rises on every accepted call, even one that sets the same configuration again.
    ++mirrorEpoch;
    return true;
}

// The event is filled under the lock and sent after the lock is released, so the send does not
// hold up the watcher or other calls.
bool SharedMemoryManager::PublishChange(const std::string& name) {
    qz::tsy::ServerSharedMemoryChangedEvent event;
    {
        std::lock_guard<std::mutex> lock(mutex);
        SharedMemoryBlock* block = registry.Find(name);
        if (block == nullptr) {
            return false;
        }
        FillMemoryChangedEvent(*block, event);
    }
    return comms->SendServerEvent(event);
}

void SharedMemoryManager::FillMemoryChangedEvent(const SharedMemoryBlock& block,
                                                 qz::tsy::ServerSharedMemoryChangedEvent& event) {
    event.set_name(block.GetName());
    event.set_size(block.GetSize());
    event.set_resizable(block.IsResizable());
    const qz::tsy::PortableSharedMemoryConfiguration* configuration = block.GetPortableConfiguration();
    if (configuration != nullptr) {
        event.mutable_configuration()->CopyFrom(*configuration);
    } else {
        // A non-portable block is marked with not_portable and carries no configuration.
        event.set_not_portable(true);
    }
}

// Takes no lock itself, unlike PublishChange.
bool SharedMemoryManager::SendMemoryChangedEvent(const SharedMemoryBlock& block) {
    qz::tsy::ServerSharedMemoryChangedEvent event;
    FillMemoryChangedEvent(block, event);
    return comms->SendServerEvent(event);
}
