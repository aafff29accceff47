// Channel data through the real server, beside a bare ZeroMQ relay measured the same way in the
// same run.
//
// Producers are processes of their own that publish audio-buffer events as fast as their socket
// takes them, and block rather than drop when a subscriber's queue is full. One observer with
// ZeroMQ's default receive queue reads what comes out as fast as it can and counts the events
// that never arrive by their sequence numbers. The bare relay is a child process with one poll
// loop: it receives from every producer, keeps the latest message of every channel and republishes
// it at once. The server is the real program, started as a child with its own HOME, address, name
// and registry; its producers are registered sparse devices mapped to their own channels.
//
// Measured for both, with 1 and 16 producers and 64 B, 1 KiB and 64 KiB frames: delivered events
// per second, the share of sent events never delivered, the CPU the relay or server spends per
// delivered event; the latency from a producer's send to the observer's receive (p50, p99; events
// sent one at a time with a pause between them so that the loop goes idle as it would between
// real events); and the CPU an idle process uses. Both sides and their ratios are printed.
//
// Usage: bench_dataroad [path to the tessary program]
//   default: $TESSARY_BUILD_DIR/tessary/tessary, else ../tessary/tessary beside this program.
//   BENCH_SECONDS sets the measuring time of each throughput figure (default 1).
//   BENCH_SERVER_ENV adds NAME=value words to the server's environment, for experiments.
//
// bench_dataroad --count <frame bytes> <events> [path to the tessary program]
//   For an outside profiler: starts the server with its producers, prints its process id, waits
//   for a line on the standard input, has one producer send that many events, waits until the
//   observer has them all (or they are seen lost), prints what arrived, and waits for another line
//   before it stops the server and prints its standard error. The path may name a wrapper that
//   runs the program under a profiler.

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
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
using bench::WaitUntil;

const char* const kEventType = "qz.ch.AudioBufferChannelDataEvent";
constexpr int kMaxProducers = 16;
constexpr uint64_t kProbe = ~0ull;
// The scheduling priority of a producer process (niceness: higher yields more).
constexpr int kProducerNice = 10;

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

// Time all threads of a process have run, in seconds, to the nanosecond where the kernel keeps
// scheduler statistics (the clock ticks of CpuSeconds are 10 ms: a third of a percent over 3 s);
// CpuSeconds where it does not.
double RunSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return CpuSeconds(pid);
    }
    double seconds = 0;
    bool read = false;
    while (dirent* task = readdir(directory)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        std::ifstream stat(tasks + "/" + task->d_name + "/schedstat");
        uint64_t nanoseconds = 0;
        if (stat >> nanoseconds) {
            seconds += static_cast<double>(nanoseconds) / 1e9;
            read = true;
        }
    }
    closedir(directory);
    return read ? seconds : CpuSeconds(pid);
}

