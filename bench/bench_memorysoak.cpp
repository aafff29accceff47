// The server's memory under a long run of ordinary use, sampled from the outside: whether its
// resident size levels off.
//
// The real server program runs with the qzlink stand-in and one remote device of the test models
// (its socket server and its mirroring side, which follows every MEM and MUM and reads every
// mirror). For the whole run, at once:
// - a client writes its portable blocks whole, again and again, and each write is mirrored to the
//   device;
// - another client makes a short-lived portable block now and then, writes it a few times and
//   deletes it;
// - a block's configuration is changed (its chunk size and compression) every few seconds;
// - the device connects anew while it is connected, and now and then leaves, and a new device (a
//   new socket server and mirroring side) connects in its place;
// - a producer device publishes channel data that an observer reads.
// Every one of those ends mirrors and makes new ones, each with threads of its own.
//
// Every few seconds the server's resident size (VmRSS, and RssAnon of it) is read from /proc.
// Printed: each sample, then the size at the start, at each quarter and at the end, and how much
// it grew over the last 80% of the run: from the sample at 20% to the end, and from the fifth of
// the run after 20% to its last fifth (their medians and their highest samples). What the driver
// did is counted too: a run that did not do its work shows it.
//
// Usage: bench_memorysoak <seconds> [ordinary|large] [path to the tessary program]
//   ordinary: blocks of 1 MiB mirrored in chunks of 64 or 256 KiB (the default);
//   large:    blocks of 32 MiB mirrored in chunks of 4, 8 or 16 MiB.
//   The program: as the other benchmarks find it (see BenchSupport.h); BENCH_SERVER_ENV adds
//   NAME=value words to its environment.
// Every address is one of 127.0.0.1. The run stops by itself after <seconds> (and the few seconds
// its server takes to stop), and stops the server, whose device-bridge relays end with it.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "../testing/deviceserver/DeviceServerPeer.h"
#include "../testing/deviceserver/MirroringDevice.h"
#include "../testing/qzlink/QzlinkStandIn.h"
#include "../tessary/tests/MirroredMemory.h"
#include "../tessary/tests/ProcessStatus.h"
#include "BenchSupport.h"
#include "SharedMemoryAccessor.h"
#include "ZMQMessagePipeEventSender.h"
#include "ZMQMessagePipeProvider.h"
#include "channels.pb.h"

