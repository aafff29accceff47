#include "SharedMemorySync.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Log.h"
#include "SharedMemorySyncZlib.h"
#include "StringUtils.h"
#include "ThreadName.h"
#include "WaitCancellation.h"

namespace {

using Clock = SharedMemorySync::Clock;

const int kPollMs = 100;
// The least time between two pieces of a transfer: a local client that waits for the block is
// woken when a piece lets go of it, and on a busy machine it may take a while to run and take it.
const std::chrono::milliseconds kHandOver(50);
const size_t kMaxIdentity = 255;
// The least frame the reader takes, whatever the chunks: a connection's handshake, which carries
// the peer's identity (up to 255 bytes), comes in frames of its own.
const uint64_t kLeastReaderFrame = 1024;
// How many bytes of a frame that came to the read port a log line shows.
const size_t kShownFrameBytes = 64;

void PutU64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

uint64_t GetU64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Whether [offset, offset + length) lies within `size` bytes, without overflow.
bool InRange(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

int64_t ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

constexpr auto EndOf = &SharedMemoryCarryOver::EndOf;

std::string U64Text(uint64_t value) {
    std::string out;
    PutU64(out, value);
    return out;
}

// A frame that came to the read port as a log line may show it: its first bytes, escaped, and its size.
std::string FrameText(const zmq::message_t& frame) {
    const size_t shown = std::min(frame.size(), kShownFrameBytes);
    return "'" + LogSafeText(std::string(static_cast<const char*>(frame.data()), shown)) + "' (" +
           std::to_string(frame.size()) + " bytes)";
}

Clock::time_point TransferDeadline() {
    return Clock::now() + std::chrono::milliseconds(SharedMemorySync::kTransferTimeoutMs);
}

}  // namespace

SharedMemorySync::SharedMemorySync(SharedMemoryBlock* block, int32_t localReadPort, int32_t localWritePort,
                                   int64_t quietTimeoutMs)
    : block(block),
      blockName(block->GetName()),
      localReadPort(localReadPort),
      localWritePort(localWritePort),
      quietTimeoutMs(quietTimeoutMs),
      context(1, 1023) {
    if (const qz::tsy::PortableSharedMemoryConfiguration* stored = block->GetPortableConfiguration()) {
        configuration.CopyFrom(*stored);
    }
    controlThread = std::thread(&SharedMemorySync::SyncControlThread, this);
    readThread = std::thread(&SharedMemorySync::SyncReadThread, this);
}

SharedMemorySync::~SharedMemorySync() {
    Stop();
    reader.exchange(nullptr);
    readerSocket.reset();
    admission.reset();
    writer.exchange(nullptr);
    progress.reset();
    writerSocket.reset();
    context.close();
}

bool SharedMemorySync::Connect() {
    if (writer.load() != nullptr || reader.load() != nullptr) {
        QZLOG_ERROR("SharedMemorySync for %s is already started", LogSafeText(blockName).c_str());
        return false;
    }
    const std::string identity = blockName.substr(0, kMaxIdentity);
    const std::string writeEndpoint = "tcp://localhost:" + std::to_string(localWritePort);
    try {
        writerSocket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::dealer);
        writerSocket->set(zmq::sockopt::routing_id, identity);
        writerSocket->set(zmq::sockopt::linger, 0);
        writerSocket->set(zmq::sockopt::sndhwm, 16);
        writerSocket->set(zmq::sockopt::sndtimeo, static_cast<int>(kTransferTimeoutMs));
        progress = std::make_unique<SharedMemorySyncProgress>(context, *writerSocket, identity.size());
        QZLOG_VERBOSE("SharedMemorySync: Connecting DEALER write sync for %s to %s", LogSafeText(blockName).c_str(),
                      writeEndpoint.c_str());
        writerSocket->connect(writeEndpoint);
    } catch (const zmq::error_t& error) {
        QZLOG_ERROR("Failed to start write sync on %s: %s", writeEndpoint.c_str(), error.what());
        progress.reset();
        writerSocket.reset();
        return false;
    }
    // Only the device's relay on this machine may send into the block.
    const std::string readEndpoint = "tcp://127.0.0.1:" + std::to_string(localReadPort);
    try {
        MakeReader(identity, readEndpoint);
    } catch (const zmq::error_t& error) {
        QZLOG_ERROR("Failed to start read sync on %s: %s", readEndpoint.c_str(), error.what());
        readerSocket.reset();
        admission.reset();
        return false;
    }
    std::string counter;
    PutU64(counter, 0);
    try {
        if (!WritePacket(kSyncRequest, counter, nullptr, 0, Clock::now() + std::chrono::milliseconds(kTransferTimeoutMs),
                         kTransferTimeoutMs)) {
            QZLOG_ERROR("SharedMemorySync for %s: the device took no packet for %lld ms", LogSafeText(blockName).c_str(),
                        static_cast<long long>(kTransferTimeoutMs));
            return false;
        }
    } catch (const zmq::error_t& error) {
        QZLOG_ERROR("Failed to send the sync request for %s: %s", LogSafeText(blockName).c_str(), error.what());
        return false;
    }
    // From here on only the threads use them.
    writer = writerSocket.get();
    reader = readerSocket.get();
    return true;
}

bool SharedMemorySync::Update(uint64_t offset, uint64_t length, bool kept) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (controlEnded) {
            QZLOG_ERROR("Failed to send update message (%s)", "the sync has ended");
            return false;
        }
        // An ending sync takes it too: it sends everything it was given before it ends, or hands
        // it over.
        Range range{offset, length};
        range.kept = kept;
        AddPending(range);
    }
    queueChanged.notify_all();
    return true;
}

void SharedMemorySync::HandOverUndeliveredTo(std::shared_ptr<SharedMemoryCarryOver> to) {
    std::lock_guard<std::mutex> lock(queueMutex);
    carryOver = std::move(to);
}

void SharedMemorySync::InheritOpenTransfer(uint64_t generation) {
    std::lock_guard<std::mutex> lock(queueMutex);
    inheritedOpen = true;
    inheritedGeneration = generation;
}

