// Mirrors one portable shared-memory block between the server and one remote device.
//
// The write side sends modified ranges of the block to the device: a START packet with the
// block's generation, DATA packets of at most max_chunk_size bytes (each zlib-compressed on its
// own when the configuration asks for it) and a STOP packet, from a DEALER connected to the local
// end of a port forward. The read side receives the same packets from the device on a ROUTER bound
// to 127.0.0.1 and writes them into the block. The read side holds the block's named mutex for a
// whole transfer, so local clients never see half a transfer, and a received transfer's
// generation is committed only by its STOP; the write side holds it for each piece it reads.
//
// An incoming transfer the read side cannot write (a packet out of the block's range, a chunk
// that does not inflate, a packet or a message that breaks the protocol, a connection that ended
// before its STOP) is abandoned: its generation is not committed, what it wrote stays, the block's
// mutex is let go, and what follows of it is dropped until the device starts another transfer. One
// bad transfer (as from a device not yet told that the block shrank) never keeps the device's later
// ones out; the read thread ends only when the sync stops.
//
// Connections to the read port are let in one at a time (see SharedMemorySyncAdmission): what
// came on a connection is read whole, as it came, before the next one is heard, whatever identity
// either gives. So a transfer whose packets all arrived is committed whatever becomes of its
// connection afterwards, one whose connection ended before its STOP is abandoned once everything
// that came on that connection was read (never completed by another's packets), and while the
// device is connected, no other connection is heard at all: a device that connects again is heard
// once its old connection was read.
//
// Anyone who reaches the read port may send anything. What waits in memory for the read thread
// (which may be waiting for a local client to let go of the block) is bounded: kReadQueuePackets
// whole packets of the one connection let in, and one coming in, each no longer than the block's
// chunks make them; a longer frame is refused as its header comes in, and its connection dropped.
// What came is shown in the log escaped and cut, and the lines it causes are a few a second at most.
//
// Packets are one frame after an empty delimiter: byte 0 the type, then little-endian fields.
// START (1): generation (8). DATA (2): offset (8), n (8), n payload bytes. STOP (3): cancelled
// (1). Sync request (255): counter (8), sent once on connecting; it ends a half-received transfer.
//
// Threads: a control thread that alone uses the writer (it takes the ranges Update queues) and a
// read thread that alone uses the reader. Update never waits for a transfer: the watcher that
// calls it holds the manager's lock, which the requests on blocks need too, and it has other
// devices' syncs to serve. No wait of a caller is unbounded.
//
// A device that reads slowly: a range goes as one transfer (START, DATA, STOP) sent in pieces, each
// holding the block's named mutex for at most kPieceMs (judged before each chunk, so a piece may
// go past it by the chunk it is making, compressed or not) and going on where the last one ended,
// so local clients get the block in time however long the device takes. Between pieces the sync
// waits for room without the mutex, and a next piece leaves a waiting client time to take the
// block first. A chunk is compressed (and a received one inflated) in steps that look at the
// stop, so a sync stops promptly however large its chunks are.
//
// Generations: the device writes a START's generation into its block at once and lets its readers
// in at the STOP, so a range's one START carries the generation the block had when the range's
// first piece read it, and its one STOP goes only after the range's last byte: every byte sent
// between them is at least that new, the device's readers are let in only once all of them
// arrived, and the device's generation word never goes back to what this mirror or an earlier one
// delivered before (the device's own transfers, which the block took meanwhile, count too). A
// range that comes while a transfer is under way goes after it as a transfer of its own, reading
// the generation anew. A block that is resized under an open transfer (or whose generation falls
// below the transfer's) closes it as cancelled: what is left of its range goes as a new transfer.
//
// A block that a local client holds for longer than the sync waits for its mutex (kWaitTimeoutMs) at
// a time: the range under way, or the next one, keeps its place at the front of the queue and is
// tried again, for as long as the client holds the block. Its transfer stays open (no STOP, no new
// START), so the device's readers are not let in over bytes still to come; what was given is only
// ever dropped by the sync's stop. A mutex that fails at once rather than times out (one an owner
// left unusable for good) is treated as a held block on the same schedule: its ranges wait, a try
// every poll, with a line now and then, never a retry at full speed.
//
// A device that stops reading: when the device takes nothing for kStallTimeoutMs (judged by the
// bytes it takes, not by room in the queue, which comes in steps of several packets), the piece
// under way is cut where it got to, gives the block's mutex back and the sync pauses. The transfer
// stays open: the rest of its range is kept at the front of the queue, and the ranges that come
// meanwhile are kept behind it as one. Once the device takes packets again, the same transfer goes
// on from where it was cut and ends with its STOP; the kept range follows as its own transfer. A
// range kept across a resize is cut to the block's size then.
//
// Ending: a mirror that ends because its block was configured anew or is no longer portable
// (WaitForComplete) first sends everything it was given, whole, for as long as the device keeps
// taking it (it gives up only once the sync got nowhere for kCompleteQuietMs, not after the stall
// time, which only pauses it), and lets a transfer the device is sending finish for as long as its
// packets keep coming. An ending that gives up ends the control thread's sending there and then,
// as a stop does, and WaitForComplete returns only once the control thread ended: nothing of the
// mirror goes to the device after its owner tells the device to let go. Until the sync is
// destroyed, which its owner does only once the device was told to let go, the read side takes the
// device's transfers as ever: what the device wrote is never dropped for the mirror ending. The
// endings of one device's mirrors wait side by side on one no-progress clock (SharedMemorySyncQuiet):
// they give up together once none of them got anywhere for kCompleteQuietMs, not one after another.
//
// Settling: whatever ends the control thread (a give-up, Stop, the destructor), it sends nothing
// more. The transfer it leaves open on the device (its STOP owed, or the previous mirror's not yet
// taken over) is settled by whoever tells the device to let go of the mirror, right before it does
// (EndSending, OpenTransfer, then ForgetOpenTransfer or CloseOpenTransfer), from whether the block's
// next mirror on the device takes the rest, not from why the sync ended. If one does, the transfer
// is left open: the next mirror sends the rest under a START of its own, and a cancelled STOP would
// let the device's readers in over bytes still to come. If none does, it is closed as cancelled (a
// transfer taken over from the previous mirror under a START of this mirror's own, at the inherited
// generation or the device's own later one, so that the device's generation word never goes back),
// and the device is told to let go only once those packets left the server's queues, ZeroMQ's and
// the system's, or the device took nothing for kCompleteQuietMs (judged by the clock that the
// mirrors settled beside it, and their endings before, share). Settling never touches the block,
// so it may come after the block went; Stop, which may run on the main thread, only ends threads.
//
// A transfer left open so goes with the carry-over to the next mirror, which takes it over with
// its first START. A next mirror that ends before it sent one (its block held all along, then
// cleared, or its device leaving) is settled the same way: passed on, or closed on its own
// connection.
//
// What a mirror did not deliver: whenever its control thread ends short of the device having taken
// everything, the ranges still queued (the rest of a cut transfer among them) and a range covering
// all that was sent since the sync was last known clean (no STOP owed and nothing left unsent) go
// to the carry-over it was given, for the block's next mirror on that device to send. Bytes the
// system took but the device never read cannot be told apart from those it read, so they are
// counted as not delivered until the system held nothing more for the device.
//
// Whoever takes the block away stops its syncs first: the sync reads the block through a plain
// pointer and never keeps it alive. The shared-memory manager does so for the syncs it mirrors
// with and for those still ending beside the main loop.
//
// Speed: the write side keeps its view of the block mapped from one transfer to the next (a
// resize, or an incoming transfer, maps it again): mapping a block anew for every transfer costs
// a page fault every few pages, which made the copy into the packets several times slower than
// the copy itself. A packet goes out at once when the queue has room; only a full queue waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "LogRateLimit.h"
#include "SharedMemoryBlock.h"
#include "SharedMemoryCarryOver.h"
#include "SharedMemorySyncAdmission.h"
#include "SharedMemorySyncProgress.h"
#include "SharedMemorySyncQuiet.h"
#include "WaitCancellation.h"
#include "WakeEvent.h"
#include "portablesharedmemoryconfiguration.pb.h"

