// A client's view of one server-owned shared-memory block. It asks the server to create, find,
// resize and configure the block, opens the block's three OS objects (data memory, generation
// word, named mutex) by the names the server returns, and follows the lock protocol every
// process touching a block follows:
//
// - a writer locks for writing, writes, and unlocks with the range it wrote; the unlock adds 1 to
//   the generation word and, for a portable block, tells the server which range changed;
// - a reader locks for reading, optionally waiting until the generation word reaches the
//   generation it wants, reads and unlocks.
//
// Not safe for use by several threads at once. Between processes the block's named mutex is the
// only lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AMessagePipeEventSender.h"
#include "AMessagePipeRequestReply.h"
#include "SharedMemory.h"
#include "SharedMutex.h"
#include "bufferdescriptors.pb.h"
#include "channels.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "tsyrequests.pb.h"

class SharedBufferDataChannelData;
template <class E, class D>
class SharedBufferChannelProducerTemplate;
using SharedBufferChannelProducer =
    SharedBufferChannelProducerTemplate<qz::ch::SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData>;

class SharedMemoryAccessor {
public:
    // A time-out that waits without limit.
    static constexpr int64_t kNoTimeout = INT64_MAX;
    // An unlock size that means "up to the end of the block".
    static constexpr uint64_t kToEnd = UINT64_MAX;
    // How long a request to the server may take.
    static constexpr int64_t kRequestTimeoutMs = 15000;

    // An accessor that reaches the server through `pipe` (not owned; may be null). It looks the
    // server up to send modified-range events to it, and sends no request yet.
    SharedMemoryAccessor(AMessagePipeRequestReply* pipe, const std::string& name, bool resizable);
    // An accessor without a server for a block whose OS object names are known.
    SharedMemoryAccessor(const std::string& name, const std::string& memoryName, uint64_t size,
                         const std::string& generationName, const std::string& mutexName, bool resizable);
    // Releases a lock it still holds and closes the OS objects; the block itself stays.
    ~SharedMemoryAccessor();
    SharedMemoryAccessor(const SharedMemoryAccessor&) = delete;
    SharedMemoryAccessor& operator=(const SharedMemoryAccessor&) = delete;

    // Opens the three OS objects.
    bool Init(const std::string& memoryName, uint64_t size, const std::string& generationName,
              const std::string& mutexName);
    // Whether the block exists and is open (asking the server when it is not open yet).
    bool Exists();
    // Asks the server for the block; a block of that name that exists already is adopted, and
    // then given `configuration` when one is passed.
    bool Create(uint64_t size, const qz::tsy::PortableSharedMemoryConfiguration* configuration = nullptr);
    // Asks the server where the block is and opens it anew, at the size it has.
    bool Reset();
    // Opens the block anew by names and a size known from elsewhere, as they are.
    bool Reset(const std::string& memoryName, uint64_t size, const std::string& generationName,
               const std::string& mutexName);
    // Asks the server to resize the block (creating it when it is missing) and opens it anew.
    bool Resize(uint64_t newSize);
    // The data memory's size; 0 when the block is not there. Whenever the block was opened through
    // the server, the size the block has, even while other clients resize it.
    uint64_t GetSize() const;
    // Fetches the block's portable configuration: true when it is portable.
    bool GetConfiguration(qz::tsy::PortableSharedMemoryConfiguration& configuration);
    // Makes the block portable with `configuration`, or not portable with null; true when the
    // server accepted.
    bool SetConfiguration(const qz::tsy::PortableSharedMemoryConfiguration* configuration);

    // Locks the block and returns its mapped bytes, or null when the lock was not had (with
    // `timedOut` set when time ran out). A block locked already is returned again, but only with
    // the access it was locked with. A block that another process resized since this accessor
    // mapped it is refused once: the accessor maps it anew (asking the server), and GetSize tells
    // the size the next lock gets.
    void* Lock(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut = nullptr);
    // As above, and for a portable block waits until the generation word reaches `wanted` (0:
    // does not wait), at most `timeoutMs`. `seen` receives the generation found.
    void* Lock(SharedMemory::Access access, uint64_t wanted, uint64_t* seen, int64_t timeoutMs,
               bool* timedOut = nullptr);
    // The generation word; 0 when not locked.
    uint64_t Generation();
    // The generation the write under way will carry; 0 when not locked for writing.
    uint64_t NextGeneration();
    // Ends a read.
    bool Unlock();
    // Ends a write of [offset, offset + size) (kToEnd: to the end of the block): advances the
    // generation word, tells the server when the block is portable, releases the lock and then
    // lets `producer` (when given) publish the change on its channel. A range outside the block
    // or a lock for reading is refused, and the lock stays held.
    bool Unlock(SharedBufferChannelProducer* producer, const qz::bd::BufferDescriptor& descriptor, uint64_t offset,
                uint64_t size);

    const std::string& GetName() const { return name; }
    bool IsResizable() const { return resizable; }
    bool IsPortable() const { return portable; }
    bool IsOpened() const { return opened; }
    bool IsLocked() const { return locked; }
    // The server's memory-event sender, or null when the server was not found.
    AMessagePipeEventSender* GetEventSender() const { return eventSender; }

    // The request/reply pipe a shared-buffer channel of `channelName` uses: one per channel name
    // to the server that client code talks to (channels are still without an id when they make
    // it, so the name ends in 0).
    static AMessagePipeRequestReply* GetChannelPipe(const std::string& channelName);

private:
    enum class Answer { Reply, Error, None };

    // Asks the server for the block; true when it exists (and `reply` describes it).
    bool Find(qz::tsy::FindServerSharedMemory::Reply& reply);
    // Opens the block by what the server answered. A resizable block's file carries only its page
    // count, so a resize by another client within that page count between the answer and the open
    // would leave this view at a size the block no longer has: the server is asked again until
    // its answer is known to go with the file opened.
    bool OpenAsServed(std::string memoryName, uint64_t size, std::string generationName, std::string mutexName);

    // Sends the request and waits for the reply or a qz.tsy.Error.
    Answer Exchange(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply,
                    std::string& errorText, int64_t timeoutMs);
    void* LockedAddress(SharedMemory::Access access);
    // With the mutex held: whether the data memory mapped here is of an earlier size. If so,
    // releases the mutex and maps the block anew.
    bool RefuseEarlierSize();
    // The generation word, mapped; null when it cannot be.
    uint64_t* GenerationWord();
    bool IsWriteAccess() const;
    void Close();

    AMessagePipeRequestReply* pipe = nullptr;
    AMessagePipeEventSender* eventSender = nullptr;
    std::string name;
    std::unique_ptr<SharedMutex> mutex;
    std::shared_ptr<SharedMemory> dataMemory;
    std::shared_ptr<SharedMemory> generationMemory;
    bool resizable = false;
    bool portable = false;
    bool opened = false;
    bool locked = false;
    SharedMemory::Access lockedAccess = SharedMemory::Access::None;
};
