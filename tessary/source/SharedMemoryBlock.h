// One server-owned shared-memory block: its data memory, an 8-byte generation word and the named
// mutex that every process holds while it changes the block. Clients get the three OS object
// names and open the objects themselves.
//
// The data memory has no header: byte 0 of the mapping is byte 0 of the block. The generation
// word counts completed writes; the server sets it to 0 whenever the block changes size.
//
// Not locked internally: the registry serialises the server's own uses, and the named mutex is
// the lock between processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SharedMemory.h"
#include "SharedMutex.h"
#include "portablesharedmemoryconfiguration.pb.h"

class SharedMemoryBlock {
public:
    // The longest a resize waits for the block's mutex, so that a client that keeps the block
    // locked cannot stall the server for good.
    static constexpr uint64_t kResizeLockTimeoutMs = 5000;

    // Makes no OS object yet.
    SharedMemoryBlock(const std::string& name, const std::string& memoryName, const std::string& generationName,
                      const std::string& mutexName, uint64_t size, bool resizable);
    // Lets go of the server's handles; the OS objects are removed only by Delete.
    ~SharedMemoryBlock();
    SharedMemoryBlock(const SharedMemoryBlock&) = delete;
    SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;

    // Makes the three OS objects, fresh and zeroed. The block's names are refused while a live
    // process holds their mutex (another server's block of the same name, or its clients), and
    // while a backing file of their name belongs to another user; what processes of this user
    // that ended left under them is removed first. The memory is reserved, so a block
    // that does not fit fails here rather than with a fault in whichever process touches it
    // first. On failure (`error` set, naming the cause: a size of 0, the system's reason such as
    // a full file system) nothing is left behind.
    bool Create(std::string& error);
    // Removes what servers and clients that ended left of their blocks: objects that no live
    // process holds, and backing files of this user that no live process holds and that carry the
    // server's mark under the name it gives (so never another program's files), in the program's
    // own configuration folder only.
    static void RemoveAbandoned();
    // Closes the server's handles and removes the three names. Processes that still map the
    // block keep it until they close it; a later create of the same names makes new objects.
    bool Delete();
    // Changes the data memory's size under the block's mutex (waiting at most
    // kResizeLockTimeoutMs for it) and sets the generation word to 0; the block then reads as
    // zeros. A refused resize leaves the block as it was. A fixed-size block only accepts its own
    // size. With `lockBusy`, the mutex is only tried: when another holds it, nothing changes and
    // `lockBusy` is set (`error` empty).
    bool Resize(uint64_t newSize, std::string& error, bool* lockBusy = nullptr);
    // The refusal of a resize that could not have the block's mutex in kResizeLockTimeoutMs.
    static std::string LockTimeoutText(const std::string& name);

    uint64_t GetSize() const { return dataMemory ? dataMemory->GetSize() : 0; }
    bool IsResizable() const { return resizable; }
    // The stored configuration, or null when the block is not portable.
    const qz::tsy::PortableSharedMemoryConfiguration* GetPortableConfiguration() const;
    // Stores a copy of the configuration; null makes the block not portable.
    void SetPortableConfiguration(const qz::tsy::PortableSharedMemoryConfiguration* configuration);

    const std::string& GetName() const { return name; }
    // Tells the block from every other the server made, one made under the same name after it
    // was deleted included.
    uint64_t GetId() const { return id; }
    const std::string& GetMemoryName() const { return memoryName; }
    const std::string& GetGenerationName() const { return generationName; }
    const std::string& GetMutexName() const { return mutexName; }
    const std::shared_ptr<SharedMemory>& GetDataMemory() const { return dataMemory; }
    const std::shared_ptr<SharedMemory>& GetGenerationMemory() const { return generationMemory; }
    // The server's handle on the block's named mutex; threads that mirror the block lock it.
    SharedMutex& GetMutex() { return mutex; }

private:
    // Why the block can't have `size` bytes; empty when it can.
    std::string SizeRefusal(uint64_t size) const;
    // Creates and reserves one memory (`what` of the block, for the refusal); false with `error`
    // naming the cause on failure, with nothing left open.
    bool CreateMemory(SharedMemory& memory, const std::string& what, std::string& error);
    bool RemoveMutex();

    std::string name;
    const uint64_t id;
    std::string memoryName;
    std::string generationName;
    std::string mutexName;
    std::shared_ptr<SharedMemory> dataMemory;
    std::shared_ptr<SharedMemory> generationMemory;
    SharedMutex mutex;
    bool resizable;
    bool portable = false;
    qz::tsy::PortableSharedMemoryConfiguration portableConfiguration;
};