class SharedMemorySync {
public:
    using Clock = std::chrono::steady_clock;
    enum PacketType : uint8_t { kStart = 1, kData = 2, kStop = 3, kSyncRequest = 255 };

    // How long a packet may wait to be sent, and an incoming transfer may go quiet.
    static constexpr int64_t kTransferTimeoutMs = 23000;
    // The longest a caller or a transfer waits for the block's mutex or for the control thread.
    static constexpr int64_t kWaitTimeoutMs = 5000;
    // How long WaitForComplete waits for an ending sync that gets nowhere: longer than the sync's
    // own wait for the block's mutex, which an incoming transfer may hold.
    static constexpr int64_t kCompleteQuietMs = kWaitTimeoutMs + 1000;
    // How long the device may take nothing while a packet waits for room before it is taken as not
    // reading. A device that reads at all takes bytes far sooner; a false call costs a pause.
    static constexpr int64_t kStallTimeoutMs = 1000;
    // The longest one piece of a transfer holds the block's mutex (then local clients get a turn),
    // judged before each chunk: well within the 2 s a local client is promised the block.
    static constexpr int64_t kPieceMs = 500;
    // How long a mirror let go of goes on taking what its device sent before it was told, after
    // the last packet came: a packet already on its way comes within this, even on a busy machine.
    static constexpr int64_t kLetGoQuietMs = 250;
    // Ranges queued behind a busy transfer; beyond this, a new range joins the last one.
    static constexpr size_t kMaxPendingRanges = 64;
    // Whole packets from the connection to the read port that wait for the read thread, which may
    // be waiting for a local client to let go of the block: a few keep a device's transfer moving.
    static constexpr int kReadQueuePackets = 4;

