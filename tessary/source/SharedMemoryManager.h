// The server's owner of everything about shared memory: the block registry, the portable
// configurations of blocks, the mirroring of every portable block to every connected remote
// device (one SharedMemorySync per block and device), and the watcher thread that receives the
// modified ranges clients announce after they wrote a block and hands them to the block's syncs.
//
// Threads: requests come from the main thread; the watcher thread receives on the comms hub's
// memory listener, which the main thread subscribes before it hands it over and never uses
// again. The manager's mutex guards the blocks against the watcher: a block is only used under
// it, and is deleted only under it, so the watcher never meets a block that is going away. Lock
// order: the manager's mutex, then the registry's.
//
// Who a block's syncs depend on: a sync reads and writes its block through a plain pointer, so a
// block is taken away (DeleteBlock, the stop) only after every sync of it has stopped: those that
// mirror it, which the manager owns, and those still ending beside the main loop after its
// configuration changed, which their work owns and the manager keeps track of.
//
// A mirror re-made (configured anew) never leaves the block's changes with no mirror to carry
// them: from the plan that takes the old sync out until the new one is attached, the manager keeps
// for that block and device a carry-over (SharedMemoryCarryOver) of every range announced
// meanwhile, and the old sync adds what it did not deliver when it ends, which the device's
// follow lets it do before it connects the new one. The new sync starts with all of it. A device
// that connects anew gets its mirrors made anew the same way. The manager gives the carry-over up
// with the block (deleted, or no longer portable), when the device leaves and at the stop; a
// second plan before the attach keeps it. Whether the old sync's open transfer is left to the new
// one is settled right before the device lets go of the old one (SettleBeforeLetGo), from whether
// the carry-over was given up by then; the released mirrors keep theirs until the device let go,
// so that a transfer left open is closed on the device's newest pairing of the block once no next
// mirror will take it over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <array>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AMessagePipeEventListener.h"
#include "LogRateLimit.h"
#include "SharedMemoryCarryOver.h"
#include "SharedMemoryRegistry.h"
#include "WakeEvent.h"
#include "SharedMemorySync.h"
#include "SharedMemorySyncQuiet.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmemorymanager.pb.h"
#include "tsyevents.pb.h"

class TSYComms;

class SharedMemoryManager {
public:
    // Local read, local write, device write and device read port of a sync's connection.
    using SyncPorts = std::array<int32_t, 4>;
    // A sync taken out of the mirror: the device still has to be told to let go of the block
    // (with `flag` 1 when its transfers were awaited first) and the pairings removed.
    struct ReleasedSync {
        std::string serial;
        std::string blockName;
        SyncPorts ports;
        uint8_t flag;
        // The mirror's sync, ending or stopped (none for a pairing the server never mirrored
        // through), kept until the device was told to let go: its transfer under way is settled
        // first (see SettleBeforeLetGo).
        std::shared_ptr<SharedMemorySync> sync;
        // Where the block's next mirror on the device starts from, when one is to come.
        std::shared_ptr<SharedMemoryCarryOver> next;
    };
    // What settling a released mirror came to.
    enum class Settled { kNothingOpen, kLeftToNextMirror, kClosed, kNotClosed };

    // The one place where the transfer a released mirror leaves open on its device is settled,
    // right before the device is told to let go of it: left to the block's next mirror on the
    // device while one is still to come (see SharedMemoryCarryOver), else closed as cancelled on
    // the mirror's connection (its sync's, or the pairing's of a next mirror the server never
    // attached), and waited for until it left the server's queues. `mayClose` false: the mirror's
    // connection is gone, and nothing is closed. Beside the main loop, without the manager's lock;
    // it never touches a block. `quiet` judges when the device took nothing for long enough (null:
    // a clock of its own, counting from now).
    static Settled SettleBeforeLetGo(ReleasedSync& released, bool mayClose = true,
                                     std::shared_ptr<SharedMemorySyncQuiet> quiet = nullptr);
    // Settles every mirror of one device in `released` side by side (their sending ended side by
    // side too), sharing `quiet`: a device that takes nothing costs one wait, not one per mirror.
    // What each came to, in their order.
    static std::vector<Settled> SettleBeforeLetGo(std::vector<ReleasedSync>& released, bool mayClose,
                                                  std::shared_ptr<SharedMemorySyncQuiet> quiet);

