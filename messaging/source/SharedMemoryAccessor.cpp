/*
 * Gives a process locked access to a named shared-memory block made of three parts: the data
 * block, an 8-byte generation word and a named mutex that guards both. With a request-reply pipe,
 * names and sizes come from the server through Create, Find, Reset and Resize, and OpenAsServed
 * reopens until the opened file matches the server's answer. Without a pipe, the names are given
 * directly and opened at construction. Each Lock is paired with one Unlock: a writer's Unlock
 * bumps the generation, may send a modified-range event to the server and notifies a channel
 * producer. A reader can Lock for a wanted generation and is polled until that generation appears.
 */
#include "SharedMemoryAccessor.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "AMessageContext.h"
#include "AMessagePipeProvider.h"
#include "Log.h"
#include "MessageUtils.h"
#include "ServerRegistry.h"
#include "SharedBufferChannelProducerTemplate.h"
#include "ZMQMessageManager.h"
#include "ZMQMessagePipeEventSender.h"
#include "sharedmemorymanager.pb.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

// How long the constructor looks for the server that serves the pipe's address.
const uint64_t kServerLookupTimeoutMs = 3000;
// How long a new connection to the server's memory events may take to be heard.
const int64_t kSubscriptionTimeoutMs = 2000;
// How often a reader waiting for a generation looks again.
const int64_t kGenerationPollMs = 50;
// How many times an open is tried while other clients keep resizing the block under it.
const int kOpenAttempts = 20;

// A time-out of the accessor as the named mutex takes it.
uint64_t MutexTimeout(int64_t timeoutMs) {
    // Time-outs of zero or less become 0 and large ones are capped at kWaitForever, so 2500 stays
    // 2500 while -5 becomes 0.
    if (timeoutMs <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(timeoutMs) >= SharedMutex::kWaitForever ? SharedMutex::kWaitForever
                                                                         : static_cast<uint64_t>(timeoutMs);
}

}  // namespace

// Only sets up the event path; the block itself is opened later, when Exists or Lock asks the
// server. If the server is not found, eventSender stays unset and writers send no modified events.
SharedMemoryAccessor::SharedMemoryAccessor(AMessagePipeRequestReply* pipe, const std::string& name, bool resizable)
    : pipe(pipe), name(name), resizable(resizable) {
    if (pipe == nullptr || pipe->GetContext() == nullptr) {
        return;
    }
    ServerDescriptor server;
    if (!GetServerRegistry().FindServerByAddress(pipe->GetContext()->GetAddress(), server, kServerLookupTimeoutMs)) {
        QZLOG_WARNING("Did not find server for shared memory event sending!");
        return;
    }
    eventSender = pipe->GetContext()->GetPipeProvider()->GetEventSender(server.memoryEventAddress, "", true);
    // Events sent on a new connection before the server's subscription has come back over it are
    // dropped, and a range lost so is never mirrored: the first accessor of a connection waits.
    auto* sender = dynamic_cast<ZMQMessagePipeEventSender*>(eventSender);
    if (sender != nullptr && !sender->WaitForSubscriber(kSubscriptionTimeoutMs)) {
        QZLOG_WARNING("The server has not subscribed to shared memory events within %lld ms",
                      static_cast<long long>(kSubscriptionTimeoutMs));
    }
}

// Opens the named parts at once. With no pipe, no server requests, resizes or events are possible;
// if opening fails, the accessor stays unopened.
SharedMemoryAccessor::SharedMemoryAccessor(const std::string& name, const std::string& memoryName, uint64_t size,
                                           const std::string& generationName, const std::string& mutexName,
                                           bool resizable)
    : name(name), resizable(resizable) {
    Init(memoryName, size, generationName, mutexName);
}

// A held lock is released before the parts are closed, so other holders of the mutex are not left
// waiting.
SharedMemoryAccessor::~SharedMemoryAccessor() {
    if (locked) {
        Unlock();
    }
    Close();
}

// Returns a request-reply client on the server's context for the channel name with "0" appended,
// or nullptr when no context can be had.
AMessagePipeRequestReply* SharedMemoryAccessor::GetChannelPipe(const std::string& channelName) {
    AMessageManager& manager = ZMQMessageManager::GetInstance();
    AMessageContext* context = manager.GetOrCreateContext(manager.GetServerAddress());
    if (context == nullptr) {
        return nullptr;
    }
    return context->GetPipeProvider()->GetRequestReplyClient(context->GetAddress(), channelName + "0");
}