    // Starts both threads; the network sockets come with Connect. `quietTimeoutMs` is how long an
    // incoming transfer may go without a packet before it is abandoned.
    SharedMemorySync(SharedMemoryBlock* block, int32_t localReadPort, int32_t localWritePort,
                     int64_t quietTimeoutMs = kTransferTimeoutMs);
    // Stops (see Stop) and closes everything.
    ~SharedMemorySync();
    SharedMemorySync(const SharedMemorySync&) = delete;
    SharedMemorySync& operator=(const SharedMemorySync&) = delete;

    // Connects the writer to the local write port, binds the reader on the local read port and
    // sends the sync request (which waits for the device's side to be there).
    bool Connect();
    // Queues [offset, offset + length) for the control thread to send; returns at once. A `kept`
    // range was known before the block's latest resize (taken over from an earlier mirror): it is
    // cut to the block's size when it goes. False once the control thread ended.
    bool Update(uint64_t offset, uint64_t length, bool kept = false);
    // Where what this sync does not deliver goes when its control thread ends (see above); any
    // thread may set it until the control thread ended.
    void HandOverUndeliveredTo(std::shared_ptr<SharedMemoryCarryOver> carryOver);
    // The block's previous mirror on the device left a transfer open, its START carrying
    // `generation` (see above); set before the sync is given its first range.
    void InheritOpenTransfer(uint64_t generation);
    // Sends everything given so far, whole, then ends the control thread, and waits for a
    // transfer the device is sending to end; waits for as long as the sync gets on (packets go
    // out, the device takes bytes or sends them) and gives up when it has got nowhere for
    // kCompleteQuietMs or the calling thread's wait is cancelled. False when it gave up or the
    // sync was stopped meanwhile. Having given up, it returns once the control thread ended (within
    // a poll): the rest was handed over by then. Syncs that end side by side share `quiet`: they
    // get nowhere only while none of them gets on (null: this one's own, counting from now).
    bool WaitForComplete(std::shared_ptr<SharedMemorySyncQuiet> quiet = nullptr);
    // Ends both threads now, whatever they were doing, sending nothing more: the transfer under way
    // is left for its settling (below), and an incoming one is abandoned. Afterwards the sync no
    // longer touches the block. Any thread may call it, more than once.
    void Stop();
    // Tells both threads to end, without waiting for them: whoever stops several syncs at once asks
    // them all first, so that their threads end side by side rather than one after another.
    void RequestStop();

