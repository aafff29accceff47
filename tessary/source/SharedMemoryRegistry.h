// Every shared-memory block the server made, keyed by its full id: the block's name followed by
// "_file" for a resizable block or "_unknown" for a fixed one. Lookups by name try "_file" first.
// The only place where the server creates, resizes and deletes blocks.
//
// Thread-safe: every operation takes the registry's mutex for its whole length. Returned blocks
// stay owned by the registry; a caller that keeps one across calls must make sure it is not
// deleted meanwhile (the shared-memory manager does, under its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "SharedMemoryBlock.h"

class SharedMemoryRegistry {
public:
    // Removes what processes that ended left of their blocks.
    SharedMemoryRegistry();
    // Deletes the OS objects of every block still registered.
    ~SharedMemoryRegistry();
    SharedMemoryRegistry(const SharedMemoryRegistry&) = delete;
    SharedMemoryRegistry& operator=(const SharedMemoryRegistry&) = delete;

    // A new block, or null with `error` set.
    SharedMemoryBlock* Create(const std::string& name, uint64_t size, bool resizable, std::string& error);
    // Removes the block of this name (both, should there be two); false with `error` set.
    bool Delete(const std::string& name, std::string& error);
    SharedMemoryBlock* Find(const std::string& name);
    // Every block, at the moment of the call.
    std::vector<SharedMemoryBlock*> Blocks();
    // The resized block, or null with `error` set (empty when the block's mutex could not be had).
    // With `lockBusy`, the block's mutex is only tried (see SharedMemoryBlock::Resize).
    SharedMemoryBlock* Resize(const std::string& name, uint64_t newSize, std::string& error,
                              bool* lockBusy = nullptr);

private:
    using BlockMap = std::unordered_map<std::string, std::unique_ptr<SharedMemoryBlock>>;

    // The caller holds the mutex.
    BlockMap::iterator FindFull(const std::string& name);
    // Deletes the block's OS objects and forgets it; the caller holds the mutex.
    bool DeleteEntry(BlockMap::iterator entry, std::string& error);

    std::mutex mutex;
    BlockMap blocks;
};