    // The largest chunk a portable block may be mirrored in.
    static constexpr uint64_t kMaxChunkSize = 64ull * 1024 * 1024;
    // How long the watcher waits for an event before it looks at the stop flag again, where it
    // cannot be woken by the stop itself (no wake descriptor, or a listener it cannot poll).
    static constexpr int64_t kWatchPeriodMs = 10;
    // How many of the watcher's warnings of one kind are logged per five seconds.
    static constexpr size_t kWarningsPerPeriod = 10;

    // Block bytes held at most when no limit is set: the smallest of a quarter of the machine's
    // memory and half of each file system that holds blocks (/dev/shm for fixed blocks, the
    // configuration folder's for the files of resizable ones). Blocks live in memory (/dev/shm is
    // memory, file-backed blocks stay in the page cache while mapped); the system gives /dev/shm
    // half of the memory by default, so on such a machine both bounds are half of /dev/shm. A
    // container's /dev/shm is often far smaller (64 MiB) than that: half of it still leaves the
    // other half to the other programs that need it (the server's own mutexes and generation
    // words, its registry, its clients' own memory), so that one server's clients never fill it.
    // A file system that reports no size (a tmpfs mounted with size=0, ramfs) bounds nothing.
    static uint64_t DefaultByteLimit();

    // Subscribes the comms hub's memory listener (on the calling thread) and starts the watcher.
    explicit SharedMemoryManager(TSYComms* comms);
    // Stops the watcher, then deletes every block.
    ~SharedMemoryManager();
    SharedMemoryManager(const SharedMemoryManager&) = delete;
    SharedMemoryManager& operator=(const SharedMemoryManager&) = delete;

    // Stops and joins the watcher; later calls do nothing. Must run before the transport closes
    // the listener the watcher reads.
    void Stop();

    // The most bytes the data of all blocks may hold together; creates and resizes beyond it are
    // refused.
    void SetByteLimit(uint64_t bytes);
    uint64_t GetByteLimit();

    // The block operations of the requests, each under the manager's mutex. A create is refused
    // when its bytes would go beyond the byte limit or its files into the reserve of open files;
    // a resize when its bytes would go beyond the byte limit.
    SharedMemoryBlock* CreateBlock(const std::string& name, uint64_t size, bool resizable, std::string& error);
    // Whether a block of the name exists; fills `reply` (all fields) either way.
    template <typename Reply>
    bool DescribeBlock(const std::string& name, Reply& reply);
    // With `lockBusy`, the block's mutex is only tried (see SharedMemoryBlock::Resize).
    SharedMemoryBlock* ResizeBlock(const std::string& name, uint64_t newSize, std::string& error,
                                   bool* lockBusy = nullptr);
    // The block's mirrors end with it: the devices still have to be told (`released`).
    bool DeleteBlock(const std::string& name, std::string& error, std::vector<ReleasedSync>& released);

    // Copies the block's configuration into `configuration`: true when it is portable. False with
    // an empty `error` for a block that is not portable, with the error text for a missing one.
    bool GetPortableConfiguration(const std::string& name, qz::tsy::PortableSharedMemoryConfiguration& configuration,
                                  std::string& error);
    // Stores a configuration (null makes the block not portable). A configuration that is
    // incomplete or whose chunk size is 0 or above kMaxChunkSize is refused and the previous one
    // stays. The mirrors of the previous configuration go on until each device's mirrors follow
    // (PlanMirrors); the change is published by the caller (PublishChange).
    bool SetPortableConfiguration(const std::string& name,
                                  const qz::tsy::PortableSharedMemoryConfiguration* configuration, std::string& error);

    static void FillMemoryChangedEvent(const SharedMemoryBlock& block, qz::tsy::ServerSharedMemoryChangedEvent& event);
    bool SendMemoryChangedEvent(const SharedMemoryBlock& block);
    // Publishes the block's changed event as the block is now; false when it is gone.
    bool PublishChange(const std::string& name);

    // --- mirrors on remote devices ---
    //
    // The manager never talks to a device itself (that waits on the device): the comms hub does,
    // beside the main loop, and hands the outcome back here. The manager keeps the syncs and the
    // ports each was connected through, and says which device must be told what.