void SharedMemorySync::AddPending(Range range) {
    // A sync that is paused, or far behind, keeps one range that covers what it was given rather
    // than a list that grows without end. Its generation is read anew when it starts.
    if (!pending.empty() && !pending.back().open && (paused || pending.size() >= kMaxPendingRanges)) {
        Range& last = pending.back();
        const uint64_t end = std::max(EndOf(last.offset, last.length), EndOf(range.offset, range.length));
        last.offset = std::min(last.offset, range.offset);
        last.length = end - last.offset;
        last.kept = true;
        return;
    }
    pending.push_back(range);
}

bool SharedMemorySync::WaitForComplete(std::shared_ptr<SharedMemorySyncQuiet> quiet) {
    if (quiet == nullptr) {
        quiet = std::make_shared<SharedMemorySyncQuiet>(kCompleteQuietMs);
    }
    completing = true;
    std::unique_lock<std::mutex> lock(queueMutex);
    completeQuiet = quiet;
    completeAsked = true;
    queueChanged.notify_all();
    // A device that takes a large range slowly keeps the sync going for as long as that takes; one
    // that takes nothing does not.
    uint64_t seen = advances.load();
    while (!controlEnded) {
        if (WaitCancellation::IsRequested()) {
            QZLOG_WARNING("SharedMemorySync for %s: no longer waiting for it to end", LogSafeText(blockName).c_str());
            return false;
        }
        queueChanged.wait_for(lock, std::chrono::milliseconds(WaitCancellation::kCheckPeriodMs));
        const uint64_t now = advances.load();
        if (givenUp) {
            // The control thread sees it within a poll: its transfer under way is settled and what it
            // did not deliver handed over before the caller tells the device to let go.
            continue;
        }
        if (now != seen) {
            seen = now;
            quiet->Advanced();
        } else if (!controlEnded && quiet->GotNowhere()) {
            givenUp = true;
            queueChanged.notify_all();
            QZLOG_ERROR("Failed to send wait message for %s (the sync got nowhere for %lld ms; giving up)",
                        LogSafeText(blockName).c_str(), static_cast<long long>(kCompleteQuietMs));
        }
    }
    lock.unlock();
    return !givenUp && !stopping && WaitForIncoming(*quiet);
}

bool SharedMemorySync::WaitForIncoming(SharedMemorySyncQuiet& quiet) {
    // The read thread counts every packet it takes: a device that keeps sending keeps the wait
    // going, one that went quiet in the middle of its transfer does not.
    uint64_t seen = received.load();
    while (receiving && !stopping) {
        if (WaitCancellation::IsRequested()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(WaitCancellation::kCheckPeriodMs));
        const uint64_t now = received.load();
        if (now != seen) {
            seen = now;
            quiet.Advanced();
        } else if (receiving && quiet.GotNowhere()) {
            QZLOG_WARNING("SharedMemorySync for %s: the device's transfer got nowhere for %lld ms; not waiting for it",
                          LogSafeText(blockName).c_str(), static_cast<long long>(kCompleteQuietMs));
            return false;
        }
    }
    return !stopping;
}

void SharedMemorySync::TakeWhatIsOnItsWay(const std::vector<SharedMemorySync*>& syncs, int64_t quietMs,
                                          Clock::time_point deadline) {
    struct Watched {
        SharedMemorySync* sync;
        uint64_t seen;
        Clock::time_point lastPacket;
    };
    std::vector<Watched> watched;
    for (SharedMemorySync* sync : syncs) {
        if (sync != nullptr) {
            watched.push_back({sync, sync->received.load(), Clock::now()});
        }
    }
    while (!watched.empty() && Clock::now() < deadline && !WaitCancellation::IsRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto one = watched.begin(); one != watched.end();) {
            const uint64_t now = one->sync->received.load();
            // A transfer whose START waits for a block a local client holds is on its way, not
            // quiet: its packets come once the client lets go.
            if (now != one->seen || one->sync->waitingForBlock) {
                one->seen = now;
                one->lastPacket = Clock::now();
            }
            const bool done = one->sync->stopping || ElapsedMs(one->lastPacket) >= quietMs;
            one = done ? watched.erase(one) : std::next(one);
        }
    }
}

void SharedMemorySync::RequestStop() {
    completing = true;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping = true;
    }
    stopWake.Signal();
    queueChanged.notify_all();
}

zmq::pollitem_t SharedMemorySync::StopItem() const {
    return {nullptr, stopWake.GetDescriptor(), ZMQ_POLLIN, 0};
}

void SharedMemorySync::Stop() {
    RequestStop();
    std::lock_guard<std::mutex> lock(stopMutex);
    if (controlThread.joinable()) {
        controlThread.join();
    }
    if (readThread.joinable()) {
        readThread.join();
    }
}

void SharedMemorySync::SyncControlThread() {
    SetCurrentThreadName("SyncCtrl:" + blockName);
    while (true) {
        Range range{0, 0};
        bool haveRange = false;
        bool isPaused = false;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            if (!paused) {
                queueChanged.wait_for(lock, std::chrono::milliseconds(kPollMs),
                                      [&] { return CutShort() || completeAsked || !pending.empty(); });
            }
            if (CutShort()) {
                break;
            }
            isPaused = paused;
            if (!isPaused && !pending.empty()) {
                range = pending.front();
                pending.pop_front();
                haveRange = true;
            } else if (!isPaused && completeAsked) {
                // Everything it was given went: the ending mirror is done.
                const std::shared_ptr<SharedMemorySyncQuiet> quiet = completeQuiet;
                lock.unlock();
                Complete(*quiet);
                return;
            }
        }
        try {
            if (isPaused) {
                // A device that drains what it was sent gets on, though there is no room yet.
                if (progress != nullptr && progress->Advanced()) {
                    ++advances;
                }
                ResumeWhenReading();
            } else if (haveRange && writer.load() == nullptr) {
                QZLOG_ERROR("Failed to update memory until dealer defined");
            } else if (haveRange) {
                // Not delivered until the sync is known clean again.
                if (hasSentSinceClean) {
                    SharedMemoryCarryOver::Cover(sentSinceClean, {range.offset, range.length});
                } else {
                    sentSinceClean = {range.offset, range.length};
                    hasSentSinceClean = true;
                }
                cleanLooks = 0;
                DoWriteUpdates(range);
            } else {
                ForgetSentOnceTaken();
            }
        } catch (const zmq::error_t& error) {
            QZLOG_ERROR("Failed to process an update: %s", error.what());
        }
    }
    EndControl(false);
}