namespace {

using bench::Ask;
using bench::Clock;
using testsupport::DescribeMemory;
using testsupport::DeviceServerPeer;
using testsupport::MirroringDevice;

// How a run mirrors its blocks.
struct Shape {
    uint64_t blockSize;
    std::vector<uint64_t> chunks;
    std::chrono::milliseconds writeEvery;
};
const Shape kOrdinary{1u << 20, {64u << 10, 256u << 10}, std::chrono::milliseconds(100)};
const Shape kLarge{32u << 20, {4u << 20, 8u << 20, 16u << 20}, std::chrono::milliseconds(1000)};

const int kBlocks = 2;
const char* const kSerial = "SOAK1";
const std::chrono::seconds kSampleEvery(5);
const std::chrono::seconds kConfigureEvery(4);
const std::chrono::seconds kConnectAnewEvery(15);
const std::chrono::seconds kLeaveEvery(45);
const std::chrono::seconds kShortBlockEvery(10);
const std::chrono::milliseconds kChannelEventEvery(5);
const size_t kChannelFrameBytes = 16u << 10;

// What the driver did, for the closing lines.
struct Counts {
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> writesPutOff{0};
    std::atomic<uint64_t> configurations{0};
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> leaves{0};
    std::atomic<uint64_t> shortBlocks{0};
    std::atomic<uint64_t> transfersTaken{0};
    std::atomic<uint64_t> channelEvents{0};
    std::atomic<uint64_t> channelEventsSeen{0};
    std::atomic<uint64_t> failures{0};
};

// The server's resident size and its anonymous part, in KiB (0 when the process is gone).
struct Resident {
    uint64_t total = 0;
    uint64_t anonymous = 0;
};
// A sample: seconds into the run, and what the server held then.
using Sample = std::pair<double, Resident>;
Resident ReadResident(pid_t pid) {
    return Resident{static_cast<uint64_t>(std::max(0L, testsupport::StatusKiB(pid, "VmRSS"))),
                    static_cast<uint64_t>(std::max(0L, testsupport::StatusKiB(pid, "RssAnon")))};
}

qz::tsy::PortableSharedMemoryConfiguration Configuration(uint64_t chunk, bool compress) {
    qz::tsy::PortableSharedMemoryConfiguration configuration;
    configuration.set_value(1);
    configuration.mutable_transmission()->set_max_chunk_size(chunk);
    configuration.mutable_transmission()->set_compress(compress);
    return configuration;
}

// Writes the block whole with bytes that differ from one write to the next, and announces it.
bool WriteWhole(SharedMemoryAccessor& writer, uint64_t size, uint64_t seed) {
    auto* data = static_cast<uint8_t*>(writer.Lock(SharedMemory::Access::ReadWrite, 5000));
    if (data == nullptr) {
        return false;
    }
    // Runs of equal bytes, as images and buffers often have: compression has something to do.
    for (uint64_t i = 0; i < size; i += 64) {
        std::memset(data + i, static_cast<int>((i / 4096 + seed) % 251), std::min<uint64_t>(64, size - i));
    }
    return writer.Unlock(nullptr, qz::bd::BufferDescriptor(), 0, size);
}

// The remote device: its socket server and its mirroring side, which reads on a thread of its own.
struct Device {
    Device() { mirrors.Start(); }
    ~Device() { mirrors.Stop(); }
    DeviceServerPeer socketServer;
    MirroringDevice mirrors{&socketServer, DescribeMemory};
};

class Soak {
public:
    Soak(const Shape& shape, Counts& counts, AMessagePipeRequestReply* pipe)
        : shape(shape), counts(counts), pipe(pipe) {}

    // The blocks the writer keeps writing, made portable before the device connects.
    bool MakeBlocks() {
        for (int b = 0; b < kBlocks; ++b) {
            blocks.push_back(std::make_unique<SharedMemoryAccessor>(
                Pipe("writer"), "soak" + std::to_string(getpid()) + "-" + std::to_string(b), false));
            const auto configuration = Configuration(shape.chunks[static_cast<size_t>(b) % shape.chunks.size()], false);
            if (!blocks.back()->Create(shape.blockSize, &configuration)) {
                std::fprintf(stderr, "block %d was not made\n", b);
                return false;
            }
        }
        return true;
    }

    bool ConnectNewDevice() {
        device = std::make_unique<Device>();
        return Connect();
    }
    // Connects the device by request: anew when it is connected already.
    bool Connect() {
        qz::tsy::ConnectRemoteDevice connect;
        connect.set_device_id(kSerial);
        connect.set_port(device->socketServer.Port());
        qz::tsy::ConnectRemoteDevice::Reply reply;
        return Counted(MessageUtils::SendReceive(pipe, connect, reply, 60000), counts.connects, "connect");
    }
    // The device leaves by request, and stops reading.
    bool Leave() {
        qz::tsy::DisconnectRemoteDevice disconnect;
        disconnect.set_device_id(kSerial);
        qz::tsy::DisconnectRemoteDevice::Reply reply;
        const bool left = Counted(MessageUtils::SendReceive(pipe, disconnect, reply, 60000), counts.leaves, "leave");
        counts.transfersTaken += device->mirrors.InspectMirrors([](const auto& mirrors) {
            uint64_t taken = 0;
            for (const auto& mirror : mirrors) {
                for (const MirroringDevice::Transfer& transfer : mirror->transfers) {
                    taken += transfer.end == MirroringDevice::Transfer::End::kCommitted ? 1 : 0;
                }
            }
            return taken;
        });
        device.reset();
        return left;
    }
    // The device leaves; a new one takes its place.
    bool LeaveAndReplace() {
        const bool left = Leave();
        return ConnectNewDevice() && left;
    }
    // The next chunk size and compression for one of the blocks, in turn.
    bool ConfigureNext() {
        ++configured;
        SharedMemoryAccessor& block = *blocks[configured % blocks.size()];
        qz::tsy::SetPortableSharedMemoryConfiguration set;
        set.set_name(block.GetName());
        *set.mutable_configuration() =
            Configuration(shape.chunks[configured % shape.chunks.size()], (configured / shape.chunks.size()) % 2 == 1);
        qz::tsy::SetPortableSharedMemoryConfiguration::Reply reply;
        return Counted(MessageUtils::SendReceive(pipe, set, reply, 60000), counts.configurations, "configuration");
    }
    // A portable block of a client that writes it a few times and deletes it.
    bool ShortBlock() {
        const std::string name = "soakshort" + std::to_string(getpid()) + "-" + std::to_string(counts.shortBlocks);
        bool done = false;
        {
            SharedMemoryAccessor block(pipe, name, false);
            const auto configuration = Configuration(shape.chunks.front(), true);
            done = block.Create(shape.blockSize / 4, &configuration);
            for (int i = 0; done && i < 3; ++i) {
                done = WriteWhole(block, shape.blockSize / 4, static_cast<uint64_t>(i));
            }
        }
        qz::tsy::DeleteServerSharedMemory remove;
        remove.set_name(name);
        qz::tsy::DeleteServerSharedMemory::Reply removed;
        done = MessageUtils::SendReceive(pipe, remove, removed, 30000) && done;
        return Counted(done, counts.shortBlocks, "short-lived block");
    }