    // A block a plan connects: as the device is to be told of it, and which block that is, so
    // that one made anew under its name meanwhile is told from it.
    struct PlannedBlock {
        qz::tsy::ServerSharedMemoryChangedEvent event;
        uint64_t blockId = 0;
        // What the block's earlier mirrors on the device left to this one, if anything: a pairing
        // given and then not attached takes it along, to close what it holds once no mirror will.
        std::shared_ptr<SharedMemoryCarryOver> carryOver;
    };
    // What one device's mirrors must become to mirror every portable block as it is now: the
    // syncs of blocks no longer portable or configured anew, taken out here (each still has to
    // let its transfer under way finish, off the main loop, and be destroyed; then the device is
    // told, `released`), and the blocks to connect. `epoch` counts the configuration changes: a
    // plan made under another epoch is out of date.
    struct MirrorPlan {
        std::vector<std::shared_ptr<SharedMemorySync>> ending;
        std::vector<ReleasedSync> released;
        std::vector<PlannedBlock> connect;
        uint64_t epoch = 0;
    };
    MirrorPlan PlanMirrors(const std::string& serial);
    uint64_t GetMirrorEpoch();
    // Starts mirroring the planned block to the device, through the ports the device was
    // connected with. False with `error` when the block is gone, made anew under its name or
    // configured anew since (`changed` set), or the sync cannot start: the device must then be
    // told to let go. A block resized meanwhile is mirrored: its syncs follow a resize.
    bool AttachRemoteSync(const std::string& serial, const PlannedBlock& planned, const SyncPorts& ports,
                          std::string& error, bool* changed = nullptr);
    // Takes every sync of the device out of the mirror, whether or not the handler still lists
    // the device, and ends their sending at once; their read side takes what the device sends
    // until the device was told to let go, as an ending mirror's does. A device that connects anew
    // (`nextMirrors`) is owed by the block's next mirror what they did not deliver, as a
    // configuration change does; one that leaves is owed nothing.
    std::vector<ReleasedSync> ReleaseRemoteSyncs(const std::string& serial, bool nextMirrors);
    // The server stops: no next mirror will come, on any device (see SharedMemoryCarryOver).
    void EndMirroring();
    // Ends the sending of the device's mirrors that are still ending, at once: the device leaves,
    // and nothing it is still sent is waited for. Their read side takes what the device sends
    // until it was told to let go; their work then finds their sending ended.
    void CutEndingSyncs(const std::string& serial);
    // How many syncs mirror the block (0 for a block that is not there).
    size_t CountSyncs(const std::string& name);

    // The registry itself, for callers that hold no block across calls.
    SharedMemoryRegistry& GetRegistry() { return registry; }

private:
    using SyncsByDevice = std::unordered_map<std::string, std::unique_ptr<SharedMemorySync>>;

    // The caller holds the mutex for all of these. Each sync taken out is added to `released`
    // (with `flag`), and stopped at once by the Release forms: without waiting for a transfer.
    std::shared_ptr<SharedMemorySync> TakeSync(const std::string& serial, SharedMemoryBlock& block, uint8_t flag,
                                               std::vector<ReleasedSync>& released);
    void ReleaseBlockSyncs(SharedMemoryBlock& block, std::vector<ReleasedSync>& released);
    void ReleaseSync(const std::string& serial, SharedMemoryBlock& block, std::vector<ReleasedSync>& released);
    void DisconnectEverything();
    // Stops the syncs of the block that are still ending (all blocks' with null): the block is
    // going away.
    void StopEndingSyncs(SharedMemoryBlock* block);
    // Forgets what the block (every block: null) owes the device (every device: null): no next
    // mirror will come there (see SharedMemoryCarryOver::Abandon).
    void DropCarryOvers(SharedMemoryBlock* block, const std::string* serial);
    // The carry-over of the block's next mirror on the device, made when there is none.
    std::shared_ptr<SharedMemoryCarryOver> CarryOverFor(SharedMemoryBlock* block, const std::string& serial);
    // Keeps track of a sync taken out of the mirror of `block` to `serial` while it ends (or, let
    // go of, `letGo`, while it reads until its device was told).
    void AddEndingSync(SharedMemoryBlock* block, const std::string& serial,
                       const std::shared_ptr<SharedMemorySync>& sync, bool letGo = false);
    // Forgets the ending syncs that were destroyed since.
    void ForgetEndedSyncs();
    // Starts a new sync with what the block's carry-over for the device holds, cut to the block's
    // size, and the transfer the old sync left open, and forgets the carry-over.
    void StartWithCarryOver(SharedMemorySync& sync, const std::string& serial, SharedMemoryBlock& block);
    // Whether the blocks may hold `bytes` more (`released` of them given back by a resize);
    // false with `error` naming the limit.
    bool WithinByteLimit(uint64_t bytes, uint64_t released, std::string& error);

