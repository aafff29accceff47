// A named block of shared memory that processes of one user create or open by name, map into
// their address space (Attach), unmap (Detach), resize and delete. Callers make blocks through
// MakeSharedMemory and see only this interface.
//
// Constructing a block makes or opens nothing; Create and Open do. Sizes are rounded up to whole
// pages. The object is not locked internally: one thread uses it at a time, and processes
// exclude each other with a SharedMutex around every attach, read or write and detach.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class SharedMemory {
public:
    // The rights of a mapped view. A Write view can also be read back.
    enum class Access { None = 0, Read = 1, ReadWrite = 2, Write = 3 };

    // DEFAULT: no preference (the factory makes it SYSTEM). FILE: backed by a file in the
    // per-user configuration directory, whose content outlives every process and which can
    // change its page count. SYSTEM: backed by memory only, living while some process holds it.
    enum class Type { DEFAULT = 0, FILE = 1, SYSTEM = 2 };

    virtual ~SharedMemory() = default;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Whether the block exists (for FILE: its backing file of the current page count).
    virtual bool Exists() = 0;
    // Closes this object and removes the block's name (for FILE: the backing files of every
    // size). Processes that still have it mapped keep their view. A backing file of another user
    // (two users sharing a home) is left alone: false with errno EACCES.
    virtual bool Delete() = 0;
    // Opens the existing block; refuses one smaller than the requested size.
    virtual bool Open() = 0;
    // Creates the block, or joins it when it exists. A new block reads as zeros.
    virtual bool Create() = 0;
    // Changes the size of an open, detached block. A FILE block of another size is made afresh
    // (zeros) and the earlier size's file goes; on failure the block stays as it was.
    virtual bool Resize(uint64_t newSize) = 0;
    // Detaches and lets go of the block; false when it was not open.
    virtual bool Close() = 0;
    // Maps the whole block with `access`; null on failure. Attaching again with the same access
    // returns the same address.
    virtual void* Attach(Access access) = 0;
    virtual bool Detach() = 0;
    // Whether the block open here is still the one its name leads to: false once it was deleted,
    // or (FILE) once another process resized it, so this object holds an earlier size.
    virtual bool HasName() const { return true; }

    bool IsAttached() const { return attachedAddress_ != nullptr; }
    Access GetAttachedAccess() const { return attachedAccess_; }
    void* GetAttachedAddress() const { return attachedAddress_; }
    const std::string& GetName() const { return name_; }
    uint64_t GetSize() const { return size_; }
    // The size rounded up to whole pages while the block is open; 0 when closed.
    uint64_t GetRoundedSize() const { return roundedSize_; }
    Type GetType() const { return type_; }

protected:
    SharedMemory(const std::string& name, uint64_t size, Type type) : name_(name), size_(size), type_(type) {}

    std::string name_;
    uint64_t size_ = 0;
    uint64_t roundedSize_ = 0;
    void* attachedAddress_ = nullptr;
    Access attachedAccess_ = Access::None;
    Type type_ = Type::SYSTEM;
};

// A new block that is neither created nor opened yet; DEFAULT becomes SYSTEM.
std::shared_ptr<SharedMemory> MakeSharedMemory(const std::string& name, uint64_t size, SharedMemory::Type type);

// The same as an owning pointer that is not shared.
std::unique_ptr<SharedMemory> NewSharedMemory(const std::string& name, uint64_t size, SharedMemory::Type type);
