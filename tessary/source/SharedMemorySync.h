// Mirrors one portable shared-memory block between the server and one remote device.
//
// The write side sends modified ranges of the block to the device: a START packet with the
// block's generation, DATA packets of at most max_chunk_size bytes (each zlib-compressed on its
// own when the configuration asks for it) and a STOP packet, from a DEALER connected to the local
// end of a port forward. The read side receives the same packets from the device on a ROUTER bound
// to 127.0.0.1 and writes them into the block. Either side holds the block's named mutex for a
// whole transfer, so local clients never see half a transfer, and a received transfer's
// generation is committed only by its STOP.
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
// A device that reads slowly: a range goes in pieces, each a transfer of its own (START, DATA,
// STOP) that holds the block's named mutex for at most kPieceMs and starts where the last one
// ended, so local clients get the block in time however long the device takes. Between pieces
// the sync waits for room without the mutex, and a next piece leaves a waiting client time to
// take the block first.
//
// A device that stops reading: when the device takes nothing for kStallTimeoutMs (judged by the
// bytes it takes, not by room in the queue, which comes in steps of several packets), the piece
// under way is cut where it got to, gives the block's mutex back and the sync pauses. The rest of
// the range, and the ranges that come meanwhile, are kept as one. Once the device takes packets
// again, the cut piece is closed with its STOP (what it sent is whole at its generation) and the
// kept range is sent from where it was cut. A range kept across a resize is cut to the block's
// size then.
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
#include "SharedMemorySyncProgress.h"
#include "portablesharedmemoryconfiguration.pb.h"

class SharedMemorySync {
public:
    using Clock = std::chrono::steady_clock;
    enum PacketType : uint8_t { kStart = 1, kData = 2, kStop = 3, kSyncRequest = 255 };

    // How long a packet may wait to be sent, and an incoming transfer may go quiet.
    static constexpr int64_t kTransferTimeoutMs = 23000;
    // The longest a caller or a transfer waits for the block's mutex or for the control thread.
    static constexpr int64_t kWaitTimeoutMs = 5000;
    // How long the device may take nothing while a packet waits for room before it is taken as not
    // reading. A device that reads at all takes bytes far sooner; a false call costs a pause.
    static constexpr int64_t kStallTimeoutMs = 1000;
    // The longest one piece of a transfer holds the block's mutex (then local clients get a turn):
    // well within the 2 s a local client is promised the block, even with a chunk to compress.
    static constexpr int64_t kPieceMs = 500;
    // Ranges queued behind a busy transfer; beyond this, a new range joins the last one.
    static constexpr size_t kMaxPendingRanges = 64;

    // Starts both threads; the network sockets come with Connect. `quietTimeoutMs` is how long an
    // incoming transfer may go without a packet before it is abandoned.
    SharedMemorySync(SharedMemoryBlock* block, int32_t localReadPort, int32_t localWritePort,
                     int64_t quietTimeoutMs = kTransferTimeoutMs);
    // Stops both threads (an outgoing packet gives up at once) and closes everything.
    ~SharedMemorySync();
    SharedMemorySync(const SharedMemorySync&) = delete;
    SharedMemorySync& operator=(const SharedMemorySync&) = delete;

    // Connects the writer to the local write port, binds the reader on the local read port and
    // sends the sync request (which waits for the device's side to be there).
    bool Connect();
    // Queues [offset, offset + length) for the control thread to send; returns at once.
    bool Update(uint64_t offset, uint64_t length);
    // Lets the transfer under way finish and ends the control thread (waits at most
    // kWaitTimeoutMs).
    bool WaitForComplete();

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
    };

    void SyncControlThread();
    void SyncReadThread();
    // Queues a range; the caller holds queueMutex.
    void AddPending(Range range);
    // Ends the control thread on WaitForComplete's request.
    void Complete();
    // A transfer was cut: keeps what is left of its range (with those queued) for later and pauses.
    void Pause(Range range);
    // While paused: waits a little for the device to take packets again, and resumes when it does.
    void ResumeWhenReading();
    // Sends the range, piece by piece; what is left of it is kept when the device stops reading.
    void DoWriteUpdates(Range range);
    // One piece under the block's mutex: START and as many chunks of the range as go within
    // kPieceMs (the range advances past them). False when the range is not to be sent at all.
    bool WritePiece(Range& range);
    // Send the chunks of [from, to) until `deadline`; `from` advances past those sent. False on a
    // compression error.
    bool DoWriteUncompressed(const uint8_t* data, uint64_t& from, uint64_t to, uint64_t maxChunk,
                             Clock::time_point deadline);
    bool DoWriteGzipped(const uint8_t* data, uint64_t& from, uint64_t to, uint64_t maxChunk,
                        Clock::time_point deadline);
    // Sends the STOP that a cut piece still owes, if any.
    bool SendOwedStop();
    // Waits until the writer has room for a packet. False when `deadline` passed, the sync is
    // stopping, or the device took nothing for `stallMs` (then sets stalled).
    bool WaitForRoom(Clock::time_point deadline, int64_t stallMs);
    // Sends one packet once there is room (as WaitForRoom); false when it was not sent.
    bool WritePacket(uint8_t type, const std::string& header, const uint8_t* payload, uint64_t length,
                     Clock::time_point deadline, int64_t stallMs = kStallTimeoutMs);
    // One packet from the reader: false when none could be read (logged).
    bool ReadPacket(uint8_t& type, zmq::message_t& frame);
    bool DoReadUncompressed(uint8_t* data, uint64_t size, uint64_t offset, const uint8_t* payload, uint64_t n);
    bool DoReadGzipped(uint8_t* data, uint64_t size, uint64_t offset, const uint8_t* payload, uint64_t n);
    SharedMemoryBlock* block;
    const std::string blockName;
    qz::tsy::PortableSharedMemoryConfiguration configuration;
    std::atomic<bool> stopping{false};
    std::atomic<bool> completing{false};
    const int32_t localReadPort;
    const int32_t localWritePort;
    const int64_t quietTimeoutMs;
    // What Update hands the control thread, and what the control thread tells WaitForComplete.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Range> pending;
    bool paused = false;
    bool completeAsked = false;
    bool controlEnded = false;
    // The control thread's own: a START went out without its STOP (and whether that STOP is to
    // say the transfer was cut short); the device took nothing while the last packet waited; the
    // warnings of pauses and resumes.
    bool stopOwed = false;
    bool owedCancelled = false;
    bool stalled = false;
    LogRateLimit pauseWarnings{1, std::chrono::seconds(10)};
    LogRateLimit resumeNotes{1, std::chrono::seconds(10)};
    zmq::context_t context;
    std::unique_ptr<zmq::socket_t> writerSocket;
    std::unique_ptr<zmq::socket_t> readerSocket;
    // Published once made; the control thread alone uses the writer, the read thread the reader.
    std::atomic<zmq::socket_t*> writer{nullptr};
    std::atomic<zmq::socket_t*> reader{nullptr};
    // What the device takes off the writer; made with it, then the control thread's.
    std::unique_ptr<SharedMemorySyncProgress> progress;
    std::thread controlThread;
    std::thread readThread;
    std::vector<uint8_t> compressionBuffer;
};