// Percentage of one core a process uses over a few seconds.
double IdleCpuPercent(pid_t pid, double seconds) {
    double before = RunSeconds(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (RunSeconds(pid) - before) / elapsed;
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

// One producer, run as a child process: bench_dataroad --producer <endpoint file> <bind endpoint>
// <index> <channel name> <channel id>. It publishes on an XPUB socket that blocks instead of
// dropping when a subscriber's queue is full, as a producer that must not lose data would, and
// takes its orders on a request socket of its own:
//   "run <frame bytes> <ms>"  send as fast as the socket takes for that long; answers its total sent
//   "one <frame bytes>"       send one event; answers its total sent
//   "count <frame bytes> <n>" send n events as fast as the socket takes; answers its total sent
//   "probe"                   send one probe event (not counted)
//   "quit"
// Sequence numbers run on across the orders, so that the observer tells a dropped event (a gap)
// from one still on its way.
int ProducerMain(int argc, char** argv) {
    if (argc < 7) {
        return 2;
    }
    // Sixteen producers that never wait would take every core of a smaller machine, and the one
    // observer thread, which has to keep up with all of them, would get a sliver of one: the loss
    // measured would be the observer's starvation, on the relay's side as on the server's. The
    // producers yield to everything else; they still fill whatever CPU is left.
    if (setpriority(PRIO_PROCESS, 0, kProducerNice) != 0) {
        std::perror("setpriority");
    }
    const std::string file = argv[2];
    const uint32_t index = static_cast<uint32_t>(std::stoul(argv[4]));
    zmq::message_t made = ZMQMessagePipeEventSender::MakeEventHeader(kEventType, argv[5], std::stoi(argv[6]));
    const std::string header(static_cast<const char*>(made.data()), made.size());
    zmq::context_t context(1);
    zmq::socket_t data(context, zmq::socket_type::xpub);
    data.set(zmq::sockopt::linger, 0);
    data.set(zmq::sockopt::xpub_nodrop, 1);
    data.bind(argv[3]);
    zmq::socket_t control(context, zmq::socket_type::rep);
    control.set(zmq::sockopt::linger, 0);
    control.bind("tcp://127.0.0.1:*");
    {
        std::ofstream(file + ".tmp") << control.get(zmq::sockopt::last_endpoint) << " "
                                     << data.get(zmq::sockopt::last_endpoint) << "\n";
        std::rename((file + ".tmp").c_str(), file.c_str());
    }
    uint64_t sent = 0;
    auto send = [&](const EventTemplate& event, uint64_t sequence) {
        // Subscriptions arrive on the data socket; read them so they do not pile up.
        zmq::message_t subscription;
        while (data.recv(subscription, zmq::recv_flags::dontwait)) {
        }
        zmq::message_t head(header.data(), header.size());
        data.send(head, zmq::send_flags::sndmore);
        data.send(event.Make(index, sequence, NowNs()), zmq::send_flags::none);
    };
    while (true) {
        zmq::message_t order;
        if (!control.recv(order, zmq::recv_flags::none)) {
            continue;
        }
        std::istringstream words(order.to_string());
        std::string word;
        words >> word;
        if (word == "quit") {
            control.send(zmq::str_buffer("bye"), zmq::send_flags::none);
            return 0;
        }
        if (word == "probe") {
            send(EventTemplate(64), kProbe);
        } else if (word == "one") {
            size_t bytes = 64;
            words >> bytes;
            send(EventTemplate(bytes), sent++);
        } else if (word == "count") {
            size_t bytes = 64;
            uint64_t events = 0;
            words >> bytes >> events;
            EventTemplate event(bytes);
            for (uint64_t i = 0; i < events; ++i) {
                send(event, sent++);
            }
        } else if (word == "run") {
            size_t bytes = 64;
            int64_t ms = 0;
            words >> bytes >> ms;
            EventTemplate event(bytes);
            const int64_t end = NowNs() + ms * 1000000;
            while (NowNs() < end) {
                for (int i = 0; i < 16; ++i) {
                    send(event, sent++);
                }
            }
        }
        const std::string answer = std::to_string(sent);
        control.send(zmq::buffer(answer), zmq::send_flags::none);
    }
}

// The bench's end of one producer process, and what the observer counted of it.
struct Producer {
    Producer(zmq::context_t& context, uint32_t index) : index(index), control(context, zmq::socket_type::req) {
        control.set(zmq::sockopt::linger, 0);
    }
    ~Producer() {
        if (process) {
            Order("quit", 1000);
            StopProcess(*process);
        }
    }
    // Starts the process, its data socket bound to `bindEndpoint`; false when it does not come up.
    bool Start(const std::string& directory, const std::string& bindEndpoint, const std::string& channelName,
               int32_t channelId) {
        const std::string file = directory + "/producer-" + std::to_string(getpid()) + "-" +
                                 std::to_string(reinterpret_cast<uintptr_t>(this));
        process = std::make_unique<Process>(ProcessFactory({SelfPath(), "--producer", file, bindEndpoint,
                                                            std::to_string(index), channelName,
                                                            std::to_string(channelId)})
                                                .Spawn());
        std::string controlEndpoint;
        if (!WaitUntil(
                [&] {
                    std::ifstream(file) >> controlEndpoint >> dataEndpoint;
                    return !dataEndpoint.empty();
                },
                std::chrono::seconds(10))) {
            std::fprintf(stderr, "producer %u did not start\n", index);
            return false;
        }
        ::remove(file.c_str());
        control.connect(controlEndpoint);
        return true;
    }
    // Sends an order and takes its answer (the producer's total sent, when it gives one).
    void Post(const std::string& order) { control.send(zmq::buffer(order), zmq::send_flags::none); }
    bool Collect(int timeoutMs) {
        zmq_pollitem_t item{control.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeoutMs) <= 0) {
            return false;
        }
        zmq::message_t answer;
        if (!control.recv(answer, zmq::recv_flags::none)) {
            return false;
        }
        const std::string text = answer.to_string();
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
            sent = std::stoull(text);
        }
        return true;
    }
    bool Order(const std::string& order, int timeoutMs) {
        Post(order);
        return Collect(timeoutMs);
    }
    // Sent events neither received nor known to be lost.
    uint64_t InFlight() const { return sent.load() - received.load() - lost.load(); }

    // Called by the observer thread for each event of this producer.
    void Arrived(uint64_t sequence) {
        if (sequence > expected) {
            // A queue on the way dropped these.
            lost.fetch_add(sequence - expected);
        }
        expected = sequence + 1;
        received.fetch_add(1);
    }

    uint32_t index;
    zmq::socket_t control;
    std::unique_ptr<Process> process;
    std::string dataEndpoint;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> lost{0};
    uint64_t expected = 0;  // observer thread only
    std::atomic<bool> probeSeen{false};
};