    // Writes the blocks whole until `stop`; on a thread of its own, with its own request pipe.
    void WriteUntil(const std::atomic<bool>& stop) {
        uint64_t seed = 0;
        while (!stop) {
            const auto next = Clock::now() + shape.writeEvery;
            for (auto& block : blocks) {
                // A block the server holds for longer than the writer waits (a busy machine, a
                // large chunk being made) is written next time.
                if (!WriteWhole(*block, shape.blockSize, ++seed)) {
                    ++counts.writesPutOff;
                    continue;
                }
                ++counts.writes;
            }
            std::this_thread::sleep_until(next);
        }
    }

    // Publishes channel data as a producer device and reads it as an observer until `stop`.
    void PublishUntil(const std::atomic<bool>& stop) {
        zmq::context_t context(1);
        std::vector<zmq::socket_t> endpoints;
        bench::RegisteredProducer producer;
        AMessagePipeRequestReply* own = Pipe("producer");
        qz::tsy::GetServerDataEventBroadcastAddress broadcast;
        qz::tsy::GetServerDataEventBroadcastAddress::Reply broadcastAddress;
        if (!bench::RegisterProducer(own, context, endpoints, "soakProducer", "soakChannel", "Audio Buffer Data", true,
                                     producer) ||
            !Ask(own, broadcast, broadcastAddress)) {
            ++counts.failures;
            std::fprintf(stderr, "the channel producer was not registered\n");
            return;
        }
        zmq::socket_t data(context, zmq::socket_type::xpub);
        data.set(zmq::sockopt::linger, 0);
        data.bind(ZMQMessagePipeProvider::MakeBindEndpoint(bench::ConnectEndpoint(producer.listenerAddress)));
        zmq::socket_t observer(context, zmq::socket_type::sub);
        observer.set(zmq::sockopt::linger, 0);
        observer.set(zmq::sockopt::subscribe, "");
        observer.connect(bench::ConnectEndpoint(broadcastAddress.address()));
        const zmq::message_t header =
            ZMQMessagePipeEventSender::MakeEventHeader("qz.ch.AudioBufferChannelDataEvent", "soakChannel",
                                                       producer.channelId);
        qz::ch::AudioBufferChannelDataEvent event;
        event.set_frames(std::string(kChannelFrameBytes, 'a'));
        const std::string payload = event.SerializeAsString();
        while (!stop) {
            zmq::message_t subscription;
            while (data.recv(subscription, zmq::recv_flags::dontwait)) {
            }
            zmq::message_t head(header.data(), header.size());
            data.send(head, zmq::send_flags::sndmore);
            data.send(zmq::buffer(payload), zmq::send_flags::none);
            ++counts.channelEvents;
            zmq::message_t seen;
            while (observer.recv(seen, zmq::recv_flags::dontwait)) {
                counts.channelEventsSeen += seen.more() ? 0 : 1;
            }
            std::this_thread::sleep_for(kChannelEventEvery);
        }
    }

private:
    bool Counted(bool done, std::atomic<uint64_t>& count, const char* what) {
        if (done) {
            ++count;
            return true;
        }
        ++counts.failures;
        std::fprintf(stderr, "%s failed\n", what);
        return false;
    }
    // A request pipe of this process's own for `user`: each thread asks on its own.
    AMessagePipeRequestReply* Pipe(const std::string& user) {
        const MessageAddress& address = pipe->GetAddress();
        return ZMQMessageManager::GetInstance().GetOrCreateContext(address)->GetPipeProvider()->GetRequestReplyClient(
            address, "soak-" + user);
    }