    // Settling the transfer under way, right before the device is told to let go (see above). The
    // caller is the one who tells it; these never touch the block.
    //
    // Ends the control thread now if it still runs (as a give-up does: what it did not deliver is
    // handed over) and waits for it; the read thread goes on.
    void EndSending();
    // Tells the control thread to end, as EndSending does, without waiting for it: a mirror let go
    // of sends nothing more from now on, while its read side still takes what the device sends
    // until the device was told to let go. False when its sending was ended already.
    bool CutSending();
    // Once sending ended: whether a transfer this sync started, or took over from the block's
    // previous mirror without a START of its own yet, is open on the device, and the generation to
    // close it at (never below one the device's own transfers carried).
    bool OpenTransfer(uint64_t& generation);
    // The block's next mirror on the device takes the open transfer over: this sync forgets it.
    void ForgetOpenTransfer();
    // Closes the open transfer as cancelled, under a START of its own at `generation` where it was
    // taken over, and waits until those packets left the server's queues (ZeroMQ's and the
    // system's). False when they did not by `deadline`, the device took nothing for
    // kCompleteQuietMs (as `quiet` judges, which the syncs settled beside this one share; null:
    // this one's own, counting from now) or the calling thread's wait was cancelled.
    bool CloseOpenTransfer(uint64_t generation, Clock::time_point deadline,
                           std::shared_ptr<SharedMemorySyncQuiet> quiet = nullptr);
    // The same for a transfer left open on a device whose newest pairing of the block no sync uses
    // (a next mirror given to the device and never attached): closed through that pairing, whose
    // local end is `localWritePort`, under a START at `generation`.
    static bool CloseOnPairing(const std::string& blockName, int32_t localWritePort, uint64_t generation,
                               Clock::time_point deadline, std::shared_ptr<SharedMemorySyncQuiet> quiet = nullptr);

    // Once their device was told to let go: lets the syncs' read sides take what the device sent
    // before it was told and is still on its way (through the device's relay, whose latency is not
    // the socket server's, or waiting for a block a local client holds), side by side: until none
    // of them took a packet for `quietMs` nor waits for its block, at most until `deadline` or the
    // calling thread's wait is cancelled. Null entries are skipped.
    static void TakeWhatIsOnItsWay(const std::vector<SharedMemorySync*>& syncs, int64_t quietMs,
                                   Clock::time_point deadline);

    const std::string& GetBlockName() const { return blockName; }
    int32_t GetLocalReadPort() const { return localReadPort; }
    int32_t GetLocalWritePort() const { return localWritePort; }

private:
    struct Range {
        uint64_t offset;
        uint64_t length;
        // Kept by the sync (merged, or the rest of a cut transfer) rather than as a client gave it:
        // a resize since may have left it partly outside the block, and it is cut to fit.
        bool kept = false;
        // The rest of the transfer under way: its START went, its STOP is owed (see stopOwed).
        bool open = false;
    };

    // How the block's mutex went for a piece: had; held by a local client for kWaitTimeoutMs;
    // failing at once (unusable for good); not waited for, as the control thread is cut short.
    enum class BlockLock { kLocked, kHeld, kBroken, kCutShort };

