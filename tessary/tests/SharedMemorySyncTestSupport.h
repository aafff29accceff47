// What the tests of one sync share: a block with a portable configuration whose sync is connected
// straight to a device-side peer over 127.0.0.1, and block bytes that differ from one fill to the next.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "../../testing/deviceserver/SyncDevicePeer.h"
#include "EphemeralPort.h"
#include "LogCapture.h"
#include "SharedMemoryAccessor.h"
#include "SharedMemoryRegistry.h"
#include "SharedMemorySync.h"
#include "TestSupport.h"

namespace syncsupport {

using testsupport::SyncDevicePeer;
using Packet = SyncDevicePeer::Packet;

const uint64_t kBlockSize = 4096;

constexpr auto Compress = &SyncDevicePeer::Compress;
constexpr auto Uncompress = &SyncDevicePeer::Uncompress;

// A sync of `block` connected to `peer`, which took its sync request and connected back; null
// when it did not connect.
inline std::unique_ptr<SharedMemorySync> ConnectSync(SharedMemoryBlock& block, SyncDevicePeer& peer,
                                                     int64_t quietTimeoutMs = SharedMemorySync::kTransferTimeoutMs) {
    const uint16_t readPort = testsupport::ReservedPort();
    EXPECT_NE(readPort, 0);
    auto sync = std::make_unique<SharedMemorySync>(&block, static_cast<int32_t>(readPort), peer.RouterPort(),
                                                   quietTimeoutMs);
    if (!sync->Connect()) {
        return nullptr;
    }
    Packet request;
    EXPECT_TRUE(peer.Receive(request));
    EXPECT_EQ(request.bytes, SyncDevicePeer::SyncRequest());
    peer.ConnectTo(static_cast<int>(readPort));
    return sync;
}

// A block with a portable configuration, a sync of it connected to a device-side peer, and a
// client's accessor of the block.
class SyncSetup {
public:
    // `receiveBuffer`: see SyncDevicePeer.
    SyncSetup(uint64_t maxChunk, bool compressed, int64_t quietTimeoutMs = SharedMemorySync::kTransferTimeoutMs,
              bool resizable = false, uint64_t size = kBlockSize, int receiveBuffer = 0)
        : peer(0, receiveBuffer) {
        std::string error;
        block = registry.Create(testsupport::UniqueName("mirrored"), size, resizable, error);
        EXPECT_NE(block, nullptr) << error;
        qz::tsy::PortableSharedMemoryConfiguration configuration;
        configuration.set_value(1);
        configuration.mutable_transmission()->set_max_chunk_size(maxChunk);
        configuration.mutable_transmission()->set_compress(compressed);
        configuration.mutable_transmission()->mutable_flat();
        block->SetPortableConfiguration(&configuration);
        Reopen();
        sync = ConnectSync(*block, peer, quietTimeoutMs);
        connected = sync != nullptr;
        EXPECT_TRUE(connected);
    }

    // Opens the client's accessor anew, at the block's size (as after a resize).
    void Reopen() {
        client = std::make_unique<SharedMemoryAccessor>(block->GetName(), block->GetMemoryName(), block->GetSize(),
                                                        block->GetGenerationName(), block->GetMutexName(),
                                                        block->IsResizable());
    }

    // Writes the block as a client does and leaves the generation at `generation`.
    void Fill(const std::string& bytes, uint64_t generation) {
        auto* data = static_cast<char*>(client->Lock(SharedMemory::Access::ReadWrite, 1000));
        ASSERT_NE(data, nullptr);
        std::memcpy(data, bytes.data(), bytes.size());
        client->Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 0);
        ASSERT_NE(client->Lock(SharedMemory::Access::ReadWrite, 1000), nullptr);
        // Generation words are only ever advanced by clients; the test sets it through the block.
        auto* word = static_cast<uint64_t*>(block->GetGenerationMemory()->Attach(SharedMemory::Access::ReadWrite));
        *word = generation;
        block->GetGenerationMemory()->Detach();
        client->Unlock();
    }

    // The block's bytes and generation as a client sees them, once the mutex can be had (false
    // when it stays held).
    bool Read(std::string& bytes, uint64_t& generation) {
        const char* data = nullptr;
        if (!testsupport::WaitFor([&] {
                return (data = static_cast<const char*>(client->Lock(SharedMemory::Access::Read, 50))) != nullptr;
            })) {
            return false;
        }
        bytes.assign(data, client->GetSize());
        generation = client->Generation();
        client->Unlock();
        return true;
    }

    SharedMemoryRegistry registry;
    SharedMemoryBlock* block = nullptr;
    SyncDevicePeer peer;
    std::unique_ptr<SharedMemoryAccessor> client;
    std::unique_ptr<SharedMemorySync> sync;
    bool connected = false;
};

// Sends the whole block until the device, which does not read, has the sync paused.
inline void SendUntilPaused(SyncSetup& setup, uint64_t size, const LogCapture& log) {
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            setup.sync->Update(0, size);
            return log.Contains("paused until it reads again");
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50)));
}

inline std::string Pattern(uint64_t size, int step) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i / 64) * step);
    }
    return bytes;
}

}  // namespace syncsupport