// The mutex object is closed but not dropped, unlike the data and generation objects; the next
// Init replaces it.
void SharedMemoryAccessor::Close() {
    if (generationMemory) {
        generationMemory->Close();
    }
    if (dataMemory) {
        dataMemory->Close();
    }
    if (mutex) {
        mutex->Close();
    }
    generationMemory.reset();
    dataMemory.reset();
    opened = false;
}

// All or nothing: the new mutex, data and generation objects become members only once every one
// has opened. On failure the earlier objects stay and opened is false. The generation object is
// reused when its name is unchanged. Resizable blocks use FILE-type memory and the others use
// SYSTEM memory.
bool SharedMemoryAccessor::Init(const std::string& memoryName, uint64_t size, const std::string& generationName,
                                const std::string& mutexName) {
    if (memoryName.empty() || generationName.empty() || mutexName.empty()) {
        QZLOG_ERROR("invalid SharedMemoryAccessor state: need valid Memory and Generation and Mutex names");
        return false;
    }
    opened = false;
    auto newMutex = std::make_unique<SharedMutex>(mutexName);
    if (!newMutex->Open()) {
        return false;
    }
    auto data = MakeSharedMemory(memoryName, size, resizable ? SharedMemory::Type::FILE : SharedMemory::Type::SYSTEM);
    if (!data->Open()) {
        return false;
    }
    auto generation = generationMemory;
    if (!generation || generation->GetName() != generationName) {
        generation = MakeSharedMemory(generationName, sizeof(uint64_t), SharedMemory::Type::SYSTEM);
        if (!generation->Open()) {
            return false;
        }
    }
    mutex = std::move(newMutex);
    dataMemory = std::move(data);
    generationMemory = std::move(generation);
    opened = true;
    return true;
}

// With a pipe, an opened block counts as existing; otherwise the server is asked for the block and
// it is opened. Without a pipe, a closed block whose parts are still held is reopened from their
// stored names.
bool SharedMemoryAccessor::Exists() {
    if (name.empty()) {
        return false;
    }
    if (pipe != nullptr) {
        return (dataMemory && generationMemory && opened) || Reset();
    }
    if (!opened && dataMemory && generationMemory && mutex) {
        return Init(dataMemory->GetName(), dataMemory->GetSize(), generationMemory->GetName(), mutex->GetName());
    }
    if (dataMemory && generationMemory && !dataMemory->GetName().empty() && !generationMemory->GetName().empty()) {
        return true;
    }
    QZLOG_ERROR("Invalid SharedMemoryAccessor setup: neither requestReplyPipe nor server memory id provided");
    return false;
}

// Sends request, then waits for either reply or a tsy Error, allowing timeoutMs for each. None
// means no pipe or nothing came back, Error fills errorText, and Reply means reply was filled.
SharedMemoryAccessor::Answer SharedMemoryAccessor::Exchange(const google::protobuf::MessageLite& request,
                                                            google::protobuf::MessageLite& reply,
                                                            std::string& errorText, int64_t timeoutMs) {
    if (pipe == nullptr || !MessageUtils::Send(pipe, request, timeoutMs)) {
        return Answer::None;
    }
    qz::tsy::Error error;
    if (!MessageUtils::ReceiveOneOf(pipe, reply, error, timeoutMs)) {
        return Answer::None;
    }
    if (error.IsInitialized()) {
        errorText = error.message();
        return Answer::Error;
    }
    return Answer::Reply;
}

