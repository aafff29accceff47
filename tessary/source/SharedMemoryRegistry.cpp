/*
 * Keeps the server's shared-memory blocks in a map keyed by the block name plus a suffix for
 * resizable or fixed, and every public call holds the registry mutex throughout. Create checks the
 * name and rejects duplicates, derives the three OS object names from the full id, and registers
 * the block only after its own Create succeeds. Find and Resize try the resizable key before the
 * fixed one. Delete handles the fixed entry and then the resizable one. The constructor clears
 * blocks left by processes that ended, and the destructor deletes those still registered.
 */
#include "SharedMemoryRegistry.h"

#include "Log.h"
#include "StringUtils.h"
#include "SharedMemoryManagerUtils.h"

namespace {

// Only used as key suffixes here; the ".mux", ".gen" and ".mem" object suffixes are appended after
// them.
const char* const kResizableSuffix = "_file";
const char* const kFixedSuffix = "_unknown";

}  // namespace

SharedMemoryRegistry::SharedMemoryRegistry() {
    // Blocks of servers that were killed stay behind, backing files included, until someone
    // removes them; a starting server does, leaving everything that a live process holds.
    SharedMemoryBlock::RemoveAbandoned();
}

SharedMemoryRegistry::~SharedMemoryRegistry() {
    std::lock_guard<std::mutex> lock(mutex);
    // The result of each Delete is not checked: every entry is cleared even when its OS objects
    // stay behind.
    for (auto& entry : blocks) {
        entry.second->Delete();
    }
    blocks.clear();
}

SharedMemoryRegistry::BlockMap::iterator SharedMemoryRegistry::FindFull(const std::string& name) {
    // For name "a", "a_file" is looked up before "a_unknown"; end() when neither is registered.
    for (const char* suffix : {kResizableSuffix, kFixedSuffix}) {
        auto found = blocks.find(name + suffix);
        if (found != blocks.end()) {
            QZLOG_TRACE("... full id found for %s is %s", LogSafeText(name).c_str(), LogSafeText(found->first).c_str());
            return found;
        }
    }
    return blocks.end();
}

SharedMemoryBlock* SharedMemoryRegistry::Create(const std::string& name, uint64_t size, bool resizable,
                                                std::string& error) {
    error.clear();
    std::lock_guard<std::mutex> lock(mutex);
    QZLOG_VERBOSE("SharedMemoryRegistry::Create: '%s', size %llu, resizable %d", LogSafeText(name).c_str(),
                  static_cast<unsigned long long>(size), resizable ? 1 : 0);
    if (name.empty() || name.find('\0') != std::string::npos) {
        // Every other name is made a safe object name by the platform layer.
        error = "invalid shared memory block name";
        return nullptr;
    }
    // Both suffixes are checked, so a name already used as fixed cannot be created again as
    // resizable, or the other way round.
    if (FindFull(name) != blocks.end()) {
        error = "shared memory handle already exists for " + name;
        return nullptr;
    }
    // Example: "cam", resizable, gives "cam_file" and objects "cam_file.mux", "cam_file.gen",
    // "cam_file.mem"; an id too long for the limit is shortened, each object name with its own
    // number.
    const std::string fullId = name + (resizable ? kResizableSuffix : kFixedSuffix);
    std::string mutexName = SharedMemoryManagerUtils::CreateUniqueName(fullId, ".mux");
    std::string generationName = SharedMemoryManagerUtils::CreateUniqueName(fullId, ".gen");
    std::string memoryName = SharedMemoryManagerUtils::CreateUniqueName(fullId, ".mem");
    auto block =
        std::make_unique<SharedMemoryBlock>(name, memoryName, generationName, mutexName, size, resizable);
    // On failure the unique_ptr destroys the block unregistered, with `error` filled in by the
    // block.
    if (!block->Create(error)) {
        return nullptr;
    }
    QZLOG_VERBOSE("... full id is %s", LogSafeText(fullId).c_str());
    // Taken before the move, which leaves `block` empty.
    SharedMemoryBlock* created = block.get();
    blocks[fullId] = std::move(block);
    return created;
}

bool SharedMemoryRegistry::DeleteEntry(BlockMap::iterator entry, std::string& error) {
    if (!entry->second->Delete()) {
        // Left registered, so that a later delete can try again.
        error = "shared memory deletion failure";
        return false;
    }
    blocks.erase(entry);
    return true;
}

bool SharedMemoryRegistry::Delete(const std::string& name, std::string& error) {
    error.clear();
    std::lock_guard<std::mutex> lock(mutex);
    QZLOG_VERBOSE("SharedMemoryRegistry::Delete: '%s'", LogSafeText(name).c_str());
    bool removed = false;
    // The fixed entry goes first; if it cannot be deleted, the call returns before the resizable
    // one is touched.
    auto fixed = blocks.find(name + kFixedSuffix);
    if (fixed != blocks.end()) {
        if (!DeleteEntry(fixed, error)) {
            return false;
        }
        removed = true;
    }
    auto resizable = blocks.find(name + kResizableSuffix);
    if (resizable == blocks.end()) {
        if (!removed) {
            error = "no such shared memory handle " + name;
        }
        return removed;
    }
    // If the fixed entry was removed but this deletion fails, the result is false even though one
    // block went.
    return DeleteEntry(resizable, error);
}

SharedMemoryBlock* SharedMemoryRegistry::Find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = FindFull(name);
    return found != blocks.end() ? found->second.get() : nullptr;
}

std::vector<SharedMemoryBlock*> SharedMemoryRegistry::Blocks() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<SharedMemoryBlock*> result;
    for (auto& entry : blocks) {
        result.push_back(entry.second.get());
    }
    return result;
}

SharedMemoryBlock* SharedMemoryRegistry::Resize(const std::string& name, uint64_t newSize, std::string& error,
                                                bool* lockBusy) {
    error.clear();
    std::lock_guard<std::mutex> lock(mutex);
    QZLOG_VERBOSE("SharedMemoryRegistry::Resize: '%s' to %llu", LogSafeText(name).c_str(), static_cast<unsigned long long>(newSize));
    auto found = FindFull(name);
    if (found == blocks.end()) {
        error = "no such shared memory block " + name;
        return nullptr;
    }
    // The block's Resize runs under the registry mutex, so other registry calls wait for it.
    return found->second->Resize(newSize, error, lockBusy) ? found->second.get() : nullptr;
}
