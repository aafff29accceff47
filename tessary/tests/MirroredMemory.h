// What a device's model reads out of the server's MEM: the block's description, which the model
// itself knows nothing of. Shared by the tests of mirroring and the memory soak, which drive the
// model against the real server.
#pragma once

#include <string>

#include "../../testing/deviceserver/MirroringDevice.h"
#include "tsyevents.pb.h"

namespace testsupport {

// The block description a "MEM" carries, as the device's model reads it.
inline bool DescribeMemory(const std::string& message, MirroringDevice::Memory& memory) {
    qz::tsy::ServerSharedMemoryChangedEvent event;
    if (!event.ParseFromString(message)) {
        return false;
    }
    memory.name = event.name();
    memory.size = event.size();
    memory.compressed = event.configuration().transmission().compress();
    memory.maxChunk = event.configuration().transmission().max_chunk_size();
    return true;
}

}  // namespace testsupport