// On success the server's resizable flag replaces the one asked for. A server error is taken to
// mean the block exists; it is then found and opened, and marked portable when a configuration is
// given. A missing reply fails without that attempt.
bool SharedMemoryAccessor::Create(uint64_t size, const qz::tsy::PortableSharedMemoryConfiguration* configuration) {
    if (pipe == nullptr) {
        return false;
    }
    qz::tsy::CreateServerSharedMemory request;
    request.set_name(name);
    request.set_size(size);
    request.set_resizable(resizable);
    qz::tsy::CreateServerSharedMemory::Reply reply;
    std::string errorText;
    switch (Exchange(request, reply, errorText, kRequestTimeoutMs)) {
        case Answer::None:
            QZLOG_ERROR("Failed to create shared memory");
            return false;
        case Answer::Reply:
            resizable = reply.resizable();
            if (configuration != nullptr) {
                SetConfiguration(configuration);
            } else {
                portable = false;
            }
            return OpenAsServed(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
        case Answer::Error:
            break;
    }
    // Most likely the block exists: adopt it.
    if (!Reset()) {
        QZLOG_ERROR("Failed to create shared memory: %s", errorText.c_str());
        return false;
    }
    return configuration == nullptr || SetConfiguration(configuration);
}

// Fails on no reply, a server error or an absent block. Otherwise it records the block's resizable
// flag and whether the block has a portable configuration, and leaves the names in reply.
bool SharedMemoryAccessor::Find(qz::tsy::FindServerSharedMemory::Reply& reply) {
    qz::tsy::FindServerSharedMemory request;
    request.set_name(name);
    std::string errorText;
    if (Exchange(request, reply, errorText, kRequestTimeoutMs) != Answer::Reply) {
        QZLOG_WARNING("Failed to discover shared memory");
        return false;
    }
    if (!reply.exists()) {
        return false;
    }
    resizable = reply.resizable();
    portable = reply.has_configuration();
    return true;
}

bool SharedMemoryAccessor::Reset() {
    qz::tsy::FindServerSharedMemory::Reply reply;
    return Find(reply) &&
           OpenAsServed(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

// Names are taken by value because each retry replaces them with the server's latest answer.
// Non-resizable or pipe-less blocks return the result of the first open. Resizable blocks are
// checked against a fresh Find and reopened, at most kOpenAttempts times. For example, a block
// opened at 4096 bytes while the server now reports 8192 is opened at 8192 in the next round.
bool SharedMemoryAccessor::OpenAsServed(std::string memoryName, uint64_t size, std::string generationName,
                                        std::string mutexName) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // Reset closes whatever is open first, so each attempt starts from nothing.
        const bool opened = Reset(memoryName, size, generationName, mutexName);
        if (!resizable || pipe == nullptr) {
            return opened;
        }
        // The server answers requests one after the other, and every change of a resizable
        // block's size puts a new file under its name. So when the file opened here still has its
        // name once the server has answered again, no resize came between the open and that
        // answer, and the answer's size is the size of the file opened.
        qz::tsy::FindServerSharedMemory::Reply reply;
        if (!Find(reply)) {
            Close();
            return false;
        }
        // Success needs the open to have worked, the size and every name to match, and the opened
        // data file still to carry its name.
        if (opened && reply.size() == size && reply.memory_name() == memoryName &&
            reply.generation_name() == generationName && reply.mutex_name() == mutexName && dataMemory->HasName()) {
            return true;
        }
        QZLOG_VERBOSE("Shared memory '%s' changed while it was opened at %llu bytes; opening it at %llu",
                      name.c_str(), static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(reply.size()));
        memoryName = reply.memory_name();
        size = reply.size();
        generationName = reply.generation_name();
        mutexName = reply.mutex_name();
    }
    QZLOG_ERROR("Shared memory '%s' kept changing size while it was opened", name.c_str());
    Close();
    return false;
}

// Releases any held lock, closes everything and opens the given parts; the lock is not taken
// again.
bool SharedMemoryAccessor::Reset(const std::string& memoryName, uint64_t size, const std::string& generationName,
                                 const std::string& mutexName) {
    if (locked) {
        Unlock();
    }
    if (generationMemory) {
        QZLOG_VERBOSE("Closing shared memory generation object and clearing shared ptr");
    }
    if (dataMemory) {
        QZLOG_VERBOSE("Closing shared memory object and clearing shared ptr");
    }
    Close();
    return Init(memoryName, size, generationName, mutexName);
}

// A block the server does not have yet is created at newSize instead. A resize reply carries the
// new names and size, and these are opened through OpenAsServed.
bool SharedMemoryAccessor::Resize(uint64_t newSize) {
    if (!resizable) {
        QZLOG_ERROR("Shared memory buffer %s is not resizable", name.c_str());
        return false;
    }
    if (pipe == nullptr) {
        return false;
    }
    if (!Exists()) {
        QZLOG_INFO("Shared memory %s did not exist, so Resize() will call Create() instead", name.c_str());
        return Create(newSize, nullptr);
    }
    QZLOG_VERBOSE("Asking TSY to resize shared memory buffer for %s to %llu", name.c_str(),
                  static_cast<unsigned long long>(newSize));
    qz::tsy::ResizeServerSharedMemory request;
    request.set_name(name);
    request.set_size(newSize);
    qz::tsy::ResizeServerSharedMemory::Reply reply;
    std::string errorText;
    switch (Exchange(request, reply, errorText, kRequestTimeoutMs)) {
        case Answer::Reply:
            return OpenAsServed(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
        case Answer::Error:
            QZLOG_ERROR("Failed to resize shared memory for %s to %llu: %s", name.c_str(),
                        static_cast<unsigned long long>(newSize), errorText.c_str());
            return false;
        case Answer::None:
            break;
    }
    QZLOG_ERROR("Failed to resize shared memory (comms error)");
    return false;
}

// Returns 0 when no data block is open.
uint64_t SharedMemoryAccessor::GetSize() const { return dataMemory ? dataMemory->GetSize() : 0; }

// Without a pipe, or when the request fails, this returns the last known portable flag and leaves
// configuration untouched; otherwise the server's answer replaces both.
bool SharedMemoryAccessor::GetConfiguration(qz::tsy::PortableSharedMemoryConfiguration& configuration) {
    if (pipe == nullptr) {
        return portable;
    }
    QZLOG_INFO("Fetching portable configuration for shared memory '%s'", name.c_str());
    qz::tsy::GetPortableSharedMemoryConfiguration request;
    request.set_name(name);
    qz::tsy::GetPortableSharedMemoryConfiguration::Reply reply;
    qz::tsy::GetPortableSharedMemoryConfiguration::NotPortable notPortable;
    if (!MessageUtils::SendReceive(pipe, request, reply, notPortable, kRequestTimeoutMs)) {
        QZLOG_ERROR("Failed to fetch portable configuration for '%s'", name.c_str());
        return portable;
    }
    // Only the message of the type that came is filled.
    if (reply.has_configuration()) {
        configuration.CopyFrom(reply.configuration());
        portable = true;
    } else {
        configuration.Clear();
        portable = false;
    }
    return portable;
}

// A null configuration clears portability on the server. portable changes only after the server
// replies, so a failed request keeps the earlier flag.
bool SharedMemoryAccessor::SetConfiguration(const qz::tsy::PortableSharedMemoryConfiguration* configuration) {
    if (pipe == nullptr) {
        return false;
    }
    if (configuration != nullptr) {
        QZLOG_INFO("Marking shared memory '%s' as portable", name.c_str());
        qz::tsy::SetPortableSharedMemoryConfiguration request;
        request.set_name(name);
        request.mutable_configuration()->CopyFrom(*configuration);
        qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
        if (!MessageUtils::SendReceive(pipe, request, reply, kRequestTimeoutMs)) {
            return false;
        }
        portable = true;
        return true;
    }
    QZLOG_INFO("Marking shared memory '%s' as non-portable", name.c_str());
    qz::tsy::ClearPortableSharedMemoryConfiguration request;
    request.set_name(name);
    qz::tsy::ClearPortableSharedMemoryConfiguration::Reply reply;
    if (!MessageUtils::SendReceive(pipe, request, reply, kRequestTimeoutMs)) {
        return false;
    }
    portable = false;
    return true;
}

// A second Lock while locked takes no new mutex lock. It returns the block's address again only
// for the same access, and one Unlock still releases the lock.
void* SharedMemoryAccessor::LockedAddress(SharedMemory::Access access) {
    if (access != lockedAccess) {
        QZLOG_ERROR("Shared memory '%s' is locked already, with another access", name.c_str());
        return nullptr;
    }
    return dataMemory->Attach(access);
}

// Called right after the mutex is taken. It returns true, with the mutex released again, when a
// resizable block has been resized since it was opened: the data file has lost its name while the
// mutex still has one. With a pipe, the block is then reopened so that the next Lock maps the new
// size.
bool SharedMemoryAccessor::RefuseEarlierSize() {
    // A resize puts a new file under the block's name while the mutex keeps its own; a deleted
    // block loses both, and its holders may go on using what they have.
    if (!resizable || dataMemory->HasName() || !mutex->HasName()) {
        return false;
    }
    mutex->Unlock();
    QZLOG_ERROR("Shared memory '%s' was resized since it was mapped at %llu bytes; mapping it anew", name.c_str(),
                static_cast<unsigned long long>(dataMemory->GetSize()));
    // Bytes written into the earlier size would reach nobody, and a generation advanced over them
    // would release readers onto bytes nobody wrote: the caller learns the new size first.
    if (pipe != nullptr) {
        Reset();
    }
    return true;
}

// locked stays false on every failure, and Access None is refused before any wait. timedOut
// reports a mutex wait that ran out.
void* SharedMemoryAccessor::Lock(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if ((!dataMemory || !opened) && !Exists()) {
        return nullptr;
    }
    if (locked) {
        return LockedAddress(access);
    }
    if (access == SharedMemory::Access::None || !mutex->Lock(MutexTimeout(timeoutMs), timedOut) ||
        RefuseEarlierSize()) {
        return nullptr;
    }
    // The mapping stays between locks: mapping a large block anew for every lock would cost
    // more than the copy it guards. Only its use is tied to the lock.
    void* address = dataMemory->Attach(access);
    // locked is still false when the attach fails, so the mutex is released here.
    if (address == nullptr) {
        mutex->Unlock();
        return nullptr;
    }
    locked = true;
    lockedAccess = access;
    return address;
}

// seen holds the last generation read under the lock, even when the call then fails, and 0 if none
// was read. A wanted of 0, or a block that is not portable, means no waiting. Otherwise the mutex
// is taken, the word is read and the mutex is released again, every kGenerationPollMs, until the
// generation reaches wanted or more within one overall time-out. For example, with timeoutMs 120
// and no writer, reads happen near 0, 50, 100 and 120 ms, and then the call times out.
void* SharedMemoryAccessor::Lock(SharedMemory::Access access, uint64_t wanted, uint64_t* seen, int64_t timeoutMs,
                                 bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (seen != nullptr) {
        *seen = 0;
    }
    if ((!dataMemory || !opened) && !Exists()) {
        return nullptr;
    }
    if (locked) {
        return LockedAddress(access);
    }
    if (wanted == 0 || !portable) {
        void* address = Lock(access, timeoutMs, timedOut);
        if (address != nullptr && seen != nullptr) {
            *seen = Generation();
        }
        return address;
    }
    QZLOG_VERBOSE("Waiting for %s generation %llu", name.c_str(), static_cast<unsigned long long>(wanted));
    using Clock = std::chrono::steady_clock;
    // kNoTimeout turns off the overall deadline: remainingMs then returns kNoTimeout instead of
    // counting down.
    const bool unlimited = timeoutMs == kNoTimeout;
    const Clock::time_point start = Clock::now();
    auto remainingMs = [&]() -> int64_t {
        if (unlimited) {
            return kNoTimeout;
        }
        int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return std::max<int64_t>(0, timeoutMs - elapsed);
    };
    auto timeOut = [&]() -> void* {
        if (timedOut != nullptr) {
            *timedOut = true;
        }
        QZLOG_ERROR("timed out waiting to see generation %llu at %llu", static_cast<unsigned long long>(wanted),
                    static_cast<unsigned long long>(timeoutMs));
        return nullptr;
    };
    while (true) {
        bool lockTimedOut = false;
        if (!mutex->Lock(MutexTimeout(remainingMs()), &lockTimedOut)) {
            if (lockTimedOut) {
                return timeOut();
            }
            QZLOG_VERBOSE("Failed to lock mutex... something's wrong");
            return nullptr;
        }
        if (RefuseEarlierSize()) {
            return nullptr;
        }
        const uint64_t* word = GenerationWord();
        uint64_t generation = word != nullptr ? *word : 0;
        if (seen != nullptr) {
            *seen = generation;
        }
        // A higher generation also ends the wait, since writers may have moved past wanted.
        // Without a generation word, the wait can only end by time-out.
        if (word != nullptr && generation >= wanted) {
            if (generation == wanted) {
                QZLOG_VERBOSE("... generation ready");
            } else {
                QZLOG_VERBOSE("... generation %llu skipped to %llu", static_cast<unsigned long long>(wanted),
                              static_cast<unsigned long long>(generation));
            }
            break;
        }
        QZLOG_VERBOSE("... generation not yet ready, still at %llu", static_cast<unsigned long long>(generation));
        // Released before sleeping, so a writer can take the mutex and advance the generation.
        mutex->Unlock();
        int64_t remaining = remainingMs();
        if (remaining == 0) {
            return timeOut();
        }
        QZLOG_INFO("Waiting for memory update...");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining, kGenerationPollMs)));
    }
    // The mutex is still held from the last round of the loop.
    void* address = dataMemory->Attach(access);
    if (address == nullptr) {
        mutex->Unlock();
        return nullptr;
    }
    locked = true;
    lockedAccess = access;
    return address;
}

