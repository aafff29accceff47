// Mirroring throughput of a shared-memory block to a device, beside zlib's own compress and
// uncompress speed and a bare ZeroMQ DEALER-to-ROUTER transfer of the same chunks, in one run.
//
// The server's sync of a 16 MiB block is connected straight to the device-side peer of the tests
// (a ROUTER on 127.0.0.1), without the device-bridge relays. Each transfer sends the whole block:
// START, DATA chunks of 1 MiB (compressed one by one when the configuration asks for it), STOP.
// Figures are MB/s of block bytes, from the update request to the STOP at the device; for
// compressible data (runs of equal bytes) and for random data.
//
// Usage: bench_mirror. BENCH_SECONDS sets the measuring time of each figure (default 1).

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../testing/deviceserver/SyncDevicePeer.h"
#include "BenchSupport.h"
#include "EphemeralPort.h"
#include "SharedMemoryRegistry.h"
#include "SharedMemorySync.h"

namespace {

using namespace bench;

const uint64_t kBlockSize = 16ull << 20;
const uint64_t kChunk = 1ull << 20;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string Compressible() {
    std::string bytes(kBlockSize, '\0');
    for (uint64_t i = 0; i < kBlockSize; ++i) {
        bytes[i] = static_cast<char>((i / 64) % 7);
    }
    return bytes;
}

std::string Random() {
    std::mt19937_64 generator(42);
    std::string bytes(kBlockSize, '\0');
    for (uint64_t i = 0; i + 8 <= kBlockSize; i += 8) {
        uint64_t value = generator();
        std::memcpy(&bytes[i], &value, 8);
    }
    return bytes;
}

// MB/s of whole-block transfers from the sync to the device-side peer; 0 when one failed.
double MeasureMirror(const std::string& bytes, bool compressed, double seconds) {
    SharedMemoryRegistry registry;
    std::string error;
    SharedMemoryBlock* block =
        registry.Create("benchmirror-" + std::to_string(getpid()), kBlockSize, false, error);
    if (block == nullptr) {
        std::fprintf(stderr, "no block: %s\n", error.c_str());
        return 0;
    }
    std::memcpy(block->GetDataMemory()->Attach(SharedMemory::Access::ReadWrite), bytes.data(), kBlockSize);
    block->GetDataMemory()->Detach();
    qz::tsy::PortableSharedMemoryConfiguration configuration;
    configuration.set_value(0);
    configuration.mutable_transmission()->set_max_chunk_size(kChunk);
    configuration.mutable_transmission()->set_compress(compressed);
    configuration.mutable_transmission()->mutable_flat();
    block->SetPortableConfiguration(&configuration);
    testsupport::SyncDevicePeer device;
    uint32_t readPort = 0;
    GetEphemeralPort(readPort);
    SharedMemorySync sync(block, static_cast<int32_t>(readPort), device.RouterPort());
    testsupport::SyncDevicePeer::Packet packet;
    if (!sync.Connect() || !device.Receive(packet)) {
        std::fprintf(stderr, "the sync did not connect\n");
        return 0;
    }
    uint64_t transfers = 0;
    auto start = Clock::now();
    while (SecondsSince(start) < seconds) {
        if (!sync.Update(0, kBlockSize)) {
            return 0;
        }
        uint64_t received = 0;
        do {
            if (!device.Receive(packet)) {
                std::fprintf(stderr, "a transfer broke off\n");
                return 0;
            }
            received += packet.type == SharedMemorySync::kData ? 1 : 0;
        } while (packet.type != SharedMemorySync::kStop);
        if (received != kBlockSize / kChunk) {
            std::fprintf(stderr, "a transfer lost chunks\n");
            return 0;
        }
        ++transfers;
    }
    return transfers * kBlockSize / 1e6 / SecondsSince(start);
}

// zlib's compress and uncompress of the block in the same chunks: MB/s of block bytes.
void MeasureZlib(const std::string& bytes, double seconds, double& compressRate, double& uncompressRate) {
    std::vector<std::vector<uint8_t>> compressed(kBlockSize / kChunk);
    std::vector<uint8_t> buffer(compressBound(kChunk));
    uint64_t rounds = 0;
    auto start = Clock::now();
    while (rounds == 0 || SecondsSince(start) < seconds) {
        for (uint64_t c = 0; c < compressed.size(); ++c) {
            uLongf length = buffer.size();
            compress(buffer.data(), &length, reinterpret_cast<const Bytef*>(bytes.data()) + c * kChunk, kChunk);
            compressed[c].assign(buffer.begin(), buffer.begin() + length);
        }
        ++rounds;
    }
    compressRate = rounds * kBlockSize / 1e6 / SecondsSince(start);
    std::vector<uint8_t> out(kBlockSize);
    rounds = 0;
    start = Clock::now();
    while (rounds == 0 || SecondsSince(start) < seconds) {
        for (uint64_t c = 0; c < compressed.size(); ++c) {
            uLongf length = kChunk;
            uncompress(out.data() + c * kChunk, &length, compressed[c].data(), compressed[c].size());
        }
        ++rounds;
    }
    uncompressRate = rounds * kBlockSize / 1e6 / SecondsSince(start);
}

// The same chunks as DATA frames from a plain DEALER to the device-side peer: MB/s.
double MeasureBareTransfer(const std::string& bytes, double seconds) {
    testsupport::SyncDevicePeer device;
    zmq::context_t context(1);
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::sndhwm, 16);
    dealer.connect("tcp://localhost:" + std::to_string(device.RouterPort()));
    uint64_t transfers = 0;
    testsupport::SyncDevicePeer::Packet packet;
    auto start = Clock::now();
    while (SecondsSince(start) < seconds) {
        for (uint64_t c = 0; c < kBlockSize / kChunk; ++c) {
            zmq::message_t frame(17 + kChunk);
            auto* data = static_cast<uint8_t*>(frame.data());
            data[0] = SharedMemorySync::kData;
            std::memset(data + 1, 0, 16);
            std::memcpy(data + 17, bytes.data() + c * kChunk, kChunk);
            dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
            dealer.send(frame, zmq::send_flags::none);
        }
        for (uint64_t c = 0; c < kBlockSize / kChunk; ++c) {
            if (!device.Receive(packet)) {
                return 0;
            }
        }
        ++transfers;
    }
    return transfers * kBlockSize / 1e6 / SecondsSince(start);
}

}  // namespace

