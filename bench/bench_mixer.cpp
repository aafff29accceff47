// Channel data through a mixed channel of the real server, beside an unmixed channel carrying the
// same total event rate, in one run.
//
// The server is the real program, started as a child with its own HOME, address, name, registry
// and manifests: the channel "plain" (no mixer) has one producer; the channel "mixed" names the
// test mixer plug-in built beside the program, set to pass every batch through unchanged, so that
// what is measured is the server's mixing road and not a mixing rule; it has two producers. The
// producers publish Integer events from one thread, in turn, with a bounded number of events in
// flight over all of them; an observer counts what comes out on the data-event broadcast address.
// Rounds alternate between the two channels, so both see the same load of the machine; the median
// round counts. Events sent but never seen are counted as lost.
//
// Usage: bench_mixer [path to the tessary program]
//   default: $TESSARY_BUILD_DIR/tessary/tessary, else ../tessary/tessary beside this program.
//   BENCH_SECONDS sets the measuring time of each round (default 1).

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "AMessageContext.h"
#include "AMessagePipeProvider.h"
#include "BenchSupport.h"
#include "EphemeralPort.h"
#include "ProcessFactory.h"
#include "ZMQMessageManager.h"
#include "ZMQMessagePipeEventSender.h"
#include "ZMQMessagePipeProvider.h"
#include "channels.pb.h"

namespace {

using bench::NowNs;
using bench::Throughput;
using bench::WaitUntil;

const char* const kEventType = "qz.ch.IntegerChannelDataEvent";
// Events in flight over all producers, well below a subscriber's 1000-message queue.
constexpr uint64_t kWindow = 128;
constexpr int kRounds = 5;

struct Producer {
    Producer(zmq::context_t& context, const std::string& listenerAddress, const std::string& channel, int32_t id)
        : socket(context, zmq::socket_type::pub) {
        socket.set(zmq::sockopt::linger, 0);
        socket.bind(ZMQMessagePipeProvider::MakeBindEndpoint(bench::ConnectEndpoint(listenerAddress)));
        zmq::message_t made = ZMQMessagePipeEventSender::MakeEventHeader(kEventType, channel, id);
        header.assign(static_cast<const char*>(made.data()), made.size());
    }
    void Send() {
        qz::ch::IntegerChannelDataEvent event;
        event.set_value(static_cast<int32_t>(sent));
        std::string payload = event.SerializeAsString();
        zmq::message_t head(header.data(), header.size());
        socket.send(head, zmq::send_flags::sndmore);
        socket.send(zmq::message_t(payload.data(), payload.size()), zmq::send_flags::none);
        ++sent;
    }
    zmq::socket_t socket;
    std::string header;
    uint64_t sent = 0;
};

// Counts every Integer event published by the server.
class Observer {
public:
    Observer(zmq::context_t& context, const std::string& endpoint) : socket(context, zmq::socket_type::sub) {
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvhwm, 0);
        socket.set(zmq::sockopt::subscribe, kEventType);
        socket.set(zmq::sockopt::rcvtimeo, 50);
        socket.connect(endpoint);
        thread = std::thread([this] { Run(); });
    }
    ~Observer() {
        stopping = true;
        thread.join();
    }
    std::atomic<uint64_t> received{0};
    std::atomic<int64_t> lastArrivalNs{0};

private:
    void Run() {
        while (!stopping) {
            zmq::message_t frame;
            if (!socket.recv(frame)) {
                continue;
            }
            while (frame.more()) {
                if (!socket.recv(frame)) {
                    break;
                }
            }
            lastArrivalNs = NowNs();
            received.fetch_add(1);
        }
    }
    zmq::socket_t socket;
    std::atomic<bool> stopping{false};
    std::thread thread;
};


// Waits until nothing more arrives for 300 ms.
void Settle(Observer& observer) {
    uint64_t last = observer.received.load();
    WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            uint64_t now = observer.received.load();
            bool settled = now == last;
            last = now;
            return settled;
        },
        std::chrono::seconds(10));
}

// The producers send in turn for the measuring time, never more than the window ahead of what
// the observer has seen.
Throughput Measure(std::vector<Producer*> producers, Observer& observer, double seconds) {
    Settle(observer);
    const uint64_t startReceived = observer.received.load();
    uint64_t sent = 0;
    const int64_t start = NowNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    size_t next = 0;
    while (NowNs() < end) {
        if (sent - (observer.received.load() - startReceived) >= kWindow) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            continue;
        }
        producers[next]->Send();
        next = (next + 1) % producers.size();
        ++sent;
    }
    Settle(observer);
    const uint64_t delivered = observer.received.load() - startReceived;
    Throughput figure;
    const double elapsed = static_cast<double>(observer.lastArrivalNs.load() - start) / 1e9;
    figure.eventsPerSecond = elapsed > 0 ? static_cast<double>(delivered) / elapsed : 0;
    figure.lost = sent > delivered ? sent - delivered : 0;
    return figure;
}

