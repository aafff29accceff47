#include "SharedMemoryBlock.h"

#include "Log.h"
#include "StringUtils.h"
#include "SharedMemoryReservation.h"
#include "SharedObjectRemoval.h"

namespace {

const uint64_t kGenerationSize = sizeof(uint64_t);
// Sizes beyond this cannot be a file length once rounded up to whole pages.
const uint64_t kMaxBlockSize = 1ull << 62;

}  // namespace

SharedMemoryBlock::SharedMemoryBlock(const std::string& name, const std::string& memoryName,
                                     const std::string& generationName, const std::string& mutexName, uint64_t size,
                                     bool resizable)
    : name(name),
      memoryName(memoryName),
      generationName(generationName),
      mutexName(mutexName),
      dataMemory(MakeSharedMemory(memoryName, size,
                                  resizable ? SharedMemory::Type::FILE : SharedMemory::Type::SYSTEM)),
      generationMemory(MakeSharedMemory(generationName, kGenerationSize, SharedMemory::Type::SYSTEM)),
      mutex(mutexName),
      resizable(resizable) {}

SharedMemoryBlock::~SharedMemoryBlock() {
    if (dataMemory) {
        dataMemory->Close();
    }
    mutex.Close();
    if (generationMemory) {
        generationMemory->Close();
    }
}

bool SharedMemoryBlock::CreateMemory(SharedMemory& memory) {
    if (memory.GetSize() == 0 || memory.GetSize() > kMaxBlockSize) {
        QZLOG_ERROR("Refusing shared memory '%s' of %llu bytes", LogSafeText(memory.GetName()).c_str(),
                    static_cast<unsigned long long>(memory.GetSize()));
        return false;
    }
    if (!memory.Create()) {
        return false;
    }
    if (!ReserveSharedMemory(memory)) {
        memory.Delete();
        return false;
    }
    return true;
}

void SharedMemoryBlock::RemoveLeftOvers() {
    // Objects of these names outlive a block whose holders have not closed them yet, or a server
    // that ended without deleting its blocks; a new block must not join them.
    if (mutex.Exists()) {
        QZLOG_WARNING("Found existing mutex '%s'", LogSafeText(mutexName).c_str());
    }
    RemoveSharedMutexName(mutexName);
    dataMemory->Delete();
    generationMemory->Delete();
}

bool SharedMemoryBlock::RemoveMutex() {
    mutex.Close();
    return RemoveSharedMutexName(mutexName);
}

bool SharedMemoryBlock::Create() {
    RemoveLeftOvers();
    if (!mutex.Create()) {
        return false;
    }
    if (!CreateMemory(*dataMemory)) {
        RemoveMutex();
        return false;
    }
    if (!CreateMemory(*generationMemory)) {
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

bool SharedMemoryBlock::Resize(uint64_t newSize, std::string& error) {
    error.clear();
    if (!resizable) {
        if (newSize == GetSize()) {
            return true;
        }
        error = "Shared memory block '" + memoryName + "' is not resizable";
        return false;
    }
    if (newSize == 0 || newSize > kMaxBlockSize) {
        error = "Shared memory block '" + name + "' can't have a size of " + std::to_string(newSize);
        return false;
    }
    if (!mutex.IsOpen() || !dataMemory) {
        error = "Shared memory block '" + name + "' is not open";
        return false;
    }
    bool timedOut = false;
    if (!mutex.Lock(kResizeLockTimeoutMs, &timedOut)) {
        error = timedOut ? "Timed out after " + std::to_string(kResizeLockTimeoutMs) +
                               " ms waiting for the lock of shared memory block '" + name + "'"
                         : "Failed to lock shared memory block '" + name + "'";
        return false;
    }
    bool result = true;
    uint64_t currentSize = dataMemory->GetSize();
    if (newSize != currentSize) {
        QZLOG_VERBOSE("Resizing shared memory block '%s' from %llu %llu", LogSafeText(memoryName).c_str(),
                      static_cast<unsigned long long>(currentSize), static_cast<unsigned long long>(newSize));
        dataMemory->Detach();
        result = dataMemory->Resize(newSize);
        if (result && !ReserveSharedMemory(*dataMemory)) {
            // Pages that cannot be had must not be handed out: back to the size that has them.
            dataMemory->Resize(currentSize);
            result = false;
        }
        if (!result) {
            error = "Failed to resize shared memory block '" + name + "' to " + std::to_string(newSize) + " bytes";
        }
        if (auto* generation = static_cast<uint64_t*>(generationMemory->Attach(SharedMemory::Access::ReadWrite))) {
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
