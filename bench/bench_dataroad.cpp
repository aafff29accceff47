// Channel data through the real server, beside a bare ZeroMQ relay measured the same way in the
// same run.
//
// Producers publish audio-buffer events on their own PUB sockets; an observer subscribes to what
// comes out. The bare relay is a child process with one poll loop: it receives from every
// producer, keeps the latest message of every channel and republishes it. The server is the real
// program, started as a child with its own HOME, address, name and registry; its producers are
// registered sparse devices mapped to their own channels.
//
// Measured for both: events per second with 1 and 16 producers and 64 B, 1 KiB and 64 KiB frames
// (a bounded number of events in flight, so no socket queue overflows), the latency from a
// producer's send to the observer's receive (p50, p99; events sent one at a time with a pause
// between them so that the loop goes idle as it would between real events), and the CPU an idle
// process uses. Both sides and their ratios are printed.
//
// Usage: bench_dataroad [path to the tessary program]
//   default: $TESSARY_BUILD_DIR/tessary/tessary, else ../tessary/tessary beside this program.
//   BENCH_SECONDS sets the measuring time of each throughput figure (default 1).
//   BENCH_SERVER_ENV adds NAME=value words to the server's environment, for experiments.

#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "AMessageContext.h"
#include "BenchSupport.h"
#include "AMessagePipeProvider.h"
#include "EphemeralPort.h"
#include "MessageAddress.h"
#include "MessageUtils.h"
#include "ProcessFactory.h"
#include "ZMQMessageManager.h"
#include "ZMQMessagePipeEventSender.h"
#include "ZMQMessagePipeProvider.h"
#include "channels.pb.h"
#include "descriptors.pb.h"
#include "tsyrequests.pb.h"