    static bool CheckConfiguration(const qz::tsy::PortableSharedMemoryConfiguration& configuration,
                                   std::string& error);
    void WatchMemoryEvents();
    // Sleeps until an event waits on the listener or Stop wakes the watcher; the time-out for the
    // receive that follows (none after such a wake).
    int64_t WaitForEvent();
    // Hands one announced range of a portable block on; the caller holds the mutex.
    void ForwardModifiedRange(SharedMemoryBlock& block, const qz::tsy::SharedMemoryModifiedEvent& event);

    std::mutex mutex;
    SharedMemoryRegistry registry;
    uint64_t byteLimit;
    TSYComms* comms;
    // Used by the watcher only, once the constructor handed it over.
    AMessagePipeEventListener* listener;
    std::atomic<bool> stopping{false};
    // Signalled by Stop: the watcher sleeps until an event or the stop comes, so an idle server's
    // watcher does not wake a hundred times a second to look at the flag.
    WakeEvent wake;
    std::thread watcher;
    // The watcher's warnings about events it cannot use: any client can send such events as fast
    // as it likes, so a few lines per period stand for all of them.
    LogRateLimit missingBlockWarnings{kWarningsPerPeriod, std::chrono::seconds(5)};
    LogRateLimit outsideRangeWarnings{kWarningsPerPeriod, std::chrono::seconds(5)};
    // The manager's own record of what mirrors what; teardown walks it rather than the remote
    // device handler's list, so that a device dropped by any road leaves no sync behind.
    std::unordered_map<SharedMemoryBlock*, SyncsByDevice> syncsByBlock;
    std::unordered_map<SharedMemorySync*, SyncPorts> portsBySync;
    // The configuration each sync mirrors its block with, serialized.
    std::unordered_map<SharedMemorySync*, std::string> configurationBySync;
    // The syncs taken out of the mirror that may still be ending, or still reading what their
    // device sends until it lets go, by block, with their device.
    struct EndingSync {
        std::string serial;
        std::weak_ptr<SharedMemorySync> sync;
        // Its sending was ended when it was let go of; it only reads.
        bool letGo = false;
    };
    std::unordered_map<SharedMemoryBlock*, std::vector<EndingSync>> endingSyncs;
    // What the next mirror of a block on a device owes it, by block and device serial, from the
    // plan that took the device's old mirror out until the new one is attached.
    std::unordered_map<SharedMemoryBlock*, std::unordered_map<std::string, std::shared_ptr<SharedMemoryCarryOver>>>
        carryOvers;
    uint64_t mirrorEpoch = 0;
};

template <typename Reply>
bool SharedMemoryManager::DescribeBlock(const std::string& name, Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    SharedMemoryBlock* block = registry.Find(name);
    reply.set_exists(block != nullptr);
    reply.set_memory_name(block != nullptr ? block->GetMemoryName() : "");
    reply.set_generation_name(block != nullptr ? block->GetGenerationName() : "");
    reply.set_mutex_name(block != nullptr ? block->GetMutexName() : "");
    reply.set_size(block != nullptr ? block->GetSize() : 0);
    reply.set_resizable(block != nullptr && block->IsResizable());
    const qz::tsy::PortableSharedMemoryConfiguration* configuration =
        block != nullptr ? block->GetPortableConfiguration() : nullptr;
    if (configuration != nullptr) {
        reply.mutable_configuration()->CopyFrom(*configuration);
    } else {
        reply.set_not_portable(true);
    }
    return block != nullptr;
}
