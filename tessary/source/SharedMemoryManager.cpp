#include "SharedMemoryManager.h"

#include "Log.h"
#include "MessageUtils.h"
#include "TSYComms.h"
#include "ThreadName.h"
#include "sharedmemorymanager.pb.h"

SharedMemoryManager::SharedMemoryManager(TSYComms* comms) : comms(comms), listener(comms->GetMemoryListener()) {
    if (listener != nullptr) {
        listener->Subscribe(qz::tsy::SharedMemoryModifiedEvent::default_instance().GetTypeName());
    }
    watcher = std::thread(&SharedMemoryManager::WatchMemoryEvents, this);
}

SharedMemoryManager::~SharedMemoryManager() { Stop(); }

void SharedMemoryManager::Stop() {
    stopping.exchange(true);
    if (watcher.joinable()) {
        watcher.join();
    }
}

void SharedMemoryManager::WatchMemoryEvents() {
    SetCurrentThreadName("WatchMemoryEvents");
    while (true) {
        if (stopping.load()) {
            QZLOG_VERBOSE("Exiting SharedMemoryManager::WatchMemoryEvents()");
            return;
        }
        qz::tsy::SharedMemoryModifiedEvent event;
        bool timedOut = false;
        if (listener == nullptr || !MessageUtils::Receive(listener, event, kWatchPeriodMs, &timedOut)) {
            if (listener == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPeriodMs));
            }
            continue;
        }
        // Looked up again under the lock: a block is deleted only under it.
        std::lock_guard<std::mutex> lock(mutex);
        SharedMemoryBlock* block = registry.Find(event.name());
        if (block == nullptr) {
            QZLOG_WARNING("Reported SharedMemoryModifiedEvent against non-existent memory '%s'", event.name().c_str());
            continue;
        }
        if (block->GetPortableConfiguration() == nullptr) {
            QZLOG_TRACE("Ignoring SharedMemoryModifiedEvent for non-portable memory '%s'", event.name().c_str());
            continue;
        }
        ForwardModifiedRange(*block, event);
    }
}

void SharedMemoryManager::ForwardModifiedRange(SharedMemoryBlock& block,
                                               const qz::tsy::SharedMemoryModifiedEvent& event) {
    uint64_t size = block.GetSize();
    if (event.offset() > size || event.size() > size - event.offset()) {
        QZLOG_WARNING("Ignoring SharedMemoryModifiedEvent for '%s': range %llu + %llu is outside its %llu bytes",
                      block.GetName().c_str(), static_cast<unsigned long long>(event.offset()),
                      static_cast<unsigned long long>(event.size()), static_cast<unsigned long long>(size));
        return;
    }
    // No remote device is mirrored yet, so the range reaches no one.
    QZLOG_VERBOSE("Saw SharedMemoryModifiedEvent to portable memory '%s', generation %llu, sending to %u devices",
                  block.GetName().c_str(), static_cast<unsigned long long>(event.generation()), 0u);
}

SharedMemoryBlock* SharedMemoryManager::CreateBlock(const std::string& name, uint64_t size, bool resizable,
                                                    std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    return registry.Create(name, size, resizable, error);
}

SharedMemoryBlock* SharedMemoryManager::ResizeBlock(const std::string& name, uint64_t newSize, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    return registry.Resize(name, newSize, error);
}

bool SharedMemoryManager::DeleteBlock(const std::string& name, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    return registry.Delete(name, error);
}

bool SharedMemoryManager::GetPortableConfiguration(const std::string& name,
                                                   qz::tsy::PortableSharedMemoryConfiguration& configuration,
                                                   std::string& error) {
    error.clear();
    std::lock_guard<std::mutex> lock(mutex);
    SharedMemoryBlock* block = registry.Find(name);
    if (block == nullptr) {
        error = "no such shared memory block " + name;
        return false;
    }
    const qz::tsy::PortableSharedMemoryConfiguration* stored = block->GetPortableConfiguration();
    if (stored == nullptr) {
        return false;
    }
    configuration.CopyFrom(*stored);
    return true;
}

bool SharedMemoryManager::CheckConfiguration(const qz::tsy::PortableSharedMemoryConfiguration& configuration,
                                             std::string& error) {
    if (!configuration.IsInitialized()) {
        error = "PortableSharedMemoryConfiguration is not initialized";
        return false;
    }
    uint64_t chunkSize = configuration.transmission().max_chunk_size();
    if (chunkSize == 0 || chunkSize > kMaxChunkSize) {
        error = "PortableSharedMemoryConfiguration max_chunk_size " + std::to_string(chunkSize) +
                " is outside 1 to " + std::to_string(kMaxChunkSize);
        return false;
    }
    return true;
}

bool SharedMemoryManager::SetPortableConfiguration(const std::string& name,
                                                   const qz::tsy::PortableSharedMemoryConfiguration* configuration,
                                                   std::string& error) {
    error.clear();
    std::lock_guard<std::mutex> lock(mutex);
    SharedMemoryBlock* block = registry.Find(name);
    if (block == nullptr) {
        error = "no such shared memory block " + name;
        return false;
    }
    // Checked before anything changes, so a refused configuration leaves the previous in place.
    if (configuration != nullptr && !CheckConfiguration(*configuration, error)) {
        return false;
    }
    block->SetPortableConfiguration(configuration);
    if (!SendMemoryChangedEvent(*block)) {
        error = "failed to publish the change of shared memory block " + name;
        return false;
    }
    return true;
}

void SharedMemoryManager::FillMemoryChangedEvent(const SharedMemoryBlock& block,
                                                 qz::tsy::ServerSharedMemoryChangedEvent& event) {
    event.set_name(block.GetName());
    event.set_size(block.GetSize());
    event.set_resizable(block.IsResizable());
    const qz::tsy::PortableSharedMemoryConfiguration* configuration = block.GetPortableConfiguration();
    if (configuration != nullptr) {
        event.mutable_configuration()->CopyFrom(*configuration);
    } else {
        event.set_not_portable(true);
    }
}

bool SharedMemoryManager::SendMemoryChangedEvent(const SharedMemoryBlock& block) {
    qz::tsy::ServerSharedMemoryChangedEvent event;
    FillMemoryChangedEvent(block, event);
    return comms->SendServerEvent(event);
}