using Producers = std::vector<std::unique_ptr<Producer>>;

class Observer {
public:
    Observer(zmq::context_t& context, const std::string& endpoint, Producers& producers)
        : producers(producers), socket(context, zmq::socket_type::sub) {
        socket.set(zmq::sockopt::linger, 0);
        // ZeroMQ's default receive queue, as an ordinary observer has.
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
    return WaitUntil(
        [&] {
            bool all = true;
            for (auto& producer : producers) {
                if (!producer->probeSeen) {
                    producer->Order("probe", 5000);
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

uint64_t TotalReceived(const Producers& producers, int count) {
    uint64_t sum = 0;
    for (int p = 0; p < count; ++p) {
        sum += producers[p]->received.load();
    }
    return sum;
}

// Waits until every sent event arrived or was seen lost, or nothing more arrives for a second:
// the next figure must not be measured behind this one's backlog.
void Settle(Producers& producers, int count) {
    uint64_t last = TotalReceived(producers, count);
    auto lastProgress = Clock::now();
    WaitUntil(
        [&] {
            bool done = true;
            for (int p = 0; p < count; ++p) {
                done = done && producers[p]->InFlight() == 0;
            }
            const uint64_t now = TotalReceived(producers, count);
            if (now != last) {
                last = now;
                lastProgress = Clock::now();
            }
            return done || Clock::now() - lastProgress > std::chrono::seconds(1);
        },
        std::chrono::seconds(60));
}

// One case on one side: delivered events per second, share of sent events never delivered, and
// the CPU the side's process spent per delivered event.
struct Figure {
    double eventsPerSecond = 0;
    uint64_t sent = 0;
    uint64_t lost = 0;
    double cpuUsPerEvent = 0;
    double LossPercent() const { return sent > 0 ? 100.0 * static_cast<double>(lost) / sent : 0.0; }
};

// Every producer sends as fast as its socket takes for a warm-up and then the measured time; the
// rate is what the observer received in the measured time, the CPU that of `side` in that time.
Figure MeasureThroughput(Producers& producers, int count, size_t frameBytes, pid_t side) {
    constexpr int kWarmUpMs = 300;
    const int measureMs = static_cast<int>(MeasureSeconds() * 1000);
    uint64_t sentBefore = 0;
    for (int p = 0; p < count; ++p) {
        sentBefore += producers[p]->sent;
    }
    const uint64_t receivedBefore = TotalReceived(producers, count);
    const std::string order = "run " + std::to_string(frameBytes) + " " + std::to_string(kWarmUpMs + measureMs);
    for (int p = 0; p < count; ++p) {
        producers[p]->Post(order);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kWarmUpMs));
    const uint64_t before = TotalReceived(producers, count);
    const double cpuBefore = CpuSeconds(side);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(measureMs));
    const uint64_t after = TotalReceived(producers, count);
    const double cpuAfter = CpuSeconds(side);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int p = 0; p < count; ++p) {
        if (!producers[p]->Collect(60000)) {
            std::fprintf(stderr, "producer %d did not answer\n", p);
        }
    }
    Settle(producers, count);
    Figure result;
    result.eventsPerSecond = static_cast<double>(after - before) / elapsed;
    result.cpuUsPerEvent = after > before ? 1e6 * (cpuAfter - cpuBefore) / static_cast<double>(after - before) : 0;
    uint64_t sent = 0;
    for (int p = 0; p < count; ++p) {
        sent += producers[p]->sent;
    }
    result.sent = sent - sentBefore;
    const uint64_t received = TotalReceived(producers, count) - receivedBefore;
    result.lost = result.sent > received ? result.sent - received : 0;
    return result;
}

// One producer sends one event at a time and waits for it to arrive, with a pause of 0.2 to
// 1.2 ms between events; the observer takes the time from send to receive.
std::vector<int64_t> MeasureLatency(Producers& producers, Observer& observer, size_t frameBytes, int samples) {
    Producer& producer = *producers[0];
    const std::string order = "one " + std::to_string(frameBytes);
    observer.TakeLatencies();
    observer.RecordLatencies(true);
    uint32_t jitter = 12345;
    for (int i = 0; i < samples; ++i) {
        uint64_t before = producer.received.load();
        producer.Order(order, 5000);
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
// BENCH_ROUNDS asks for fewer rounds, for quick experiments.
int Rounds() {
    const char* text = std::getenv("BENCH_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 && rounds < kRounds ? rounds : kRounds;
}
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
            if (!producers.back()->Start(directory, "tcp://127.0.0.1:*", "benchChannel" + std::to_string(p), p + 1)) {
                return false;
            }
            arguments.push_back(producers.back()->dataEndpoint);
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
            bench::CopyRepositoryManifests,
            process);
        if (pipe == nullptr) {
            return false;
        }
        for (int p = 0; p < kMaxProducers; ++p) {
            if (!AddServerProducer(pipe, directory, p)) {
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
    Figure throughput[kRounds][2][3];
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

    bool AddServerProducer(AMessagePipeRequestReply* pipe, const std::string& directory, int p) {
        const std::string channelName = "benchChannel" + std::to_string(p);
        bench::RegisteredProducer registered;
        if (!bench::RegisterProducer(pipe, context, deviceEndpoints, "benchProducer" + std::to_string(p), channelName,
                                     "Audio Buffer Data", true, registered)) {
            return false;
        }
        producers.push_back(std::make_unique<Producer>(context, p));
        return producers.back()->Start(
            directory, ZMQMessagePipeProvider::MakeBindEndpoint(ConnectEndpoint(registered.listenerAddress)),
            channelName, registered.channelId);
    }
};

void MeasureSides(Side* sides[2]) {
    for (Side* side : {sides[0], sides[1]}) {
        side->idleCpuPercent = IdleCpuPercent(static_cast<pid_t>(side->process->GetPid()), 3.0);
    }
    for (int round = 0; round < Rounds(); ++round) {
        for (int c = 0; c < 2; ++c) {
            for (int s = 0; s < 3; ++s) {
                for (Side* side : {sides[0], sides[1]}) {
                    Figure& figure = side->throughput[round][c][s];
                    figure = MeasureThroughput(side->producers, kProducerCounts[c], kFrameSizes[s],
                                               static_cast<pid_t>(side->process->GetPid()));
                    std::fprintf(stderr,
                                 "  round %d %-6s: %2d producer(s), %-6s %12.0f events/s, lost %5.1f%%, "
                                 "%7.2f us CPU/event\n",
                                 round + 1, side->name, kProducerCounts[c], kFrameNames[s], figure.eventsPerSecond,
                                 figure.LossPercent(), figure.cpuUsPerEvent);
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

// The round with the median rate, with the events sent and lost over all rounds and the median
// CPU per event.
Figure Median(const Side& side, int c, int s) {
    std::vector<Figure> rounds;
    for (int round = 0; round < Rounds(); ++round) {
        rounds.push_back(side.throughput[round][c][s]);
    }
    std::vector<double> cpu;
    for (const Figure& round : rounds) {
        cpu.push_back(round.cpuUsPerEvent);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(rounds.begin(), rounds.end(),
              [](const Figure& a, const Figure& b) { return a.eventsPerSecond < b.eventsPerSecond; });
    Figure median = rounds[rounds.size() / 2];
    median.cpuUsPerEvent = cpu[cpu.size() / 2];
    median.sent = 0;
    median.lost = 0;
    for (const Figure& round : rounds) {
        median.sent += round.sent;
        median.lost += round.lost;
    }
    return median;
}

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

void PrintFigures(const Side& relay, const Side& server) {
    std::printf("\nDelivered events/s (median of %d rounds), loss (all rounds) and CPU per delivered event (median)\n",
                Rounds());
    std::printf("Goals: no loss where the relay loses none; throughput ratio >= 0.80; CPU ratio <= 1.25 (64 B, 1 KiB)\n");
    std::printf("  %-9s %-7s %11s %11s %6s %9s %9s %9s %9s %6s\n", "producers", "frames", "relay ev/s", "server ev/s",
                "ratio", "relay lost", "srv lost", "relay us", "srv us", "ratio");
    for (int c = 0; c < 2; ++c) {
        for (int s = 0; s < 3; ++s) {
            Figure r = Median(relay, c, s);
            Figure v = Median(server, c, s);
            std::printf("  %-9d %-7s %11.0f %11.0f %6.2f %8.2f%% %8.2f%% %9.2f %9.2f %6.2f\n", kProducerCounts[c],
                        kFrameNames[s], r.eventsPerSecond, v.eventsPerSecond,
                        Ratio(v.eventsPerSecond, r.eventsPerSecond), r.LossPercent(), v.LossPercent(),
                        r.cpuUsPerEvent, v.cpuUsPerEvent, Ratio(v.cpuUsPerEvent, r.cpuUsPerEvent));
        }
    }
    std::printf("\nAdded latency, one producer, send to receive (us, %d samples; server/relay)\n",
                Rounds() * kLatencySamplesPerRound);
    std::printf("  %-7s %10s %10s %10s %10s %9s %9s\n", "frames", "relay p50", "server p50", "relay p99",
                "server p99", "p50 ratio", "p99 ratio");
    for (int s = 0; s < 3; ++s) {
        Latency r = Percentiles(relay.latencies[s]);
        Latency v = Percentiles(server.latencies[s]);
        std::printf("  %-7s %10.1f %10.1f %10.1f %10.1f %9.2f %9.2f\n", kFrameNames[s], r.p50Us, v.p50Us, r.p99Us,
                    v.p99Us, Ratio(v.p50Us, r.p50Us), Ratio(v.p99Us, r.p99Us));
    }
    std::printf("\nIdle CPU (%% of one core over 3 s, 16 producers connected; goal for the server < 2%%)\n");
    std::printf("  relay %.2f%%, server %.2f%%\n", relay.idleCpuPercent, server.idleCpuPercent);
}

// bench_dataroad --count <frame bytes> <events> [server]: see the top of this file.
int CountMain(int argc, char** argv) {
    const size_t frameBytes = std::stoul(argv[2]);
    const uint64_t events = std::stoull(argv[3]);
    std::string directory;
    std::string serverPath;
    if (!bench::PrepareRun(argc - 3, argv + 3, "bench-dataroad", directory, serverPath)) {
        return 2;
    }
    bool ok;
    {
        Side server("server");
        ok = server.StartServer(directory, serverPath);
        if (ok) {
            std::printf("server pid %lld\n", static_cast<long long>(server.process->GetPid()));
            std::fflush(stdout);
            std::string line;
            std::getline(std::cin, line);
            Producer& producer = *server.producers[0];
            const uint64_t receivedBefore = producer.received.load();
            const uint64_t sentBefore = producer.sent.load();
            ok = producer.Order("count " + std::to_string(frameBytes) + " " + std::to_string(events), 600000);
            Settle(server.producers, 1);
            std::printf("sent %llu received %llu lost %llu\n",
                        static_cast<unsigned long long>(producer.sent.load() - sentBefore),
                        static_cast<unsigned long long>(producer.received.load() - receivedBefore),
                        static_cast<unsigned long long>(producer.lost.load()));
            std::fflush(stdout);
            std::getline(std::cin, line);
            // The server's warnings and errors (drops it counted itself among them).
            StopProcess(*server.process);
            std::fprintf(stderr, "%s", server.process->Wait(0).standardError.c_str());
        }
    }
    ZMQMessageManager::GetInstance().Shutdown();
    bench::RemoveTree(directory);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--relay") == 0) {
        return RelayMain(argc, argv);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--producer") == 0) {
        return ProducerMain(argc, argv);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--count") == 0) {
        return CountMain(argc, argv);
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