uint64_t* SharedMemoryAccessor::GenerationWord() {
    if (!generationMemory) {
        return nullptr;
    }
    // Kept mapped: the word is read and written under the block's mutex on every lock.
    return static_cast<uint64_t*>(generationMemory->Attach(SharedMemory::Access::ReadWrite));
}

bool SharedMemoryAccessor::IsWriteAccess() const {
    return lockedAccess == SharedMemory::Access::ReadWrite || lockedAccess == SharedMemory::Access::Write;
}

// Returns 0 when not locked or when there is no generation word.
uint64_t SharedMemoryAccessor::Generation() {
    if (!locked) {
        QZLOG_WARNING("Shared memory '%s' is not Lock()'ed", name.c_str());
        return 0;
    }
    const uint64_t* word = GenerationWord();
    return word != nullptr ? *word : 0;
}

// Gives the value a writing Unlock will store, without changing the word; returns 0 when not
// locked for writing.
uint64_t SharedMemoryAccessor::NextGeneration() {
    if (!locked || !IsWriteAccess()) {
        QZLOG_WARNING("Shared memory '%s' is not Lock()'ed for writing", name.c_str());
        return 0;
    }
    const uint64_t* word = GenerationWord();
    return word != nullptr ? *word + 1 : 0;
}

// The locked state is cleared before the mutex call, so the accessor counts as unlocked even if
// that call fails.
bool SharedMemoryAccessor::Unlock() {
    if (!locked) {
        QZLOG_ERROR("SharedMemoryAccessor was not Lock'ed for %s", dataMemory ? dataMemory->GetName().c_str() : "");
        return false;
    }
    locked = false;
    lockedAccess = SharedMemory::Access::None;
    if (!mutex->Unlock()) {
        QZLOG_ERROR("Unexpected error from SharedMutex::Unlock");
        return false;
    }
    return true;
}