void SharedMemorySync::ForgetSentOnceTaken() {
    uint64_t unsent = 0;
    if (!hasSentSinceClean || stopOwed || writer.load() == nullptr || progress == nullptr ||
        !progress->Unsent(unsent) || unsent != 0) {
        cleanLooks = 0;
        return;
    }
    // ZeroMQ hands its queue to the system as soon as the system has room: a second look a poll
    // later finds it empty too.
    if (++cleanLooks >= 2) {
        hasSentSinceClean = false;
        cleanLooks = 0;
    }
}

void SharedMemorySync::Complete(SharedMemorySyncQuiet& quiet) {
    // What still waits to go would go with the writer.
    bool delivered = true;
    if (writer.load() != nullptr && !WaitUntilTaken(quiet)) {
        delivered = false;
        if (!CutShort()) {
            QZLOG_WARNING("SharedMemorySync for %s: the device took nothing for %lld ms; ending without it",
                          LogSafeText(blockName).c_str(), static_cast<long long>(kCompleteQuietMs));
        }
    }
    // The read thread holds the mutex for a whole incoming transfer: once it can be had, none is
    // under way. The wait for it starts the clock anew, shorter than the clock's quiet time, but
    // only for a sync that got everything through: one that gave up must not hold up the syncs
    // that end beside it.
    if (delivered) {
        ++advances;
    }
    const BlockLock lock = LockBlock();
    if (lock == BlockLock::kLocked) {
        block->GetMutex().Unlock();
    } else if (lock == BlockLock::kHeld) {
        QZLOG_ERROR("Failed to lock mutex in %lld ms", static_cast<long long>(kWaitTimeoutMs));
    }
    EndControl(delivered);
}

void SharedMemorySync::EndControl(bool delivered) {
    std::unique_lock<std::mutex> lock(queueMutex);
    // The transfer under way is left as it is (its STOP owed, or the previous mirror's still to be
    // taken over): whoever tells the device to let go settles it first (see OpenTransfer).
    if (delivered) {
        hasSentSinceClean = false;
    }
    size_t handedOver = 0;
    if (carryOver != nullptr) {
        if (hasSentSinceClean) {
            carryOver->Add(sentSinceClean.offset, sentSinceClean.length);
            ++handedOver;
        }
        for (const Range& range : pending) {
            carryOver->Add(range.offset, range.length);
            ++handedOver;
        }
    }
    if (handedOver > 0) {
        QZLOG_INFO("SharedMemorySync for %s: %zu ranges not known to be delivered go by the block's next mirror",
                   LogSafeText(blockName).c_str(), handedOver);
    }
    pending.clear();
    controlEnded = true;
    queueChanged.notify_all();
}

void SharedMemorySync::EndSending() {
    CutSending();
    std::unique_lock<std::mutex> lock(queueMutex);
    queueChanged.wait(lock, [this] { return controlEnded; });
}

bool SharedMemorySync::CutSending() {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (controlEnded || givenUp || stopping) {
        return false;
    }
    // As a give-up does: the control thread sees it within a poll (or a compression step).
    givenUp = true;
    queueChanged.notify_all();
    return true;
}

bool SharedMemorySync::OpenTransfer(uint64_t& generation) {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!controlEnded || (!stopOwed && !inheritedOpen)) {
        return false;
    }
    // Never below what the device's own transfers wrote into its generation word meanwhile.
    generation = std::max(stopOwed ? openGeneration : inheritedGeneration, deviceGeneration.load());
    return true;
}

void SharedMemorySync::ForgetOpenTransfer() {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopOwed = false;
    inheritedOpen = false;
}

bool SharedMemorySync::CloseOpenTransfer(uint64_t generation, Clock::time_point deadline,
                                         std::shared_ptr<SharedMemorySyncQuiet> quiet) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!controlEnded || writer.load() == nullptr) {
            return false;
        }
    }
    if (quiet == nullptr) {
        quiet = std::make_shared<SharedMemorySyncQuiet>(kCompleteQuietMs);
    }
    // The control thread ended: the writer is this thread's now, and its waits end only on the
    // caller's deadline, its cancellation or a device that takes nothing.
    settling = quiet.get();
    QZLOG_VERBOSE("Cancelled transmission");
    bool closed = true;
    if (!stopOwed && inheritedOpen) {
        // The previous mirror's transfer is closed under a START of this mirror's own.
        closed = WritePacket(kStart, U64Text(generation), nullptr, 0, deadline, kCompleteQuietMs);
        stopOwed = closed;
    }
    closed = closed && CloseTransfer(true, deadline, kCompleteQuietMs) && WaitUntilTaken(*quiet, deadline);
    if (closed) {
        ForgetOpenTransfer();
    }
    settling = nullptr;
    return closed;
}

bool SharedMemorySync::CloseOnPairing(const std::string& blockName, int32_t localWritePort, uint64_t generation,
                                      Clock::time_point deadline, std::shared_ptr<SharedMemorySyncQuiet> quiet) {
    if (quiet == nullptr) {
        quiet = std::make_shared<SharedMemorySyncQuiet>(kCompleteQuietMs);
    }
    const std::string identity = blockName.substr(0, kMaxIdentity);
    try {
        zmq::context_t context(1);
        zmq::socket_t writer(context, zmq::socket_type::dealer);
        writer.set(zmq::sockopt::routing_id, identity);
        writer.set(zmq::sockopt::linger, 0);
        SharedMemorySyncProgress progress(context, writer, identity.size());
        writer.connect("tcp://localhost:" + std::to_string(localWritePort));
        uint64_t wireBytes = 0;
        const std::string packets[] = {std::string(1, kStart) + U64Text(generation), std::string(1, kStop) + '\x01'};
        for (const std::string& packet : packets) {
            // A writer of its own has room for both.
            writer.send(zmq::message_t(), zmq::send_flags::sndmore);
            writer.send(zmq::buffer(packet), zmq::send_flags::none);
            wireBytes += SharedMemorySyncProgress::WireBytes(packet.size());
        }
        quiet->Advanced();
        return progress.WaitUntilLeft(
            wireBytes, 0, deadline, [&quiet] { quiet->Advanced(); }, [&quiet] { return quiet->GotNowhere(); });
    } catch (const zmq::error_t& error) {
        QZLOG_ERROR("Failed to close the transfer of %s on port %d: %s", LogSafeText(blockName).c_str(),
                    static_cast<int>(localWritePort), error.what());
        return false;
    }
}