namespace {

using bench::Ask;
using bench::Clock;
using bench::ConnectEndpoint;
using bench::MeasureSeconds;
using bench::NowNs;
using bench::SelfPath;
using bench::StopProcess;
using bench::Throughput;
using bench::WaitUntil;

const char* const kEventType = "qz.ch.AudioBufferChannelDataEvent";
constexpr int kMaxProducers = 16;
// Events in flight over all producers. A publisher learns only now and then how much its
// subscriber has read, and drops what it believes does not fit in the subscriber's 1000-message
// queue; well below that, events are rarely dropped. Drops are counted and reported.
constexpr int kWindow = 128;
constexpr uint64_t kProbe = ~0ull;

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    std::string value;
    while (fields >> value) {
        values.push_back(value);
    }
    // After the command name: state is field 3, utime 14 and stime 15.
    if (values.size() < 13) {
        return 0;
    }
    return (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Percentage of one core a process uses over a few seconds.
double IdleCpuPercent(pid_t pid, double seconds) {
    double before = CpuSeconds(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (CpuSeconds(pid) - before) / elapsed;
}

// ---------------------------------------------------------------------------------------------
// The bare relay, run as a child process: bench_dataroad --relay <endpoint file> <producer>...

int RelayMain(int argc, char** argv) {
    zmq::context_t context(1);
    std::vector<zmq::socket_t> inputs;
    for (int i = 3; i < argc; ++i) {
        zmq::socket_t input(context, zmq::socket_type::sub);
        input.set(zmq::sockopt::linger, 0);
        input.set(zmq::sockopt::subscribe, "qz.ch");
        input.connect(argv[i]);
        inputs.push_back(std::move(input));
    }
    zmq::socket_t output(context, zmq::socket_type::pub);
    output.set(zmq::sockopt::linger, 0);
    output.bind("tcp://127.0.0.1:*");
    {
        std::string file = argv[2];
        std::ofstream(file + ".tmp") << output.get(zmq::sockopt::last_endpoint) << "\n";
        std::rename((file + ".tmp").c_str(), file.c_str());
    }

    std::vector<zmq_pollitem_t> items;
    for (auto& input : inputs) {
        items.push_back(zmq_pollitem_t{input.handle(), 0, ZMQ_POLLIN, 0});
    }
    std::unordered_map<std::string, std::pair<zmq::message_t, zmq::message_t>> latest;
    while (true) {
        if (zmq_poll(items.data(), static_cast<int>(items.size()), 1000) < 0) {
            continue;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            if ((items[i].revents & ZMQ_POLLIN) == 0) {
                continue;
            }
            while (true) {
                zmq::message_t header;
                zmq::message_t payload;
                if (!inputs[i].recv(header, zmq::recv_flags::dontwait) || !header.more() ||
                    !inputs[i].recv(payload, zmq::recv_flags::none)) {
                    break;
                }
                auto begin = static_cast<const char*>(header.data());
                auto typeEnd = static_cast<const char*>(std::memchr(begin, 0, header.size()));
                if (typeEnd == nullptr) {
                    continue;
                }
                auto nameBegin = typeEnd + 1;
                auto nameEnd = static_cast<const char*>(
                    std::memchr(nameBegin, 0, header.size() - (nameBegin - begin)));
                if (nameEnd == nullptr) {
                    continue;
                }
                auto& slot = latest[std::string(nameBegin, nameEnd)];
                slot.first.copy(header);
                slot.second.copy(payload);
                output.send(header, zmq::send_flags::sndmore);
                output.send(payload, zmq::send_flags::none);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Producers and the observer, the same for both sides.

// An audio-buffer event whose frames start with the producer's index, a sequence number and the
// send time.
class EventTemplate {
public:
    explicit EventTemplate(size_t frameBytes) {
        qz::ch::AudioBufferChannelDataEvent event;
        event.set_frames(std::string(std::max<size_t>(frameBytes, 20), 'x'));
        bytes = event.SerializeAsString();
        offset = bytes.size() - event.frames().size();
    }
    zmq::message_t Make(uint32_t index, uint64_t sequence, int64_t sentNs) const {
        zmq::message_t payload(bytes.data(), bytes.size());
        auto frames = static_cast<char*>(payload.data()) + offset;
        std::memcpy(frames, &index, 4);
        std::memcpy(frames + 4, &sequence, 8);
        std::memcpy(frames + 12, &sentNs, 8);
        return payload;
    }
    size_t Size() const { return bytes.size(); }

private:
    std::string bytes;
    size_t offset = 0;
};

// Where the frames of a serialized audio-buffer event start: after the field tag and the
// length varint.
bool FramesOffset(const unsigned char* data, size_t size, size_t& offset) {
    if (size < 2 || data[0] != 0x12) {
        return false;
    }
    size_t i = 1;
    while (i < size && (data[i] & 0x80) != 0) {
        ++i;
    }
    offset = i + 1;
    return offset + 20 <= size;
}

// One producer: a PUB socket of its own. Sequence numbers run on across the measurements, so
// that the observer can tell a dropped event (a gap) from one still on its way.
struct Producer {
    Producer(zmq::context_t& context, uint32_t index) : index(index), socket(context, zmq::socket_type::pub) {
        socket.set(zmq::sockopt::linger, 0);
    }
    void Send(const EventTemplate& event) {
        zmq::message_t head(header.data(), header.size());
        socket.send(head, zmq::send_flags::sndmore);
        socket.send(event.Make(index, sent.load(), NowNs()), zmq::send_flags::none);
        sent.fetch_add(1);
    }
    void SendProbe(const EventTemplate& event) {
        zmq::message_t head(header.data(), header.size());
        socket.send(head, zmq::send_flags::sndmore);
        socket.send(event.Make(index, kProbe, NowNs()), zmq::send_flags::none);
    }
    void SetChannel(const std::string& name, int32_t id) {
        zmq::message_t made = ZMQMessagePipeEventSender::MakeEventHeader(kEventType, name, id);
        header.assign(static_cast<const char*>(made.data()), made.size());
    }
    // Sent events neither received nor known to be lost.
    uint64_t InFlight() const { return sent.load() - received.load() - lost.load(); }

    // Called by the observer thread for each event of this producer.
    void Arrived(uint64_t sequence) {
        if (sequence > expected) {
            // A socket queue overflowed on the way and dropped these.
            lost.fetch_add(sequence - expected);
        }
        expected = sequence + 1;
        received.fetch_add(1);
        if (waiting.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            arrival.notify_one();
        }
    }
    // Blocks until `ready` holds, an event arrives, or a short time passes, without spinning:
    // spinning producers would take the CPU that the relay or the server under test needs.
    void AwaitArrival(const std::function<bool()>& ready) {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        arrival.wait_for(lock, std::chrono::milliseconds(10), ready);
        waiting = false;
    }

    uint32_t index;
    zmq::socket_t socket;
    std::string header;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> lost{0};
    uint64_t expected = 0;  // observer thread only
    std::atomic<bool> probeSeen{false};
    std::atomic<bool> waiting{false};
    std::mutex mutex;
    std::condition_variable arrival;
};

using Producers = std::vector<std::unique_ptr<Producer>>;

class Observer {
public:
    Observer(zmq::context_t& context, const std::string& endpoint, Producers& producers)
        : producers(producers), socket(context, zmq::socket_type::sub) {
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvhwm, 0);
        socket.set(zmq::sockopt::subscribe, kEventType);
        socket.connect(endpoint);
        thread = std::thread([this] { Run(); });
    }
    ~Observer() {
        running = false;
        thread.join();
    }
    void RecordLatencies(bool on) { recording = on; }
    std::vector<int64_t> TakeLatencies() {
        std::lock_guard<std::mutex> lock(latencyLock);
        std::vector<int64_t> taken;
        taken.swap(latencies);
        return taken;
    }

private:
    void Run() {
        zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        while (running) {
            if (zmq_poll(&item, 1, 50) <= 0) {
                continue;
            }
            zmq::message_t header;
            zmq::message_t payload;
            while (socket.recv(header, zmq::recv_flags::dontwait)) {
                if (!header.more() || !socket.recv(payload, zmq::recv_flags::none)) {
                    continue;
                }
                int64_t now = NowNs();
                auto data = static_cast<const unsigned char*>(payload.data());
                size_t offset = 0;
                if (!FramesOffset(data, payload.size(), offset)) {
                    continue;
                }
                uint32_t index;
                uint64_t sequence;
                int64_t sentNs;
                std::memcpy(&index, data + offset, 4);
                std::memcpy(&sequence, data + offset + 4, 8);
                std::memcpy(&sentNs, data + offset + 12, 8);
                if (index >= producers.size()) {
                    continue;
                }
                if (sequence == kProbe) {
                    producers[index]->probeSeen = true;
                    continue;
                }
                if (recording) {
                    std::lock_guard<std::mutex> lock(latencyLock);
                    latencies.push_back(now - sentNs);
                }
                producers[index]->Arrived(sequence);
            }
        }
    }

    Producers& producers;
    zmq::socket_t socket;
    std::atomic<bool> running{true};
    std::atomic<bool> recording{false};
    std::mutex latencyLock;
    std::vector<int64_t> latencies;
    std::thread thread;
};

// Sends probes until every producer's route to the observer carries events.
bool WaitForRoutes(Producers& producers) {
    EventTemplate event(64);
    return WaitUntil(
        [&] {
            bool all = true;
            for (auto& producer : producers) {
                if (!producer->probeSeen) {
                    producer->SendProbe(event);
                    all = false;
                }
            }
            if (!all) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return all;
        },
        std::chrono::seconds(20));
}

// Waits until nothing more arrives for 300 ms.
void Settle(Producers& producers) {
    auto total = [&] {
        uint64_t sum = 0;
        for (auto& producer : producers) {
            sum += producer->received.load();
        }
        return sum;
    };
    uint64_t last = total();
    WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            uint64_t now = total();
            bool settled = now == last;
            last = now;
            return settled;
        },
        std::chrono::seconds(10));
}


// Every producer sends as fast as its share of the window allows, for a warm-up and then the
// measured time; the rate is what the observer received in the measured time.
Throughput MeasureThroughput(Producers& producers, int count, size_t frameBytes) {
    EventTemplate event(frameBytes);
    // No more than 8 MiB in flight either, so large frames do not fill the socket buffers.
    const uint64_t window = std::max<uint64_t>(
        4, std::min<uint64_t>(kWindow, (8u << 20) / event.Size()) / static_cast<uint64_t>(count));
    std::atomic<bool> stop{false};
    uint64_t sentBefore = 0;
    uint64_t receivedBefore = 0;
    for (int p = 0; p < count; ++p) {
        sentBefore += producers[p]->sent;
        receivedBefore += producers[p]->received;
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < count; ++p) {
        Producer* producer = producers[p].get();
        threads.emplace_back([&, producer] {
            // Events given up for lost after a long wait: dropped at the end of a burst, with no
            // later event to show the gap. Given back as the observer accounts for them.
            uint64_t givenUp = 0;
            auto stalledSince = Clock::now();
            while (!stop) {
                uint64_t inFlight = producer->InFlight();
                givenUp = std::min(givenUp, inFlight);
                if (inFlight - givenUp < window) {
                    producer->Send(event);
                    stalledSince = Clock::now();
                    continue;
                }
                uint64_t seen = producer->received.load();
                producer->AwaitArrival([&] { return stop || producer->received.load() != seen; });
                if (producer->received.load() != seen) {
                    stalledSince = Clock::now();
                } else if (Clock::now() - stalledSince > std::chrono::milliseconds(100)) {
                    givenUp = inFlight;
                }
            }
        });
    }
    auto received = [&] {
        uint64_t sum = 0;
        for (int p = 0; p < count; ++p) {
            sum += producers[p]->received.load();
        }
        return sum;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t before = received();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(MeasureSeconds()));
    uint64_t after = received();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    Settle(producers);
    Throughput result;
    result.eventsPerSecond = static_cast<double>(after - before) / elapsed;
    uint64_t sent = 0;
    for (int p = 0; p < count; ++p) {
        sent += producers[p]->sent;
    }
    result.lost = (sent - sentBefore) - (received() - receivedBefore);
    return result;
}

// One producer sends one event at a time and waits for it to arrive, with a pause of 0.2 to
// 1.2 ms between events; the observer takes the time from send to receive.
std::vector<int64_t> MeasureLatency(Producers& producers, Observer& observer, size_t frameBytes, int samples) {
    EventTemplate event(frameBytes);
    Producer& producer = *producers[0];
    observer.TakeLatencies();
    observer.RecordLatencies(true);
    uint32_t jitter = 12345;
    for (int i = 0; i < samples; ++i) {
        uint64_t before = producer.received.load();
        producer.Send(event);
        WaitUntil([&] { return producer.received.load() > before; }, std::chrono::seconds(1));
        jitter = jitter * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds(200 + (jitter >> 8) % 1000));
    }
    observer.RecordLatencies(false);
    return observer.TakeLatencies();
}

struct Latency {
    double p50Us = 0;
    double p99Us = 0;
};

Latency Percentiles(std::vector<int64_t> latencies) {
    Latency result;
    if (latencies.empty()) {
        return result;
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        size_t index = std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()));
        return latencies[index] / 1000.0;
    };
    result.p50Us = at(0.50);
    result.p99Us = at(0.99);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The two sides.

const int kProducerCounts[] = {1, 16};
const size_t kFrameSizes[] = {64, 1024, 65536};
const char* const kFrameNames[] = {"64 B", "1 KiB", "64 KiB"};
// Throughput and latency are measured in rounds that alternate between the two sides, so that
// both see the same load of the machine; the median round counts.
constexpr int kRounds = 5;
constexpr int kLatencySamplesPerRound = 300;

// One side under test: its process, the producers that feed it and the observer of its output.
class Side {
public:
    explicit Side(const char* name) : name(name) {}
    ~Side() {
        observer.reset();
        producers.clear();
        deviceEndpoints.clear();
        if (process) {
            StopProcess(*process);
        }
    }

    // The bare relay, connected to 16 producers.
    bool StartRelay(const std::string& directory) {
        std::vector<std::string> arguments = {SelfPath(), "--relay", directory + "/relay-endpoint"};
        for (int p = 0; p < kMaxProducers; ++p) {
            producers.push_back(std::make_unique<Producer>(context, p));
            producers.back()->socket.bind("tcp://127.0.0.1:*");
            producers.back()->SetChannel("benchChannel" + std::to_string(p), p + 1);
            arguments.push_back(producers.back()->socket.get(zmq::sockopt::last_endpoint));
        }
        process = std::make_unique<Process>(ProcessFactory(arguments).Spawn());
        std::string endpoint;
        if (!WaitUntil(
                [&] {
                    std::ifstream(directory + "/relay-endpoint") >> endpoint;
                    return !endpoint.empty();
                },
                std::chrono::seconds(10))) {
            std::fprintf(stderr, "the relay did not start\n");
            return false;
        }
        return Connect(endpoint);
    }

    // The server program with 16 producer devices, each mapped to a channel of its own.
    bool StartServer(const std::string& directory, const std::string& serverPath) {
        // The server runs on a copy of the manifests the repository ships.
        AMessagePipeRequestReply* pipe = bench::StartServerProgram(
            directory, serverPath, "benchdataroad",
            [](const std::string& data) {
                for (const char* manifest : {"ChannelManifest.json", "ChannelMixerManifest.json",
                                             "DeviceApplicationManifest.json", "DevicePropertyManifest.json"}) {
                    bench::CopyRepositoryManifest(data, manifest);
                }
            },
            process);
        if (pipe == nullptr) {
            return false;
        }
        for (int p = 0; p < kMaxProducers; ++p) {
            if (!AddServerProducer(pipe, p)) {
                return false;
            }
        }
        qz::tsy::GetServerDataEventBroadcastAddress broadcast;
        qz::tsy::GetServerDataEventBroadcastAddress::Reply broadcastAddress;
        return Ask(pipe, broadcast, broadcastAddress) && Connect(ConnectEndpoint(broadcastAddress.address()));
    }

    const char* name;
    zmq::context_t context{1};
    std::unique_ptr<Process> process;
    Producers producers;
    std::unique_ptr<Observer> observer;
    std::vector<zmq::socket_t> deviceEndpoints;

    // Figures: throughput per round, producer count and frame size; latencies per frame size.
    Throughput throughput[kRounds][2][3];
    std::vector<int64_t> latencies[3];
    double idleCpuPercent = 0;

private:
    bool Connect(const std::string& endpoint) {
        observer = std::make_unique<Observer>(context, endpoint, producers);
        if (!WaitForRoutes(producers)) {
            std::fprintf(stderr, "the %s passes no events\n", name);
            return false;
        }
        return true;
    }

    bool AddServerProducer(AMessagePipeRequestReply* pipe, int p) {
        const std::string channelName = "benchChannel" + std::to_string(p);
        bench::RegisteredProducer registered;
        if (!bench::RegisterProducer(pipe, context, deviceEndpoints, "benchProducer" + std::to_string(p), channelName,
                                     "Audio Buffer Data", true, registered)) {
            return false;
        }
        producers.push_back(std::make_unique<Producer>(context, p));
        producers.back()->socket.bind(
            ZMQMessagePipeProvider::MakeBindEndpoint(ConnectEndpoint(registered.listenerAddress)));
        producers.back()->SetChannel(channelName, registered.channelId);
        return true;
    }
};

void MeasureSides(Side* sides[2]) {
    for (Side* side : {sides[0], sides[1]}) {
        side->idleCpuPercent = IdleCpuPercent(static_cast<pid_t>(side->process->GetPid()), 3.0);
    }
    for (int round = 0; round < kRounds; ++round) {
        for (int c = 0; c < 2; ++c) {
            for (int s = 0; s < 3; ++s) {
                for (Side* side : {sides[0], sides[1]}) {
                    Throughput& figure = side->throughput[round][c][s];
                    figure = MeasureThroughput(side->producers, kProducerCounts[c], kFrameSizes[s]);
                    std::fprintf(stderr, "  round %d %-6s: %2d producer(s), %-6s %12.0f events/s\n", round + 1,
                                 side->name, kProducerCounts[c], kFrameNames[s], figure.eventsPerSecond);
                }
            }
        }
        for (int s = 0; s < 3; ++s) {
            for (Side* side : {sides[0], sides[1]}) {
                std::vector<int64_t> samples =
                    MeasureLatency(side->producers, *side->observer, kFrameSizes[s], kLatencySamplesPerRound);
                side->latencies[s].insert(side->latencies[s].end(), samples.begin(), samples.end());
            }
        }
    }
}

// The round with the median rate.
Throughput Median(const Side& side, int c, int s) {
    std::vector<Throughput> rounds;
    for (int round = 0; round < kRounds; ++round) {
        rounds.push_back(side.throughput[round][c][s]);
    }
    return bench::Median(rounds);
}

void PrintFigures(const Side& relay, const Side& server) {
    std::printf("\nThroughput (events/s, median of %d rounds; server/relay, goal >= 0.80)\n", kRounds);
    std::printf("  %-10s %-7s %12s %12s %7s   %s\n", "producers", "frames", "relay", "server", "ratio",
                "dropped by socket queues, relay/server");
    for (int c = 0; c < 2; ++c) {
        for (int s = 0; s < 3; ++s) {
            Throughput r = Median(relay, c, s);
            Throughput v = Median(server, c, s);
            std::printf("  %-10d %-7s %12.0f %12.0f %7.2f   %llu/%llu\n", kProducerCounts[c], kFrameNames[s],
                        r.eventsPerSecond, v.eventsPerSecond,
                        r.eventsPerSecond > 0 ? v.eventsPerSecond / r.eventsPerSecond : 0.0,
                        static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(v.lost));
        }
    }
    std::printf("\nLatency, one producer, send to receive (us, %d samples; server/relay, goal p50 <= 2.0)\n",
                kRounds * kLatencySamplesPerRound);
    std::printf("  %-7s %10s %10s %10s %10s %9s %9s\n", "frames", "relay p50", "server p50", "relay p99",
                "server p99", "p50 ratio", "p99 ratio");
    for (int s = 0; s < 3; ++s) {
        Latency r = Percentiles(relay.latencies[s]);
        Latency v = Percentiles(server.latencies[s]);
        std::printf("  %-7s %10.1f %10.1f %10.1f %10.1f %9.2f %9.2f\n", kFrameNames[s], r.p50Us, v.p50Us, r.p99Us,
                    v.p99Us, r.p50Us > 0 ? v.p50Us / r.p50Us : 0.0, r.p99Us > 0 ? v.p99Us / r.p99Us : 0.0);
    }
    std::printf("\nIdle CPU (%% of one core over 3 s, 16 producers connected; goal for the server < 2%%)\n");
    std::printf("  relay %.2f%%, server %.2f%%\n", relay.idleCpuPercent, server.idleCpuPercent);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--relay") == 0) {
        return RelayMain(argc, argv);
    }
    std::string directory;
    std::string serverPath;
    if (!bench::PrepareRun(argc, argv, "bench-dataroad", directory, serverPath)) {
        return 2;
    }

    bool ok;
    {
        Side relay("relay");
        Side server("server");
        ok = relay.StartRelay(directory) && server.StartServer(directory, serverPath);
        if (ok) {
            Side* sides[2] = {&relay, &server};
            MeasureSides(sides);
            PrintFigures(relay, server);
        }
    }
    ZMQMessageManager::GetInstance().Shutdown();
    bench::RemoveTree(directory);
    return ok ? 0 : 1;
}