// Publishes a write. It checks the range, bumps the generation while the mutex is still held,
// sends a modified event for portable blocks, releases the lock, and only then tells producer. A
// size of kToEnd means up to the end: with 4096 bytes and offset 1024 it becomes 3072.
bool SharedMemoryAccessor::Unlock(SharedBufferChannelProducer* producer, const qz::bd::BufferDescriptor& descriptor,
                                  uint64_t offset, uint64_t size) {
    if (!locked) {
        QZLOG_ERROR("SharedMemoryAccessor was not Lock'ed for %s", dataMemory ? dataMemory->GetName().c_str() : "");
        return false;
    }
    if (!IsWriteAccess()) {
        QZLOG_ERROR("Used inappropriate Unlock() call for memory opened in read-only mode");
        return false;
    }
    const uint64_t dataSize = dataMemory->GetSize();
    if (size == kToEnd && offset <= dataSize) {
        size = dataSize - offset;
    }
    // The offset is checked first, so dataSize - offset cannot wrap; comparing size with that
    // difference means a huge size cannot overflow an addition. A kToEnd size with an offset past
    // the end stays kToEnd and is rejected here.
    if (offset > dataSize || size > dataSize - offset) {
        QZLOG_ERROR("Invalid offset or size used in Unlock() call (%llu + %llu > %llu)",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(dataSize));
        return false;
    }
    uint64_t generation = 0;
    // Without a generation word, the update is published as generation 0.
    if (uint64_t* word = GenerationWord()) {
        generation = ++*word;
    }
    if (eventSender != nullptr && portable) {
        qz::tsy::SharedMemoryModifiedEvent event;
        event.set_name(name);
        event.set_generation(generation);
        event.set_offset(offset);
        event.set_size(size);
        MessageUtils::SendEvent(eventSender, 0, "", event, kWaitForever);
    } else {
        QZLOG_TRACE("NOT sending SharedMemoryModifiedEvent (%p , %d)!", static_cast<void*>(eventSender),
                    portable ? 1 : 0);
    }
    // The producer is told of the update even when releasing the mutex failed.
    bool released = Unlock();
    // Published only once the lock is released, so readers can take it at once.
    if (producer != nullptr) {
        producer->SetDataFromSharedMemory(descriptor, generation, offset, size);
    }
    return released;
}