    const Shape& shape;
    Counts& counts;
    AMessagePipeRequestReply* const pipe;
    std::vector<std::unique_ptr<SharedMemoryAccessor>> blocks;
    std::unique_ptr<Device> device;
    size_t configured = 0;
};

// The first sample taken at or after `from` seconds (the last one when none is).
const Sample& SampleAt(const std::vector<Sample>& samples, double from) {
    for (const Sample& sample : samples) {
        if (sample.first >= from) {
            return sample;
        }
    }
    return samples.back();
}

// The median and the highest resident size (KiB) of the samples taken from `from` to `to` seconds.
std::pair<double, double> MedianAndHighest(const std::vector<Sample>& samples, double from, double to) {
    std::vector<uint64_t> sizes;
    for (const Sample& sample : samples) {
        if (sample.first >= from && sample.first <= to) {
            sizes.push_back(sample.second.total);
        }
    }
    if (sizes.empty()) {
        return {0, 0};
    }
    std::sort(sizes.begin(), sizes.end());
    return {static_cast<double>(sizes[sizes.size() / 2]), static_cast<double>(sizes.back())};
}

// Large chunks in flight make single samples jump by tens of MiB and fall back: besides the size
// at the end against the one at 20%, the fifth after 20% is set against the last fifth, by median
// and by the highest sample.
void PrintSummary(const std::vector<Sample>& samples, double seconds, const Counts& counts) {
    if (samples.empty()) {
        std::printf("no samples\n");
        return;
    }
    const auto mib = [](double kib) { return kib / 1024.0; };
    std::printf("RSS MiB (anonymous MiB):");
    for (double part : {0.0, 0.25, 0.5, 0.75}) {
        const Sample& sample = SampleAt(samples, part * seconds);
        std::printf(" %.1f (%.1f) /", mib(sample.second.total), mib(sample.second.anonymous));
    }
    std::printf(" %.1f (%.1f)  at start / quarters / end\n", mib(samples.back().second.total),
                mib(samples.back().second.anonymous));
    const Sample& from = SampleAt(samples, 0.2 * seconds);
    const auto early = MedianAndHighest(samples, 0.2 * seconds, 0.4 * seconds);
    const auto late = MedianAndHighest(samples, 0.8 * seconds, seconds + 60);
    std::printf("growth over the last 80%% (from %.0f s): %+.1f MiB to the end; last fifth against the fifth "
                "after 20%%: median %+.1f MiB (%.1f -> %.1f), highest %+.1f MiB (%.1f -> %.1f)\n",
                from.first, mib(samples.back().second.total) - mib(from.second.total),
                mib(late.first) - mib(early.first), mib(early.first), mib(late.first),
                mib(late.second) - mib(early.second), mib(early.second), mib(late.second));
    std::printf("done: %llu writes (%llu put off), %llu configuration changes, %llu connects, %llu leaves, "
                "%llu short-lived blocks, %llu transfers taken by the device, %llu channel events sent, "
                "%llu seen, %llu failures\n",
                static_cast<unsigned long long>(counts.writes), static_cast<unsigned long long>(counts.writesPutOff),
                static_cast<unsigned long long>(counts.configurations),
                static_cast<unsigned long long>(counts.connects), static_cast<unsigned long long>(counts.leaves),
                static_cast<unsigned long long>(counts.shortBlocks),
                static_cast<unsigned long long>(counts.transfersTaken),
                static_cast<unsigned long long>(counts.channelEvents),
                static_cast<unsigned long long>(counts.channelEventsSeen),
                static_cast<unsigned long long>(counts.failures));
}

// The whole run: the writer and the channel data on threads of their own, the requests that end
// mirrors on this one, each in its turn, and a sample of the server's memory between them.
void RunSoak(const Shape& shape, AMessagePipeRequestReply* pipe, pid_t pid, double seconds, Counts& counts,
             std::vector<Sample>& samples) {
    Soak soak(shape, counts, pipe);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    if (soak.MakeBlocks() && soak.ConnectNewDevice()) {
        workers.emplace_back([&] { soak.WriteUntil(stop); });
        workers.emplace_back([&] { soak.PublishUntil(stop); });
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto nextSample = start;
        auto nextConfigure = start + kConfigureEvery;
        auto nextConnect = start + kConnectAnewEvery;
        auto nextLeave = start + kLeaveEvery;
        auto nextShort = start + kShortBlockEvery;
        while (Clock::now() < end) {
            const auto now = Clock::now();
            if (now >= nextSample) {
                const double at = std::chrono::duration<double>(now - start).count();
                samples.emplace_back(at, ReadResident(pid));
                std::printf("%6.0f s  RSS %7.1f MiB  anonymous %7.1f MiB\n", at,
                            samples.back().second.total / 1024.0, samples.back().second.anonymous / 1024.0);
                std::fflush(stdout);
                while (nextSample <= now) {
                    nextSample += kSampleEvery;
                }
            } else if (now >= nextLeave) {
                soak.LeaveAndReplace();
                nextLeave = Clock::now() + kLeaveEvery;
            } else if (now >= nextConnect) {
                soak.Connect();
                nextConnect = Clock::now() + kConnectAnewEvery;
            } else if (now >= nextConfigure) {
                soak.ConfigureNext();
                nextConfigure = Clock::now() + kConfigureEvery;
            } else if (now >= nextShort) {
                soak.ShortBlock();
                nextShort = Clock::now() + kShortBlockEvery;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        samples.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), ReadResident(pid));
    } else {
        ++counts.failures;
    }
    stop = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The server is stopped without a device to wait for.
    soak.Leave();
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    const std::string mode = argc > 2 ? argv[2] : "ordinary";
    if (seconds <= 0 || (mode != "ordinary" && mode != "large")) {
        std::fprintf(stderr, "usage: bench_memorysoak <seconds> [ordinary|large] [path to the tessary program]\n");
        return 2;
    }
    const Shape& shape = mode == "large" ? kLarge : kOrdinary;
    std::string directory;
    std::string serverPath;
    if (!bench::PrepareRun(argc > 3 ? 2 : 1, argc > 3 ? argv + 2 : argv, "memorysoak", directory, serverPath)) {
        return 1;
    }
    // The clients find the server's registry, which lives in its home, and the blocks' named objects
    // and files stay away from the user's own.
    setenv("HOME", (directory + "/home").c_str(), 1);
    testsupport::QzlinkStandIn standIn;
    standIn.SetDevices({{kSerial, "device"}});
    std::unique_ptr<Process> process;
    AMessagePipeRequestReply* pipe = bench::StartServerProgram(
        directory, serverPath, "memorysoak",
        bench::CopyRepositoryManifests,
        process);
    if (pipe == nullptr) {
        bench::RemoveTree(directory);
        return 1;
    }
    Counts counts;
    std::vector<Sample> samples;
    RunSoak(shape, pipe, static_cast<pid_t>(process->GetPid()), seconds, counts, samples);
    bench::StopProcess(*process);
    bench::RemoveTree(directory);
    PrintSummary(samples, seconds, counts);
    return counts.failures == 0 ? 0 : 1;
}
