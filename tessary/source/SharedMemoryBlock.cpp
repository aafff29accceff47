#include "SharedMemoryBlock.h"

#include <atomic>
#include <cerrno>

#include "Log.h"
#include "StringUtils.h"
#include "SharedMemoryReservation.h"
#include "SharedMemoryPosix.h"
#include "SharedObjectHandle.h"
#include "SharedObjectRemoval.h"
#include "SystemInfo.h"

namespace {

const uint64_t kGenerationSize = sizeof(uint64_t);
// The mark on the backing files of the server's resizable blocks: with it, a starting server tells
// the files that servers left from the files of other programs that look the same.
const char* const kServerFileMark = "user.qztsy.server-block";
// Sizes beyond this cannot be a file length once rounded up to whole pages.
const uint64_t kMaxBlockSize = 1ull << 62;
// Never reset while the process runs, so no two blocks carry the same id.
std::atomic<uint64_t> blocksMade{0};

}  // namespace

SharedMemoryBlock::SharedMemoryBlock(const std::string& name, const std::string& memoryName,
                                     const std::string& generationName, const std::string& mutexName, uint64_t size,
                                     bool resizable)
    : name(name),
      id(blocksMade.fetch_add(1) + 1),
      memoryName(memoryName),
      generationName(generationName),
      mutexName(mutexName),
      dataMemory(MakeSharedMemory(memoryName, size,
                                  resizable ? SharedMemory::Type::FILE : SharedMemory::Type::SYSTEM)),
      generationMemory(MakeSharedMemory(generationName, kGenerationSize, SharedMemory::Type::SYSTEM)),
      mutex(mutexName),
      resizable(resizable) {
    if (auto* posix = dynamic_cast<SharedMemoryPosix*>(dataMemory.get())) {
        posix->SetFileMark(kServerFileMark);
    }
}

SharedMemoryBlock::~SharedMemoryBlock() {
    if (dataMemory) {
        dataMemory->Close();
    }
    mutex.Close();
    if (generationMemory) {
        generationMemory->Close();
    }
}

std::string SharedMemoryBlock::SizeRefusal(uint64_t size) const {
    if (size != 0 && size <= kMaxBlockSize) {
        return "";
    }
    return "Shared memory block '" + name + "' can't have a size of " + std::to_string(size);
}

bool SharedMemoryBlock::CreateMemory(SharedMemory& memory, const std::string& what, std::string& error) {
    bool created = memory.Create();
    if (created && ReserveSharedMemory(memory)) {
        return true;
    }
    // The system's own words say which limit was met: a full file system, a quota, a file size.
    error = "shared memory allocation failure: no room for " + what + " of block '" + name + "' (" +
            GetSystemErrorText(errno) + ")";
    if (created) {
        memory.Delete();
    }
    return false;
}

bool SharedMemoryBlock::RemoveMutex() {
    mutex.Close();
    return RemoveSharedMutexName(mutexName);
}

void SharedMemoryBlock::RemoveAbandoned() {
    SharedObjectHandle::RemoveAbandonedObjects('m');
    SharedObjectHandle::RemoveAbandonedObjects('s');
    SharedMemoryPosix::RemoveAbandonedFiles(kServerFileMark);
}

bool SharedMemoryBlock::Create(std::string& error) {
    error = SizeRefusal(GetSize());
    if (!error.empty()) {
        return false;
    }
    // The mutex stands for the whole block: every process that uses a block opens its mutex
    // first and closes it last. One that some live process holds is another's block in use.
    bool joined = false;
    if (!mutex.Create(&joined)) {
        error = "shared memory allocation failure: no room for the mutex of block '" + name + "' (" +
                GetSystemErrorText(errno) + ")";
        return false;
    }
    if (joined) {
        mutex.Close();
        error = "shared memory block '" + name + "' is in use by another process of this user";
        return false;
    }
    // Nobody holds a block of these names: whatever is still found under them was left by
    // processes that ended, and must not be joined.
    if (!dataMemory->Delete() && errno == EACCES) {
        RemoveMutex();
        error = "shared memory block '" + name +
                "' is refused: a backing file of its name in the configuration folder belongs to another user";
        return false;
    }
    generationMemory->Delete();
    if (!CreateMemory(*dataMemory, std::to_string(GetSize()) + " bytes", error)) {
        RemoveMutex();
        return false;
    }
    if (!CreateMemory(*generationMemory, "the generation word", error)) {
        dataMemory->Delete();
        RemoveMutex();
        return false;
    }
    return true;
}