bool SharedMemorySync::WaitUntilTaken(SharedMemorySyncQuiet& quiet, Clock::time_point deadline) {
    if (progress == nullptr) {
        return true;
    }
    // A device that stops reading for a while is waited for as long as an ending mirror waits for
    // any step: the stall time only pauses a mirror that goes on.
    return progress->WaitUntilLeft(
        wireBytesSent, 0, deadline,
        [this, &quiet] {
            ++advances;
            quiet.Advanced();
        },
        [this, &quiet] { return Interrupted() || quiet.GotNowhere(); });
}

void SharedMemorySync::Pause(Range range) {
    uint64_t heldBack = 0;
    if (pauseWarnings.Allow(&heldBack)) {
        QZLOG_WARNING("SharedMemorySync for %s: the device takes nothing; paused until it reads again%s",
                      LogSafeText(blockName).c_str(), LogRateLimit::HeldBackNote(heldBack).c_str());
    }
    QZLOG_VERBOSE("SharedMemorySync for %s: transfer cut at %llu, %llu bytes left", LogSafeText(blockName).c_str(),
                  static_cast<unsigned long long>(range.offset), static_cast<unsigned long long>(range.length));
    std::lock_guard<std::mutex> lock(queueMutex);
    paused = true;
    if (range.open || range.length > 0) {
        range.kept = true;
        pending.push_front(range);
    }
    // The open transfer's rest goes on alone; everything kept behind it becomes one range.
    const size_t alone = !pending.empty() && pending.front().open ? 1 : 0;
    while (pending.size() > alone + 1) {
        Range last = pending.back();
        pending.pop_back();
        AddPending(last);
    }
}

void SharedMemorySync::ResumeWhenReading() {
    zmq::socket_t* socket = writer.load();
    zmq::pollitem_t items[] = {{static_cast<void*>(*socket), 0, ZMQ_POLLOUT, 0}, StopItem()};
    if (zmq::poll(items, 2, std::chrono::milliseconds(kPollMs)) <= 0 || (items[0].revents & ZMQ_POLLOUT) == 0 ||
        CutShort()) {
        return;
    }
    uint64_t heldBack = 0;
    if (resumeNotes.Allow(&heldBack)) {
        QZLOG_INFO("SharedMemorySync for %s: the device reads again; resuming%s", LogSafeText(blockName).c_str(),
                   LogRateLimit::HeldBackNote(heldBack).c_str());
    }
    // The open transfer's rest, at the front, goes on first.
    std::lock_guard<std::mutex> lock(queueMutex);
    paused = false;
}

bool SharedMemorySync::CloseTransfer(bool cancelled, Clock::time_point deadline, int64_t stallMs) {
    if (stopOwed && !WritePacket(kStop, std::string(1, cancelled ? 1 : 0), nullptr, 0, deadline, stallMs)) {
        return false;
    }
    stopOwed = false;
    return true;
}

void SharedMemorySync::DoWriteUpdates(Range range) {
    stalled = false;
    pieceLock = BlockLock::kLocked;
    Clock::time_point released;
    for (bool first = true; first || range.open || range.length > 0; first = false) {
        if (!first) {
            // What is left of the range is the sync's to keep now: a resize may come between pieces.
            range.kept = true;
        }
        // The device's pace is waited for without the block's mutex.
        if (CutShort() || !WaitForRoom(TransferDeadline(), kStallTimeoutMs)) {
            break;
        }
        if (!first) {
            std::this_thread::sleep_until(released + kHandOver);
        }
        const bool written = WritePiece(range);
        released = Clock::now();
        if (!written) {
            // The rest is not sent: what went of it is not whole at its START's generation. A piece
            // cut short leaves its transfer to the control thread's end.
            if (!CutShort()) {
                CloseTransfer(true, TransferDeadline());
            }
            return;
        }
        if (stalled || pieceLock != BlockLock::kLocked) {
            break;
        }
    }
    if (CutShort()) {
        // The control thread ends next; the range is among what was sent since the sync was clean.
        return;
    }
    if (pieceLock == BlockLock::kHeld || pieceLock == BlockLock::kBroken) {
        WaitForBlock(range);
    } else if (range.open || range.length > 0) {
        Pause(range);
    }
}

void SharedMemorySync::WaitForBlock(Range range) {
    uint64_t heldBack = 0;
    if (heldWarnings.Allow(&heldBack)) {
        if (pieceLock == BlockLock::kHeld) {
            QZLOG_WARNING("SharedMemorySync for %s: the block was held for %lld ms; its range waits for it%s",
                          LogSafeText(blockName).c_str(), static_cast<long long>(kWaitTimeoutMs),
                          LogRateLimit::HeldBackNote(heldBack).c_str());
        } else {
            QZLOG_WARNING("SharedMemorySync for %s: the block's mutex cannot be locked; its range waits for it%s",
                          LogSafeText(blockName).c_str(), LogRateLimit::HeldBackNote(heldBack).c_str());
        }
    }
    // A resize may come before the block is had.
    range.kept = true;
    std::lock_guard<std::mutex> lock(queueMutex);
    pending.push_front(range);
}

