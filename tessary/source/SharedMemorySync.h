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
// A device that stops reading: a transfer whose packet finds no room for kStallTimeoutMs is cut
// off there, gives the block's mutex back (local clients, the server and other devices' syncs
// need it), and the sync pauses. The ranges that come meanwhile are kept as one. Once the device
// takes packets again, the cut transfer is closed with a cancelled STOP, so the device drops what
// it got of it, and the kept range is sent anew.
//
// Speed: the write side keeps its view of the block mapped from one transfer to the next (a
// resize, or an incoming transfer, maps it again): mapping a block anew for every transfer costs
// a page fault every few pages, which made the copy into the packets several times slower than
// the copy itself. A packet goes out at once when the queue has room; only a full queue waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "SharedMemoryBlock.h"
#include "portablesharedmemoryconfiguration.pb.h"

class SharedMemorySync {
public:
    enum PacketType : uint8_t { kStart = 1, kData = 2, kStop = 3, kSyncRequest = 255 };

    // How long a packet may wait to be sent, and an incoming transfer may go quiet.
    static constexpr int64_t kTransferTimeoutMs = 23000;
    // The longest a caller or a transfer waits for the block's mutex or for the control thread.
    static constexpr int64_t kWaitTimeoutMs = 5000;
    // How long a packet of a transfer may find no room before the device is taken as not reading.
    // A device that reads at all frees room far sooner; a false call costs a transfer sent again.
    static constexpr int64_t kStallTimeoutMs = 1000;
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
    };

    void SyncControlThread();
    void SyncReadThread();
    // Queues a range; the caller holds queueMutex.
    void AddPending(Range range);
    // Ends the control thread on WaitForComplete's request.
    void Complete();
    // A transfer was cut: keeps its range (with those queued) for later and pauses.
    void Pause(Range range);
    // While paused: waits a little for the device to take packets again, and resumes when it does.
    void ResumeWhenReading();
    void DoWriteUpdates(uint64_t offset, uint64_t length);
    bool DoWriteUncompressed(const uint8_t* data, uint64_t from, uint64_t to, uint64_t maxChunk);
    bool DoWriteGzipped(const uint8_t* data, uint64_t from, uint64_t to, uint64_t maxChunk);
    // Sends one packet, waiting at most `timeoutMs` for room; false when it could not (sets stalled
    // when time ran out).
    bool WritePacket(uint8_t type, const std::string& header, const uint8_t* payload, uint64_t length,
                     int64_t timeoutMs = kStallTimeoutMs);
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
    // The control thread's own: a START went out without its STOP, and the last packet found no
    // room in time.
    bool transferOpen = false;
    bool stalled = false;
    zmq::context_t context;
    std::unique_ptr<zmq::socket_t> writerSocket;
    std::unique_ptr<zmq::socket_t> readerSocket;
    // Published once made; the control thread alone uses the writer, the read thread the reader.
    std::atomic<zmq::socket_t*> writer{nullptr};
    std::atomic<zmq::socket_t*> reader{nullptr};
    std::thread controlThread;
    std::thread readThread;
    std::vector<uint8_t> compressionBuffer;
};