bool SharedMemoryBlock::Delete() {
    bool mutexRemoved = RemoveMutex();
    bool dataRemoved = dataMemory->Delete();
    bool generationRemoved = generationMemory->Delete();
    return mutexRemoved && dataRemoved && generationRemoved;
}

std::string SharedMemoryBlock::LockTimeoutText(const std::string& name) {
    return "Timed out after " + std::to_string(kResizeLockTimeoutMs) + " ms waiting for the lock of shared memory block '" +
           name + "'";
}

bool SharedMemoryBlock::Resize(uint64_t newSize, std::string& error, bool* lockBusy) {
    error.clear();
    if (lockBusy != nullptr) {
        *lockBusy = false;
    }
    if (!resizable) {
        if (newSize == GetSize()) {
            return true;
        }
        error = "Shared memory block '" + memoryName + "' is not resizable";
        return false;
    }
    error = SizeRefusal(newSize);
    if (!error.empty()) {
        return false;
    }
    if (!mutex.IsOpen() || !dataMemory) {
        error = "Shared memory block '" + name + "' is not open";
        return false;
    }
    bool timedOut = false;
    if (!mutex.Lock(lockBusy != nullptr ? 0 : kResizeLockTimeoutMs, &timedOut)) {
        if (timedOut && lockBusy != nullptr) {
            *lockBusy = true;
            return false;
        }
        error = timedOut ? LockTimeoutText(name) : "Failed to lock shared memory block '" + name + "'";
        return false;
    }
    bool result = true;
    uint64_t currentSize = dataMemory->GetSize();
    if (newSize != currentSize) {
        QZLOG_VERBOSE("Resizing shared memory block '%s' from %llu %llu", LogSafeText(memoryName).c_str(),
                      static_cast<unsigned long long>(currentSize), static_cast<unsigned long long>(newSize));
        dataMemory->Detach();
        // The new size comes with its pages reserved; until it is ready the old one stays, so a
        // refusal leaves the block, its bytes and its generation as they were.
        result = dataMemory->Resize(newSize);
        if (!result) {
            // The only file this user may not replace in its own folder is another user's.
            error = "Failed to resize shared memory block '" + name + "' to " + std::to_string(newSize) + " bytes (" +
                    (errno == EACCES ? "a backing file of that size in the configuration folder belongs to another user"
                                     : GetSystemErrorText(errno)) +
                    ")";
        } else if (auto* generation =
                       static_cast<uint64_t*>(generationMemory->Attach(SharedMemory::Access::ReadWrite))) {
            *generation = 0;
            generationMemory->Detach();
        }
    }
    if (!mutex.Unlock()) {
        QZLOG_WARNING("Failed to unlock a locked mutex during shared memory resize '%s'", LogSafeText(mutexName).c_str());
    }
    return result;
}

const qz::tsy::PortableSharedMemoryConfiguration* SharedMemoryBlock::GetPortableConfiguration() const {
    return portable ? &portableConfiguration : nullptr;
}

void SharedMemoryBlock::SetPortableConfiguration(const qz::tsy::PortableSharedMemoryConfiguration* configuration) {
    if (configuration != nullptr) {
        portableConfiguration.CopyFrom(*configuration);
        portable = true;
    } else {
        portableConfiguration.Clear();
        portable = false;
    }
}