SharedMemorySync::BlockLock SharedMemorySync::LockBlock() {
    SharedMutex& mutex = block->GetMutex();
    const Clock::time_point start = Clock::now();
    BlockLock outcome = BlockLock::kHeld;
    while (!CutShort() && ElapsedMs(start) < kWaitTimeoutMs) {
        bool timedOut = false;
        if (mutex.Lock(kPollMs, &timedOut)) {
            return BlockLock::kLocked;
        }
        if (!timedOut) {
            // A mutex that fails at once (one left unusable for good) is waited for as long as a held
            // one, a poll at a time, rather than tried again at full speed.
            outcome = BlockLock::kBroken;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        // A device that takes what was sent before gets on meanwhile.
        if (progress != nullptr && progress->Advanced()) {
            ++advances;
        }
    }
    return CutShort() ? BlockLock::kCutShort : outcome;
}

bool SharedMemorySync::WritePiece(Range& range) {
    // In steps, so that a sync being stopped does not wait for a client that holds the block. A
    // client that holds it for longer delays the range, and the range is tried again.
    pieceLock = LockBlock();
    if (pieceLock != BlockLock::kLocked) {
        return true;
    }
    // The piece's time starts once the block is held.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPieceMs);
    SharedMemory& data = *block->GetDataMemory();
    // Released whatever way the piece ends.
    struct Release {
        SharedMutex& mutex;
        ~Release() { mutex.Unlock(); }
    } release{block->GetMutex()};
    // The views stay mapped for the next transfer: mapping a block anew costs a page fault every
    // few pages on the first read. Attaching again returns the same view; whoever changes the
    // block's size or needs another access (a resize, the read side) unmaps it under the mutex.
    const auto* bytes = static_cast<const uint8_t*>(data.Attach(SharedMemory::Access::Read));
    QZLOG_VERBOSE("SharedMemorySync::DoWriteUpdates for %s", LogSafeText(blockName).c_str());
    uint64_t generation = 0;
    if (const auto* word = static_cast<const uint64_t*>(block->GetGenerationMemory()->Attach(SharedMemory::Access::Read))) {
        generation = *word;
    }
    if (!configuration.transmission().has_flat()) {
        QZLOG_WARNING("SharedMemorySync::ReadPacketIgnoring transmission method; using Flat");
    }
    if (bytes == nullptr) {
        QZLOG_ERROR("Aborting SharedMemorySync::DoUpdate for '%s' (could not lock)",
                    LogSafeText(block->GetMemoryName()).c_str());
        return false;
    }
    const uint64_t size = data.GetSize();
    if (range.open && (size != openSize || generation < openGeneration)) {
        // Resized (or started its generations again) under the open transfer: what went of it is
        // no longer the block at that generation, and the rest goes as a new transfer.
        QZLOG_VERBOSE("SharedMemorySync for %s: the block changed under transfer %llu; cut short",
                      LogSafeText(blockName).c_str(), static_cast<unsigned long long>(openGeneration));
        if (!CloseTransfer(true, deadline)) {
            return true;
        }
        range.open = false;
    }
    if (!InRange(range.offset, range.length, size)) {
        if (!range.kept) {
            QZLOG_WARNING("SharedMemorySync: range %llu + %llu is outside '%s' (%llu bytes); not sent",
                          static_cast<unsigned long long>(range.offset), static_cast<unsigned long long>(range.length),
                          LogSafeText(blockName).c_str(), static_cast<unsigned long long>(size));
            return false;
        }
        // The block shrank while the range was kept: what it still has of it goes.
        const uint64_t end = std::min(EndOf(range.offset, range.length), size);
        QZLOG_VERBOSE("SharedMemorySync: range %llu + %llu kept for '%s' is cut to its %llu bytes",
                      static_cast<unsigned long long>(range.offset), static_cast<unsigned long long>(range.length),
                      LogSafeText(blockName).c_str(), static_cast<unsigned long long>(size));
        if (range.offset >= end) {
            return false;
        }
        range.length = end - range.offset;
    }
    uint64_t first = 0;
    std::memcpy(&first, bytes, std::min<uint64_t>(sizeof(first), size));
    QZLOG_VERBOSE("SharedMemorySync::DoWriteUpdates: ptr=%p, range=[%llu...%llu), first=%llx",
                  static_cast<const void*>(bytes), static_cast<unsigned long long>(range.offset),
                  static_cast<unsigned long long>(range.offset + range.length),
                  static_cast<unsigned long long>(first));
    if (!range.open) {
        // A transfer left open by a failure is closed before another starts.
        if (!CloseTransfer(true, deadline) || !WritePacket(kStart, U64Text(generation), nullptr, 0, deadline)) {
            return true;
        }
        stopOwed = true;
        openGeneration = generation;
        openSize = size;
        range.open = true;
        // The device's transfer left open by the previous mirror is this one's from here on.
        std::lock_guard<std::mutex> lock(queueMutex);
        inheritedOpen = false;
    }
    // A chunk size of 0 would never get anywhere.
    const uint64_t maxChunk = std::max<uint64_t>(1, configuration.transmission().max_chunk_size());
    QZLOG_TRACE("Max chunk size: %llu", static_cast<unsigned long long>(maxChunk));
    uint64_t from = range.offset;
    const uint64_t to = range.offset + range.length;
    const bool written = WriteChunks(bytes, from, to, maxChunk, deadline);
    range.offset = from;
    range.length = to - from;
    if (!written) {
        return false;
    }
    // Only after the range's last byte: the STOP lets the device's readers in.
    if (from == to && !CutShort() && !stalled && CloseTransfer(false, deadline)) {
        range.open = false;
    }
    return true;
}

bool SharedMemorySync::WriteChunks(const uint8_t* data, uint64_t& from, uint64_t to, uint64_t maxChunk,
                                   Clock::time_point deadline) {
    // Room first: a chunk is made (and compressed) only when it can go at once.
    while (from < to && !CutShort() && Clock::now() < deadline && WaitForRoom(deadline, kStallTimeoutMs)) {
        const uint64_t n = std::min(maxChunk, to - from);
        zmq::message_t frame;
        if (!MakeData(data, from, n, frame)) {
            return false;
        }
        if (!SendFrame(frame, deadline)) {
            break;
        }
        from += n;
    }
    return true;
}

bool SharedMemorySync::MakeData(const uint8_t* data, uint64_t from, uint64_t n, zmq::message_t& frame) {
    const uint8_t* payload = data + from;
    uint64_t length = n;
    if (configuration.transmission().compress()) {
        uint64_t compressed = 0;
        const int result = SharedMemorySyncZlib::Deflate(payload, n, compressionBuffer, compressed,
                                                         [this] { return CutShort(); });
        if (result != Z_OK) {
            if (!CutShort()) {
                QZLOG_ERROR("Failed to compress data: %s", zError(result));
            }
            return false;
        }
        QZLOG_VERBOSE("Writing compressed chunk at %llu with %llu (-> %llu) bytes",
                      static_cast<unsigned long long>(from), static_cast<unsigned long long>(n),
                      static_cast<unsigned long long>(compressed));
        payload = compressionBuffer.data();
        length = compressed;
    } else {
        QZLOG_VERBOSE("Writing chunk at %llu with %llu bytes", static_cast<unsigned long long>(from),
                      static_cast<unsigned long long>(n));
    }
    frame.rebuild(17 + length);
    auto* bytes = static_cast<uint8_t*>(frame.data());
    bytes[0] = kData;
    std::string header;
    PutU64(header, from);
    PutU64(header, length);
    std::memcpy(bytes + 1, header.data(), header.size());
    std::memcpy(bytes + 17, payload, length);
    return true;
}

bool SharedMemorySync::WaitForRoom(Clock::time_point deadline, int64_t stallMs) {
    zmq::socket_t* socket = writerSocket.get();
    if (socket == nullptr) {
        return false;
    }
    // The stop wakes the control thread's wait; a settling wait ends only on its own cancellation,
    // however the sync stops, so the stop must not wake it.
    zmq::pollitem_t items[] = {{static_cast<void*>(*socket), 0, ZMQ_POLLOUT, 0}, StopItem()};
    const int watched = settling != nullptr ? 1 : 2;
    Clock::time_point lastProgress = Clock::now();
    std::chrono::milliseconds wait(0);
    for (;;) {
        if (zmq::poll(items, watched, wait) > 0 && (items[0].revents & ZMQ_POLLOUT) != 0) {
            return true;
        }
        // A sync being destroyed, or whose ending gave up, stops at once instead of waiting for a
        // device that does not read.
        if (Interrupted()) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        // Room comes back only after several packets went out; the device may be taking bytes
        // steadily all the same.
        if (progress != nullptr && progress->Advanced()) {
            lastProgress = now;
            ++advances;
            if (settling != nullptr) {
                settling->Advanced();
            }
        }
        // While settling, the device is silent once none of the syncs settled beside this one got on.
        const Clock::time_point stallAt = lastProgress + std::chrono::milliseconds(stallMs);
        if (settling != nullptr ? settling->GotNowhere() : now >= stallAt) {
            stalled = true;
            return false;
        }
        if (now >= deadline) {
            return false;
        }
        // While settling, this sync's own stall time is no limit: the shared clock may keep it
        // waiting well past it. A wait of less than nothing would be no limit at all to the poll.
        const Clock::time_point until = settling != nullptr ? deadline : std::min(deadline, stallAt);
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
        wait = std::max(std::min(wait, std::chrono::milliseconds(kPollMs)), std::chrono::milliseconds(0));
    }
}

bool SharedMemorySync::WritePacket(uint8_t type, const std::string& header, const uint8_t* payload,
                                   uint64_t length, Clock::time_point deadline, int64_t stallMs) {
    QZLOG_TRACE("Writing %d packet %llu + %llu", type, static_cast<unsigned long long>(header.size()),
                static_cast<unsigned long long>(length));
    if (!WaitForRoom(deadline, stallMs)) {
        return false;
    }
    zmq::message_t frame(1 + header.size() + length);
    auto* bytes = static_cast<uint8_t*>(frame.data());
    bytes[0] = type;
    std::memcpy(bytes + 1, header.data(), header.size());
    if (length > 0) {
        std::memcpy(bytes + 1 + header.size(), payload, length);
    }
    return SendFrame(frame, deadline, stallMs);
}

bool SharedMemorySync::SendFrame(zmq::message_t& frame, Clock::time_point deadline, int64_t stallMs) {
    if (!WaitForRoom(deadline, stallMs)) {
        return false;
    }
    // The queue has room for whole messages: once the delimiter is taken, so is the frame.
    zmq::socket_t* socket = writerSocket.get();
    if (!socket->send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        return false;
    }
    // Counted before the send, which empties the frame.
    wireBytesSent += SharedMemorySyncProgress::WireBytes(frame.size());
    socket->send(frame, zmq::send_flags::none);
    ++advances;
    // A packet that goes out gets the settling on, as it gets an ending on: a device that reads
    // is given the time to take the STOP, however long the endings before got nowhere.
    if (settling != nullptr) {
        settling->Advanced();
    }
    return true;
}

uint64_t SharedMemorySync::MaxPacketSize() const {
    const uint64_t chunk = std::max<uint64_t>(configuration.transmission().max_chunk_size(), 1);
    return 17 + (configuration.transmission().compress() ? compressBound(static_cast<uLong>(chunk)) : chunk);
}

uint64_t SharedMemorySync::MaxFrameSize() const { return std::max(MaxPacketSize(), kLeastReaderFrame); }

void SharedMemorySync::MakeReader(const std::string& identity, const std::string& endpoint) {
    readerSocket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::router);
    readerSocket->set(zmq::sockopt::routing_id, identity);
    readerSocket->set(zmq::sockopt::linger, 0);
    readerSocket->set(zmq::sockopt::rcvtimeo, static_cast<int>(kTransferTimeoutMs));
    // What waits in memory for the read thread is a few packets of the one connection let in, each
    // no longer than the block's chunks make them: ZeroMQ refuses a longer frame as its header comes
    // in and drops the connection it came on.
    readerSocket->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(MaxFrameSize()));
    readerSocket->set(zmq::sockopt::rcvhwm, kReadQueuePackets);
    // A second connection under an identity in use is refused (no hand-over): the admission keeps
    // any second connection waiting anyway, until the one before it ended and was read.
    readerSocket->set(zmq::sockopt::router_handover, 0);
    admission = std::make_unique<SharedMemorySyncAdmission>(context, *readerSocket, blockName);
    QZLOG_VERBOSE("SharedMemorySync: Connecting ROUTER read sync for %s to %s", LogSafeText(blockName).c_str(),
                  endpoint.c_str());
    readerSocket->bind(endpoint);
}

