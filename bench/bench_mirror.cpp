// Mirroring throughput of a shared-memory block to a device, beside zlib's own compress and
// uncompress speed and a bare ZeroMQ DEALER-to-ROUTER transfer of the same chunks, in one run.
//
// The server's sync of a 16 MiB block is connected straight to the device-side peer of the tests
// (a ROUTER on 127.0.0.1), without the device-bridge relays. Each transfer sends the whole block:
// START, DATA chunks of 1 MiB (compressed one by one when the configuration asks for it), STOP.
// Figures are MB/s of block bytes, from the update request to the STOP at the device; for
// compressible data (runs of equal bytes) and for random data.
//
// The bare transfer sends the same packets as an uncompressed mirror (START, the DATA chunks with
// their header, STOP) from a DEALER in plain ZeroMQ style: each packet built in a fresh message.
// What it leaves out is what only the mirror has to do: ask the sync's control thread for the
// transfer, lock the block's named mutex and read its generation word.
//
// The figures are medians of rounds that take turns, so that a busy machine weighs on all of
// them alike. Usage: bench_mirror [flat|zlib|bare] [compressible|random]. With no argument it
// prints the whole table; with one, it measures only that figure (for a profiler), on both kinds
// of data or the one named, and also prints the transfers made and the page faults per MiB
// sent. BENCH_SECONDS sets the measuring time of each figure (default 1), BENCH_ROUNDS the
// number of rounds (default 3).

#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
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

// One measured figure: MB/s of block bytes (0 when a transfer failed), whole-block transfers made
// and the process's page faults meanwhile.
struct Figure {
    double rate = 0;
    uint64_t transfers = 0;
    uint64_t faults = 0;
};

uint64_t PageFaults() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_minflt + usage.ru_majflt);
}

// Measures whole-block transfers for `seconds`; `transfer` makes one and says whether it worked.
// A first transfer is not timed: on it, each side maps in the memory it keeps using (the
// block's view, message buffers, socket buffers), which a mirror that runs for a while does once.
template <typename Transfer>
Figure Measure(double seconds, Transfer transfer) {
    Figure figure;
    if (!transfer()) {
        return figure;
    }
    const uint64_t faults = PageFaults();
    auto start = Clock::now();
    while (SecondsSince(start) < seconds) {
        if (!transfer()) {
            return Figure();
        }
        ++figure.transfers;
    }
    figure.rate = figure.transfers * kBlockSize / 1e6 / SecondsSince(start);
    figure.faults = PageFaults() - faults;
    return figure;
}

int Rounds() {
    const char* text = std::getenv("BENCH_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 3;
}

// The round with the median rate.
Figure Median(std::vector<Figure> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Figure& a, const Figure& b) { return a.rate < b.rate; });
    return rounds[rounds.size() / 2];
}

// The packets of one whole-block transfer as the device receives them: false when one did not
// come or the DATA count is off. A transfer that takes long comes in pieces, each a transfer of
// its own (START, DATA, STOP) that starts where the last one ended.
bool ReceiveTransfer(testsupport::SyncDevicePeer& device) {
    testsupport::SyncDevicePeer::Packet packet;
    uint64_t received = 0;
    do {
        if (!device.Receive(packet) || packet.type != SharedMemorySync::kStart) {
            std::fprintf(stderr, "a transfer did not start\n");
            return false;
        }
        do {
            if (!device.Receive(packet)) {
                std::fprintf(stderr, "a transfer broke off\n");
                return false;
            }
            received += packet.type == SharedMemorySync::kData ? 1 : 0;
        } while (packet.type != SharedMemorySync::kStop);
    } while (received < kBlockSize / kChunk);
    if (received != kBlockSize / kChunk) {
        std::fprintf(stderr, "a transfer lost chunks\n");
        return false;
    }
    return true;
}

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