// Sends from the producer until the observer sees its events come out: the server's subscription
// to a new publisher takes a moment.
bool WaitForRoute(Producer& producer, Observer& observer) {
    return WaitUntil(
        [&] {
            uint64_t before = observer.received.load();
            producer.Send();
            return WaitUntil([&] { return observer.received.load() > before; }, std::chrono::milliseconds(20));
        },
        std::chrono::seconds(20));
}

class Server {
public:
    ~Server() {
        observer.reset();
        producers.clear();
        endpoints.clear();
        if (process) {
            bench::StopProcess(*process);
        }
    }

    bool Start(const std::string& directory, const std::string& serverPath) {
        AMessagePipeRequestReply* pipe = bench::StartServerProgram(
            directory, serverPath, "benchmixer",
            [](const std::string& data) {
                bench::CopyRepositoryManifest(data, "DeviceApplicationManifest.json");
                bench::CopyRepositoryManifest(data, "DevicePropertyManifest.json");
                std::ofstream(data + "/ChannelMixerManifest.json") << R"({"ManifestType": "TSYChannelMixer",
                    "Mixers": [{"Name": "passthrough", "SharedObject": "TestMixer"}]})";
                std::ofstream(data + "/ChannelManifest.json") << R"({"ManifestType": "TSYChannel", "Channels": [
                    {"ChannelName": "plain", "ChannelType": "Integer"},
                    {"ChannelName": "mixed", "ChannelType": "Integer", "Mixer": "passthrough",
                     "MixerSettings": {"mode": "pass"}}]})";
            },
            process);
        if (pipe == nullptr) {
            return false;
        }
        const std::pair<const char*, const char*> devices[] = {
            {"plainProducer", "plain"}, {"mixedProducerA", "mixed"}, {"mixedProducerB", "mixed"}};
        for (const auto& device : devices) {
            bench::RegisteredProducer registered;
            if (!bench::RegisterProducer(pipe, context, endpoints, device.first, device.second, "Integer", false,
                                         registered)) {
                return false;
            }
            qz::tsy::AddChannelMappings map;
            qz::tsy::DeviceAndChannel* pair = map.add_mappings();
            pair->set_device_name(device.first);
            pair->set_channel_name(device.second);
            qz::tsy::AddChannelMappings::Reply mapped;
            if (!bench::Ask(pipe, map, mapped)) {
                return false;
            }
            producers.push_back(
                std::make_unique<Producer>(context, registered.listenerAddress, device.second, registered.channelId));
        }
        qz::tsy::GetServerDataEventBroadcastAddress broadcast;
        qz::tsy::GetServerDataEventBroadcastAddress::Reply broadcastAddress;
        if (!bench::Ask(pipe, broadcast, broadcastAddress)) {
            return false;
        }
        observer = std::make_unique<Observer>(context, bench::ConnectEndpoint(broadcastAddress.address()));
        for (auto& producer : producers) {
            if (!WaitForRoute(*producer, *observer)) {
                std::fprintf(stderr, "the server passes no events of %s\n", producer->header.c_str());
                return false;
            }
        }
        return true;
    }

    zmq::context_t context{1};
    std::unique_ptr<Process> process;
    std::vector<zmq::socket_t> endpoints;
    std::vector<std::unique_ptr<Producer>> producers;  // plain, then the two of mixed
    std::unique_ptr<Observer> observer;
};

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    std::string serverPath;
    if (!bench::PrepareRun(argc, argv, "bench-mixer", directory, serverPath)) {
        return 2;
    }
    bool ok;
    {
        Server server;
        ok = server.Start(directory, serverPath);
        if (ok) {
            const double seconds = bench::MeasureSeconds();
            std::vector<Throughput> plain;
            std::vector<Throughput> mixed;
            for (int round = 0; round < kRounds; ++round) {
                plain.push_back(Measure({server.producers[0].get()}, *server.observer, seconds));
                mixed.push_back(
                    Measure({server.producers[1].get(), server.producers[2].get()}, *server.observer, seconds));
                std::fprintf(stderr, "  round %d: plain %10.0f events/s, mixed %10.0f events/s\n", round + 1,
                             plain.back().eventsPerSecond, mixed.back().eventsPerSecond);
            }
            Throughput p = bench::Median(plain);
            Throughput m = bench::Median(mixed);
            std::printf("\nIntegers through the server (events/s, median of %d rounds of %.1f s; %llu in flight)\n",
                        kRounds, seconds, static_cast<unsigned long long>(kWindow));
            std::printf("  %-44s %12s %8s\n", "channel", "events/s", "lost");
            std::printf("  %-44s %12.0f %8llu\n", "plain: one producer, no mixer", p.eventsPerSecond,
                        static_cast<unsigned long long>(p.lost));
            std::printf("  %-44s %12.0f %8llu\n", "mixed: two producers, pass-through mixer", m.eventsPerSecond,
                        static_cast<unsigned long long>(m.lost));
            std::printf("\nCost of the mixed road (plain/mixed events/s, goal <= 1.20): %.2f\n",
                        m.eventsPerSecond > 0 ? p.eventsPerSecond / m.eventsPerSecond : 0.0);
        }
    }
    ZMQMessageManager::GetInstance().Shutdown();
    bench::RemoveTree(directory);
    return ok ? 0 : 1;
}