bool SharedMemorySync::ReadPacket(uint8_t& type, zmq::message_t& frame) {
    zmq::socket_t* socket = reader.load();
    // The whole message is taken, whatever it holds: the identity the reader puts first, then an
    // empty delimiter and the packet. Other frames are let go of as they come.
    zmq::message_t identity;
    zmq::message_t other;
    size_t frames = 0;
    std::string misplaced;
    bool more = true;
    while (more) {
        zmq::message_t& part = frames == 0 ? identity : frames == 2 ? frame : other;
        if (!socket->recv(part, zmq::recv_flags::none)) {
            ReadFault(kLogLevelWarning, "a message ended after " + std::to_string(frames) + " frames");
            return false;
        }
        more = part.more();
        const bool fits =
            frames == 0 || (frames == 1 && part.size() == 0 && more) || (frames == 2 && part.size() > 0 && !more);
        if (!fits && misplaced.empty()) {
            misplaced = "; frame " + std::to_string(frames) + " is " + FrameText(part);
        }
        ++frames;
    }
    if (frames != 3 || !misplaced.empty()) {
        ReadFault(kLogLevelWarning, "Expected an empty delimiter and one packet frame from " + FrameText(identity) +
                                        ", got " + std::to_string(frames - 1) + " frames" + misplaced);
        return false;
    }
    type = static_cast<const uint8_t*>(frame.data())[0];
    QZLOG_TRACE("SharedMemorySync::ReadPacket: Received message %d from %s", type, FrameText(identity).c_str());
    return true;
}