// Whole-block transfers from the sync to the device-side peer.
Figure MeasureMirror(const std::string& bytes, bool compressed, double seconds) {
    SharedMemoryRegistry registry;
    std::string error;
    SharedMemoryBlock* block =
        registry.Create("benchmirror-" + std::to_string(getpid()), kBlockSize, false, error);
    if (block == nullptr) {
        std::fprintf(stderr, "no block: %s\n", error.c_str());
        return Figure();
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
        return Figure();
    }
    return Measure(seconds, [&] { return sync.Update(0, kBlockSize) && ReceiveTransfer(device); });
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

// The same packets from a plain DEALER to the device-side peer.
Figure MeasureBareTransfer(const std::string& bytes, double seconds) {
    testsupport::SyncDevicePeer device;
    zmq::context_t context(1);
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::sndhwm, 16);
    dealer.connect("tcp://localhost:" + std::to_string(device.RouterPort()));
    auto send = [&](const std::string& frame) {
        dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(frame), zmq::send_flags::none);
    };
    return Measure(seconds, [&] {
        send(testsupport::SyncDevicePeer::Start(1));
        for (uint64_t offset = 0; offset < kBlockSize; offset += kChunk) {
            zmq::message_t frame(17 + kChunk);
            auto* data = static_cast<uint8_t*>(frame.data());
            data[0] = SharedMemorySync::kData;
            for (int i = 0; i < 8; ++i) {
                data[1 + i] = static_cast<uint8_t>(offset >> (8 * i));
                data[9 + i] = static_cast<uint8_t>(kChunk >> (8 * i));
            }
            std::memcpy(data + 17, bytes.data() + offset, kChunk);
            dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
            dealer.send(frame, zmq::send_flags::none);
        }
        send(testsupport::SyncDevicePeer::Stop(false));
        return ReceiveTransfer(device);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string directory = MakeTempDir("benchmirror");
    // The block's named objects and files stay away from the user's own.
    setenv("HOME", directory.c_str(), 1);
    const double seconds = MeasureSeconds();
    const int rounds = Rounds();
    const std::vector<std::pair<std::string, std::string>> data = {{"compressible", Compressible()},
                                                                   {"random", Random()}};
    if (argc > 1) {
        const std::string only = argv[1];
        if (only != "flat" && only != "zlib" && only != "bare") {
            std::fprintf(stderr, "usage: bench_mirror [flat|zlib|bare] [compressible|random]\n");
            return 2;
        }
        for (const auto& [name, bytes] : data) {
            if (argc > 2 && name != argv[2]) {
                continue;
            }
            std::vector<Figure> figures;
            for (int round = 0; round < rounds; ++round) {
                figures.push_back(only == "bare" ? MeasureBareTransfer(bytes, seconds)
                                                 : MeasureMirror(bytes, only == "zlib", seconds));
            }
            const Figure median = Median(figures);
            std::printf("%-13s %s %.0f MB/s, %llu transfers, %.1f page faults per MiB\n", name.c_str(),
                        only.c_str(), median.rate, static_cast<unsigned long long>(median.transfers),
                        median.transfers > 0 ? median.faults / (median.transfers * 16.0) : 0.0);
        }
        RemoveTree(directory);
        return 0;
    }
    std::printf("%-13s %14s %14s %14s %14s %14s %10s %10s\n", "data", "mirror MB/s", "mirror+z MB/s",
                "compress MB/s", "uncompr MB/s", "bare zmq MB/s", "z/compress", "flat/bare");
    for (const auto& [name, bytes] : data) {
        std::vector<Figure> flat, zipped, bare, compressRates, uncompressRates;
        for (int round = 0; round < rounds; ++round) {
            flat.push_back(MeasureMirror(bytes, false, seconds));
            zipped.push_back(MeasureMirror(bytes, true, seconds));
            Figure compressRate, uncompressRate;
            MeasureZlib(bytes, seconds, compressRate.rate, uncompressRate.rate);
            compressRates.push_back(compressRate);
            uncompressRates.push_back(uncompressRate);
            bare.push_back(MeasureBareTransfer(bytes, seconds));
        }
        const double flatRate = Median(flat).rate;
        const double zippedRate = Median(zipped).rate;
        const double compressRate = Median(compressRates).rate;
        const double bareRate = Median(bare).rate;
        std::printf("%-13s %14.0f %14.0f %14.0f %14.0f %14.0f %9.2fx %9.2fx\n", name.c_str(), flatRate, zippedRate,
                    compressRate, Median(uncompressRates).rate, bareRate,
                    compressRate > 0 ? zippedRate / compressRate : 0.0, bareRate > 0 ? flatRate / bareRate : 0.0);
        std::fflush(stdout);
    }
    RemoveTree(directory);
    return 0;
}