    void SyncControlThread();
    // What a wait on sockets polls besides them to end at the stop.
    zmq::pollitem_t StopItem() const;
    // The control thread ends its sending: the sync stops, or its ending gave up (or was ended).
    bool CutShort() const { return stopping || givenUp; }
    // A wait for the writer ends: as CutShort on the control thread; while the transfer under way is
    // settled, only as the settling thread's own wait is cancelled.
    bool Interrupted() const { return settling != nullptr ? WaitCancellation::IsRequested() : CutShort(); }
    void SyncReadThread();
    // Queues a range; the caller holds queueMutex.
    void AddPending(Range range);
    // Ends the control thread on WaitForComplete's request, once the device took what it was sent.
    void Complete(SharedMemorySyncQuiet& quiet);
    // WaitForComplete's last step: waits while a transfer from the device is under way and its
    // packets keep coming; false when it went quiet, the wait was cancelled or the sync stops.
    bool WaitForIncoming(SharedMemorySyncQuiet& quiet);
    // Waits until everything sent left the server's queues, ZeroMQ's and the system's (see
    // SharedMemorySyncProgress); false when `quiet` got nowhere first, `deadline` passed, or the
    // wait is interrupted.
    bool WaitUntilTaken(SharedMemorySyncQuiet& quiet, Clock::time_point deadline = Clock::time_point::max());
    // The control thread's last step: hands over what was not delivered and tells WaitForComplete.
    // The transfer under way is left for its settling.
    void EndControl(bool delivered);
    // While idle: once nothing is owed and the system held nothing for the device on two looks in
    // a row, what was sent before is delivered.
    void ForgetSentOnceTaken();
    // A transfer was cut: keeps what is left of its range in front of those queued (which become
    // one) and pauses.
    void Pause(Range range);
    // While paused: waits a little for the device to take packets again, and resumes when it does.
    void ResumeWhenReading();
    // Sends the range as one transfer, piece by piece; what is left of it is kept when the device
    // stops reading.
    void DoWriteUpdates(Range range);
    // One piece under the block's mutex: the range's START unless its transfer is open, as many
    // chunks as go within kPieceMs, and its STOP after the last byte (the range advances past what
    // went, and is open while its STOP is owed). False when the range is not, or no more, to be sent.
    bool WritePiece(Range& range);
    // Locks the block's mutex in steps, so that a stop or a give-up is seen, counting what the
    // device takes meanwhile as the sync getting on; gives up after kWaitTimeoutMs.
    BlockLock LockBlock();
    // The block could not be had for the range's next piece (held or broken): the range keeps its
    // place at the front of the queue, its transfer open, and is tried again.
    void WaitForBlock(Range range);
    // Sends the chunks of [from, to) while the piece's time lasts; `from` advances past those sent.
    // False on a compression error.
    bool WriteChunks(const uint8_t* data, uint64_t& from, uint64_t to, uint64_t maxChunk,
                     Clock::time_point deadline);
    // The DATA packet of the n bytes at data + from (compressed when the configuration says so);
    // false on a compression error or when the sync stops while compressing.
    bool MakeData(const uint8_t* data, uint64_t from, uint64_t n, zmq::message_t& frame);
    // Sends the open transfer's STOP, if one is owed; false when it could not go by `deadline`.
    bool CloseTransfer(bool cancelled, Clock::time_point deadline, int64_t stallMs = kStallTimeoutMs);
    // Waits until the writer has room for a packet. False when `deadline` passed, the sync is
    // stopping, or the device took nothing for `stallMs` (then sets stalled).
    bool WaitForRoom(Clock::time_point deadline, int64_t stallMs);
    // Sends one packet once there is room (as WaitForRoom); false when it was not sent.
    bool WritePacket(uint8_t type, const std::string& header, const uint8_t* payload, uint64_t length,
                     Clock::time_point deadline, int64_t stallMs = kStallTimeoutMs);
    // Sends a whole packet frame once there is room; false when it was not sent (it is kept then).
    bool SendFrame(zmq::message_t& frame, Clock::time_point deadline, int64_t stallMs = kStallTimeoutMs);
    // The largest packet the block's chunks can make (a header and a chunk, compressed or not).
    uint64_t MaxPacketSize() const;
    // The longest frame the reader takes, a packet's but never less than a connection's handshake
    // needs: a longer one is refused as its header comes in, and the connection it came on dropped.
    uint64_t MaxFrameSize() const;
    // Makes the reader, with its bounds, and the admission that lets its connections in one at a
    // time. Throws zmq::error_t.
    void MakeReader(const std::string& identity, const std::string& endpoint);
    // Takes one whole message from the reader: false, logged, when it was not one packet after an
    // empty delimiter.
    bool ReadPacket(uint8_t& type, zmq::message_t& frame);
    // Acts on one packet the device sent; false when the sync stops while the packet waits.
    bool TakePacket(uint8_t type, const zmq::message_t& frame);
    // A START: ends a transfer still open and waits for the block, for as long as the connection it
    // came on lasts; false when the sync stops meanwhile.
    bool StartIncoming(const uint8_t* packet, uint64_t frameSize);
    void TakeData(const uint8_t* packet, uint64_t frameSize);
    void TakeStop(const uint8_t* packet, uint64_t frameSize);
    // The connection let in to the read port ended, and everything that came on it was read: the
    // transfer it left open is abandoned.
    void TakeConnectionEnd();
    // Ends the incoming transfer: its generation is committed only by a STOP that was not
    // cancelled; otherwise the block keeps the generation it had.
    void FinishIncoming(bool commit);
    // A transfer that cannot be written keeps the block as it got it; what follows of it is
    // dropped until the device starts another.
    void AbandonIncoming();
    // Notes, within its rate, a packet dropped with its transfer.
    void NoteDropped();
    // Logs the device's transfer the read thread ends with, not taken: `how` it stood.
    void NoteNotTaken(const char* how);
    // Logs a line caused by what came to the read port, within the read side's rate.
    void ReadFault(int level, const std::string& text);
    bool DoReadUncompressed(uint8_t* data, uint64_t size, uint64_t offset, const uint8_t* payload, uint64_t n);
    bool DoReadGzipped(uint8_t* data, uint64_t size, uint64_t offset, const uint8_t* payload, uint64_t n);
    SharedMemoryBlock* block;
    const std::string blockName;
    qz::tsy::PortableSharedMemoryConfiguration configuration;
    std::atomic<bool> stopping{false};
    std::atomic<bool> completing{false};
    // WaitForComplete gave up: the control thread ends as at a stop, the read thread goes on.
    std::atomic<bool> givenUp{false};
    const int32_t localReadPort;
    const int32_t localWritePort;
    const int64_t quietTimeoutMs;
    // What Update hands the control thread, and what the control thread tells WaitForComplete.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Range> pending;
    bool paused = false;
    bool completeAsked = false;
    // The clock WaitForComplete judges by, for the control thread's last wait.
    std::shared_ptr<SharedMemorySyncQuiet> completeQuiet;
    bool controlEnded = false;
    // The control thread's own: a START went out without its STOP, with the generation it carried
    // and the block's size then; the device took nothing while the last packet waited; the
    // warnings of pauses and resumes.
    bool stopOwed = false;
    uint64_t openGeneration = 0;
    uint64_t openSize = 0;
    bool stalled = false;
    // The control thread's own: how the last piece's lock of the block went.
    BlockLock pieceLock = BlockLock::kLocked;
    // The control thread's own, then the settling thread's: while the transfer under way is
    // settled, the clock its waits judge the device's silence by; the bytes the messages given to
    // the writer make on the wire.
    SharedMemorySyncQuiet* settling = nullptr;
    uint64_t wireBytesSent = 0;
    // The control thread's own: covers every range sent since the sync was last known clean, and
    // the idle looks that found it so.
    SharedMemoryCarryOver::Range sentSinceClean{0, 0};
    bool hasSentSinceClean = false;
    int cleanLooks = 0;
    // Where what was not delivered goes; guarded by queueMutex.
    std::shared_ptr<SharedMemoryCarryOver> carryOver;
    // The previous mirror's open transfer, until this sync sends a START; guarded by queueMutex.
    bool inheritedOpen = false;
    uint64_t inheritedGeneration = 0;
    // Written by the read thread: the newest generation a START of the device's own carried.
    std::atomic<uint64_t> deviceGeneration{0};
    // Counts the sync's steps (packets sent, bytes the device took) for WaitForComplete.
    std::atomic<uint64_t> advances{0};
    // Written by the read thread: a transfer from the device is under way (from its START, also
    // while it waits for the block, to its end), and the packets taken, for WaitForComplete.
    std::atomic<bool> receiving{false};
    std::atomic<uint64_t> received{0};
    // Written by the read thread: a transfer's START waits for a block a local client holds.
    std::atomic<bool> waitingForBlock{false};
    // Serialises Stop's joins: the destructor and whoever takes the block away may both stop.
    std::mutex stopMutex;
    // Readable from the stop on: the threads' waits on sockets end at once, so that whoever stops
    // the sync (the main loop, when a mirror goes) joins threads that are ending rather than
    // waits out a poll of each.
    WakeEvent stopWake;
    LogRateLimit pauseWarnings{1, std::chrono::seconds(10)};
    LogRateLimit resumeNotes{1, std::chrono::seconds(10)};
    LogRateLimit heldWarnings{1, std::chrono::seconds(10)};
    // The read thread's own: the device's transfer under way. It holds the block's mutex and
    // mapping while active (from its START to its end); after one was abandoned, what follows of it
    // is dropped until a START.
    struct Incoming {
        bool active = false;
        bool abandoned = false;
        uint64_t generation = 0;
        uint8_t* bytes = nullptr;
        uint64_t size = 0;
        Clock::time_point lastPacket;
    };
    Incoming incoming;
    // The read thread's own: every line that what comes to the read port causes goes by one of them.
    LogRateLimit droppedNotes{1, std::chrono::seconds(10)};
    LogRateLimit readFaults{1, std::chrono::seconds(1)};
    zmq::context_t context;
    std::unique_ptr<zmq::socket_t> writerSocket;
    std::unique_ptr<zmq::socket_t> readerSocket;
    // Lets the reader's connections in; the read thread's once the reader is published.
    std::unique_ptr<SharedMemorySyncAdmission> admission;
    // Published once made; the control thread alone uses the writer, the read thread the reader.
    std::atomic<zmq::socket_t*> writer{nullptr};
    std::atomic<zmq::socket_t*> reader{nullptr};
    // What the device takes off the writer; made with it, then the control thread's.
    std::unique_ptr<SharedMemorySyncProgress> progress;
    std::thread controlThread;
    std::thread readThread;
    std::vector<uint8_t> compressionBuffer;
};