void SharedMemorySync::ReadFault(int level, const std::string& text) {
    uint64_t heldBack = 0;
    if (readFaults.Allow(&heldBack)) {
        QZLOG(level, "SharedMemorySync for %s: %s%s", LogSafeText(blockName).c_str(), text.c_str(),
              LogRateLimit::HeldBackNote(heldBack).c_str());
    }
}

bool SharedMemorySync::DoReadUncompressed(uint8_t* data, uint64_t size, uint64_t offset, const uint8_t* payload,
                                          uint64_t n) {
    QZLOG_VERBOSE("Read data at %llu with %llu bytes", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(n));
    if (!InRange(offset, n, size)) {
        ReadFault(kLogLevelWarning, "Bad transfer: DATA packet writes too much data (size = " + std::to_string(size) +
                                        ", would write to " + std::to_string(offset + n) + ")");
        return false;
    }
    std::memcpy(data + offset, payload, n);
    return true;
}

bool SharedMemorySync::DoReadGzipped(uint8_t* data, uint64_t size, uint64_t offset, const uint8_t* payload,
                                     uint64_t n) {
    if (offset > size) {
        ReadFault(kLogLevelWarning, "Bad transfer: DATA packet writes past the block (size = " + std::to_string(size) +
                                        ", at " + std::to_string(offset) + ")");
        return false;
    }
    // A chunk inflates into what is left of the block and never more than a chunk; in steps, so
    // that a sync being stopped does not wait for a large one.
    const uint64_t capacity = std::min<uint64_t>(size - offset, configuration.transmission().max_chunk_size());
    uint64_t inflated = 0;
    const int result = SharedMemorySyncZlib::Inflate(payload, n, data + offset, capacity, inflated,
                                                     [this] { return stopping.load(); });
    if (result != Z_OK) {
        if (!stopping) {
            ReadFault(kLogLevelWarning, std::string("Failed to uncompress data: ") + zError(result));
        }
        return false;
    }
    QZLOG_VERBOSE("Read compressed data at %llu with %llu (-> %llu) bytes", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(inflated));
    return true;
}