int main() {
    const std::string directory = MakeTempDir("benchmirror");
    // The block's named objects and files stay away from the user's own.
    setenv("HOME", directory.c_str(), 1);
    const double seconds = MeasureSeconds();
    std::printf("%-13s %14s %14s %14s %14s %14s %10s %10s\n", "data", "mirror MB/s", "mirror+z MB/s",
                "compress MB/s", "uncompr MB/s", "bare zmq MB/s", "z/compress", "flat/bare");
    for (const auto& [name, bytes] : {std::make_pair(std::string("compressible"), Compressible()),
                                      std::make_pair(std::string("random"), Random())}) {
        double flat = MeasureMirror(bytes, false, seconds);
        double zipped = MeasureMirror(bytes, true, seconds);
        double compressRate = 0;
        double uncompressRate = 0;
        MeasureZlib(bytes, seconds, compressRate, uncompressRate);
        double bare = MeasureBareTransfer(bytes, seconds);
        std::printf("%-13s %14.0f %14.0f %14.0f %14.0f %14.0f %9.2fx %9.2fx\n", name.c_str(), flat, zipped,
                    compressRate, uncompressRate, bare, compressRate > 0 ? zipped / compressRate : 0.0,
                    bare > 0 ? flat / bare : 0.0);
        std::fflush(stdout);
    }
    RemoveTree(directory);
    return 0;
}