void SharedMemorySync::SyncReadThread() {
    SetCurrentThreadName("SyncRead:" + blockName);
    zmq::pollitem_t stopItem = StopItem();
    while (reader.load() == nullptr && !stopping) {
        zmq::poll(&stopItem, 1, std::chrono::milliseconds(kPollMs));
    }
    incoming.lastPacket = Clock::now();
    // A transfer that is not written whole is not committed: the transfer under way is abandoned by
    // whatever breaks it, a message that is not one packet, or the end of the connection it came on
    // (a frame longer than any packet, or a device that went away) before its STOP. That end counts
    // only once the reader gave everything that came on the connection, and the next connection is
    // let in only then: what came before the end counts as it came, and what a device sends on its
    // next connection never completes the transfer it broke off.
    while (!stopping && reader.load() != nullptr) {
        try {
            if (admission->ConnectionEnded()) {
                TakeConnectionEnd();
            }
            admission->AdmitNext();
            zmq::pollitem_t items[] = {{static_cast<void*>(*reader.load()), 0, ZMQ_POLLIN, 0},
                                       admission->HandlerItem(), admission->EventsItem(), StopItem()};
            zmq::poll(items, 4, std::chrono::milliseconds(kPollMs));
            if ((items[0].revents & ZMQ_POLLIN) == 0) {
                if (incoming.active && ElapsedMs(incoming.lastPacket) >= quietTimeoutMs) {
                    ReadFault(kLogLevelWarning, "transfer of generation " + std::to_string(incoming.generation) +
                                                    " went quiet for " + std::to_string(quietTimeoutMs) +
                                                    " ms; abandoned");
                    AbandonIncoming();
                }
                continue;
            }
            uint8_t type = 0;
            zmq::message_t frame;
            if (!ReadPacket(type, frame)) {
                // It broke the protocol: the transfer it came in is not written whole.
                if (incoming.active) {
                    AbandonIncoming();
                }
                continue;
            }
            incoming.lastPacket = Clock::now();
            ++received;
            if (!TakePacket(type, frame)) {
                return;
            }
        } catch (const zmq::error_t& error) {
            ReadFault(kLogLevelError, error.what());
            AbandonIncoming();
            // Not at once again, should the socket keep failing.
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
    }
    if (incoming.active) {
        NoteNotTaken("was under way");
        FinishIncoming(false);
        QZLOG_VERBOSE("Stopping block update at shutdown");
    }
}

void SharedMemorySync::NoteNotTaken(const char* how) {
    // Once per mirror at most: the read thread ends here.
    QZLOG_WARNING("SharedMemorySync for %s: the device's transfer of generation %llu %s when the mirror ended; not "
                  "taken",
                  LogSafeText(blockName).c_str(), static_cast<unsigned long long>(incoming.generation), how);
}

bool SharedMemorySync::TakePacket(uint8_t type, const zmq::message_t& frame) {
    const auto* packet = static_cast<const uint8_t*>(frame.data());
    const uint64_t frameSize = frame.size();
    if (type == kStart) {
        // Also while the mirror ends: the device's own transfers are taken until the sync is
        // destroyed, which comes only after the device was told to let go.
        return StartIncoming(packet, frameSize);
    }
    if (type == kSyncRequest) {
        QZLOG_VERBOSE("Synchronization request");
        FinishIncoming(false);
    } else if (incoming.abandoned) {
        NoteDropped();
    } else if (type == kData) {
        TakeData(packet, frameSize);
    } else if (type == kStop) {
        TakeStop(packet, frameSize);
    } else {
        ReadFault(kLogLevelWarning, "Invalid packet of type " + std::to_string(type) + ": " + FrameText(frame));
        AbandonIncoming();
    }
    return true;
}

bool SharedMemorySync::StartIncoming(const uint8_t* packet, uint64_t frameSize) {
    if (frameSize != 9) {
        ReadFault(kLogLevelWarning, "Invalid START packet (size=" + std::to_string(frameSize) + ")");
        AbandonIncoming();
        return true;
    }
    if (incoming.active) {
        ReadFault(kLogLevelWarning,
                  "Got START packet while still processing generation " + std::to_string(incoming.generation));
        FinishIncoming(false);
    }
    incoming.abandoned = false;
    incoming.generation = GetU64(packet + 1);
    deviceGeneration = std::max(deviceGeneration.load(), incoming.generation);
    // Under way from here, also while it waits for the block.
    receiving = true;
    waitingForBlock = true;
    bool timedOut = false;
    bool locked = false;
    // Bounded, so that a stop, or the end of the connection the START came on, is seen while a
    // local client keeps the block.
    while (!(locked = block->GetMutex().Lock(kPollMs, &timedOut)) && timedOut) {
        if (stopping) {
            NoteNotTaken("waited for the block");
            waitingForBlock = false;
            receiving = false;
            return false;
        }
        if (admission->ConnectionEnded()) {
            waitingForBlock = false;
            TakeConnectionEnd();
            return true;
        }
    }
    waitingForBlock = false;
    if (!locked) {
        ReadFault(kLogLevelError, "Failed to lock mutex");
        AbandonIncoming();
        return true;
    }
    incoming.active = true;
    SharedMemory& data = *block->GetDataMemory();
    incoming.bytes = static_cast<uint8_t*>(data.Attach(SharedMemory::Access::ReadWrite));
    if (incoming.bytes == nullptr) {
        ReadFault(kLogLevelError, "Failed to lock shared memory for generation " + std::to_string(incoming.generation));
        AbandonIncoming();
        return true;
    }
    incoming.size = data.GetSize();
    QZLOG_VERBOSE("SharedMemorySync::DoReadUpdates: starting block generation=%llu, ptr=%p, size=%llu",
                  static_cast<unsigned long long>(incoming.generation), static_cast<void*>(incoming.bytes),
                  static_cast<unsigned long long>(incoming.size));
    return true;
}

void SharedMemorySync::TakeData(const uint8_t* packet, uint64_t frameSize) {
    if (!incoming.active) {
        ReadFault(kLogLevelWarning, "Got DATA packet without a successful START (last generation " +
                                        std::to_string(incoming.generation) + ")");
        AbandonIncoming();
        return;
    }
    if (frameSize < 17) {
        ReadFault(kLogLevelWarning, "Invalid DATA packet (size=" + std::to_string(frameSize) + ")");
        AbandonIncoming();
        return;
    }
    const uint64_t offset = GetU64(packet + 1);
    const uint64_t n = GetU64(packet + 9);
    if (frameSize - 17 != n) {
        ReadFault(kLogLevelWarning, "Invalid DATA packet (size=" + std::to_string(frameSize) + " but wanted " +
                                        std::to_string(n) + " data)");
        AbandonIncoming();
        return;
    }
    if (frameSize > MaxPacketSize()) {
        ReadFault(kLogLevelWarning, "Invalid DATA packet (size=" + std::to_string(frameSize) + ", more than the " +
                                        std::to_string(MaxPacketSize()) + " a chunk makes)");
        AbandonIncoming();
        return;
    }
    const bool written = configuration.transmission().compress()
                             ? DoReadGzipped(incoming.bytes, incoming.size, offset, packet + 17, n)
                             : DoReadUncompressed(incoming.bytes, incoming.size, offset, packet + 17, n);
    if (!written) {
        AbandonIncoming();
    }
}

void SharedMemorySync::TakeStop(const uint8_t* packet, uint64_t frameSize) {
    if (!incoming.active) {
        ReadFault(kLogLevelWarning, "Got STOP packet without an active START (last generation " +
                                        std::to_string(incoming.generation) + ")");
        AbandonIncoming();
        return;
    }
    if (frameSize != 2) {
        ReadFault(kLogLevelWarning, "Invalid STOP packet (size=" + std::to_string(frameSize) + ")");
        AbandonIncoming();
        return;
    }
    const bool cancelled = packet[1] != 0;
    QZLOG_VERBOSE("Stopping block, canceled = %d", cancelled ? 1 : 0);
    FinishIncoming(!cancelled);
}

void SharedMemorySync::TakeConnectionEnd() {
    // The device's transfer under way (or waiting for the block) did not get its STOP.
    const bool open = receiving;
    ReadFault(open ? kLogLevelWarning : kLogLevelInfo,
              "a connection to the read side was dropped (a message frame over " + std::to_string(MaxFrameSize()) +
                  " bytes, or its peer went away)" +
                  (open ? "; transfer of generation " + std::to_string(incoming.generation) + " abandoned"
                        : std::string()));
    if (open) {
        AbandonIncoming();
    }
}

void SharedMemorySync::FinishIncoming(bool commit) {
    if (!incoming.active) {
        return;
    }
    SharedMemory& generationMemory = *block->GetGenerationMemory();
    if (commit) {
        if (auto* word = static_cast<uint64_t*>(generationMemory.Attach(SharedMemory::Access::ReadWrite))) {
            *word = incoming.generation;
        }
    }
    generationMemory.Detach();
    block->GetDataMemory()->Detach();
    block->GetMutex().Unlock();
    incoming.active = false;
    incoming.bytes = nullptr;
    receiving = false;
}

void SharedMemorySync::AbandonIncoming() {
    FinishIncoming(false);
    receiving = false;
    incoming.abandoned = true;
}

void SharedMemorySync::NoteDropped() {
    uint64_t heldBack = 0;
    if (droppedNotes.Allow(&heldBack)) {
        QZLOG_INFO("SharedMemorySync for %s: dropping what follows of a transfer given up%s",
                   LogSafeText(blockName).c_str(), LogRateLimit::HeldBackNote(heldBack).c_str());
    }
}
