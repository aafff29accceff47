// Event throughput and request/reply latency through the project's pipes, beside the same
// traffic on bare ZeroMQ sockets, in one run. Prints the figures and the ratios (pipes / bare).
//
// Events: a publisher thread sends N two-frame events (header + payload copied from a buffer, as
// encoding does) to a subscriber. The high-water marks are lifted so that PUB/SUB drops nothing,
// and a window of acknowledgements bounds what is in flight, the same way for both. Requests: a client sends three-frame requests to a replying thread and
// waits for each reply; the client uses the project's usual finite time-out, the bare client
// blocks.
//
//   bench_transport [events-per-size] [round-trips]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "Logger.h"
#include "MessageTimeout.h"
#include "MessageUtils.h"
#include "ZMQChannelMessage.h"
#include "ZMQMessage.h"
#include "ZMQMessageContext.h"
#include "ZMQMessagePipeBase.h"
#include "ZMQMessagePipeEventListener.h"
#include "ZMQMessagePipeEventSender.h"
#include "ZMQMessagePipeProvider.h"
#include "tsyrequests.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kEventType = "qz.ch.IntegerChannelDataEvent";
const std::string kChannel = "head";
const std::string kRequestType = "qz.tsy.GetVersion";
const std::string kReplyType = "qz.tsy.GetVersion.Reply";
// At most this many payload bytes in flight (at least kMinWindow events), acknowledged in
// quarters of the window: enough that the sender rarely waits, bounded so memory stays small.
constexpr size_t kWindowBytes = 8 << 20;
constexpr int kMinWindow = 64;

// Converts any clock duration to floating-point seconds, so all rates and microsecond latencies
// are computed from one representation.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Flow control shared by both variants: the receiver acknowledges every quarter window.
class AckChannel {
public:
    // The window is a count of events: kWindowBytes / payloadSize, but never below kMinWindow. For
    // 64-byte payloads that is 8388608 / 64 = 131072 events, acknowledged every 32768. For
    // 65536-byte payloads it is 128 events, acknowledged every 32.
    AckChannel(zmq::context_t& context, size_t payloadSize)
        : window(std::max<int>(kMinWindow, static_cast<int>(kWindowBytes / payloadSize))),
          ackEvery(window / 4),
          receiverSide(context, zmq::socket_type::pair),
          senderSide(context, zmq::socket_type::pair) {
        // Each channel binds its own numbered inproc name, so the channels of successive runs in
        // the same context never ask for an endpoint that is already bound.
        static int channels = 0;
        std::string endpoint = "inproc://bench-acks-" + std::to_string(++channels);
        receiverSide.bind(endpoint);
        senderSide.connect(endpoint);
    }
    // Called for every event received.
    void Received(int received) {
        // Only multiples of ackEvery send anything, and the message carries the running count
        // itself. The sender can therefore copy it straight into acknowledged without adding up
        // individual acknowledgements.
        if (received % ackEvery == 0) {
            receiverSide.send(zmq::buffer(&received, sizeof received));
        }
    }
    // Blocks until fewer than a window of events are unacknowledged.
    void WaitForRoom(int sent) {
        // For example, with a window of 128 and acknowledgements every 32, the sender stops at
        // event 128 until the count 32 arrives. Then 128 - 32 = 96 is below 128 and it proceeds.
        while (sent - acknowledged >= window) {
            zmq::message_t ack;
            (void)senderSide.recv(ack);
            std::memcpy(&acknowledged, ack.data(), sizeof acknowledged);
        }
    }

private:
    // window and ackEvery are fixed at construction. receiverSide is used only by the receiving
    // thread and senderSide only by the sending thread, so neither ZeroMQ socket is shared between
    // threads.
    const int window;
    const int ackEvery;
    zmq::socket_t receiverSide;
    zmq::socket_t senderSide;
    // The highest count the receiver has reported. It is read and written only by WaitForRoom, on
    // the sender's thread.
    int acknowledged = 0;
};

struct EventFigures {
    double messagesPerSecond;
    double megabytesPerSecond;
};

// For example, 200000 events of 64 bytes in 2 s give 100000 messages per second and 200000 * 64 /
// 2 / 1e6 = 6.4 MB/s.
EventFigures Figures(int count, size_t size, Clock::duration elapsed) {
    double seconds = Seconds(elapsed);
    return {count / seconds, count * static_cast<double>(size) / seconds / 1e6};
}

EventFigures BareEvents(zmq::context_t& context, const std::string& endpoint, size_t size, int count) {
    zmq::socket_t publisher(context, zmq::socket_type::pub);
    // Linger 0 lets the sockets close at the end of the run without waiting on frames still
    // queued.
    publisher.set(zmq::sockopt::linger, 0);
    // A high-water mark of 0 means no limit, so PUB never drops; only the AckChannel window bounds
    // memory.
    publisher.set(zmq::sockopt::sndhwm, 0);
    publisher.bind(endpoint);
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::linger, 0);
    // The empty prefix subscribes to every message.
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.set(zmq::sockopt::rcvhwm, 0);
    subscriber.connect(endpoint);
    AckChannel acks(context, size);
    std::string payload(size, 'p');
    zmq::message_t header = ZMQMessagePipeEventSender::MakeEventHeader(kEventType, kChannel, 1);
    // The header is encoded once and kept as bytes, so each event costs only copies of the header
    // and payload, not a fresh encoding.
    std::string headerBytes(static_cast<const char*>(header.data()), header.size());

    // Wait until the subscription has reached the publisher.
    zmq::message_t frame;
    // PUB discards everything sent before the subscription has arrived. Probe events are therefore
    // repeated every millisecond until the subscriber sees any frame. The comma expression makes
    // the sleep happen only when nothing was received.
    do {
        publisher.send(zmq::buffer(headerBytes), zmq::send_flags::sndmore);
        publisher.send(zmq::buffer(payload), zmq::send_flags::none);
    } while (!subscriber.recv(frame, zmq::recv_flags::dontwait) &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(1)), true));
    // Drains the remaining probe frames without blocking before timing starts.
    while (subscriber.recv(frame, zmq::recv_flags::dontwait)) {
    }

    // The clock starts before the sender thread is created and stops at the receiver after the
    // last event. Thread start-up is inside the measurement, and the join is not.
    auto start = Clock::now();
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            acks.WaitForRoom(i);
            // message_t built from a pointer and size copies the bytes, so every event pays one
            // copy of header and payload.
            zmq::message_t head(headerBytes.data(), headerBytes.size());
            zmq::message_t body(payload.data(), payload.size());
            publisher.send(head, zmq::send_flags::sndmore);
            publisher.send(body, zmq::send_flags::none);
        }
    });
    int received = 0;
    while (received < count) {
        zmq::message_t head;
        zmq::message_t body;
        (void)subscriber.recv(head);
        if (!head.more()) {
            continue;  // a leftover of the handshake
        }
        (void)subscriber.recv(body);
        // Counts are 1-based, so the acknowledgement for a full quarter window is sent after
        // exactly ackEvery events.
        acks.Received(++received);
    }
    auto elapsed = Clock::now() - start;
    sender.join();
    return Figures(count, size, elapsed);
}

// The pipes are made here rather than by the provider only to lift the high-water marks before
// binding and connecting, as for the bare sockets.
EventFigures PipeEvents(ZMQMessageContext& context, const std::string& endpoint, size_t size, int count) {
    // The sockets are configured here and then moved into the sender and listener, which take them
    // over.
    zmq::socket_t publisher(*context.GetZmqContext(), zmq::socket_type::pub);
    publisher.set(zmq::sockopt::sndhwm, 0);
    publisher.bind(endpoint);
    zmq::socket_t subscriber(*context.GetZmqContext(), zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::rcvhwm, 0);
    subscriber.connect(endpoint);
    MessageAddress address(MessageAddressKind::LOOPBACK, endpoint);
    auto sender = std::make_unique<ZMQMessagePipeEventSender>(&context, address, std::move(publisher));
    auto listener = std::make_unique<ZMQMessagePipeEventListener>(&context, address, std::move(subscriber));
    // The empty subscription passes every event, matching the bare subscriber.
    listener->Subscribe("");
    AckChannel acks(*context.GetZmqContext(), size);
    std::string payload(size, 'p');

    // Builds an event with the fixed type, channel name and channel id 1, and a payload copied
    // from the shared buffer.
    auto makeEvent = [&] {
        std::unique_ptr<AChannelMessage> event = sender->CreateChannelMessage();
        event->SetTypeName(kEventType);
        event->SetChannelName(kChannel);
        event->SetChannelId(1);
        dynamic_cast<ZMQChannelMessage&>(*event).GetPayload().rebuild(payload.data(), payload.size());
        return event;
    };
    // Same handshake as the bare variant: probes are sent until the listener gets one within a
    // short wait. The later loop then drains the rest without waiting.
    do {
        auto probe = makeEvent();
        sender->SendNext(probe.get(), kWaitForever, nullptr);
    } while (!listener->ReceiveNext(1, nullptr));
    while (listener->ReceiveNext(kNoWait, nullptr)) {
    }

    auto start = Clock::now();
    std::thread senderThread([&] {
        // One message object reused, as a producer that keeps its event would; the payload is
        // encoded (copied) into it for every send.
        std::unique_ptr<AChannelMessage> event = makeEvent();
        auto& body = dynamic_cast<ZMQChannelMessage&>(*event);
        for (int i = 0; i < count; ++i) {
            acks.WaitForRoom(i);
            // The payload is re-copied into the reused message before every send, so each event
            // pays the same copy as a freshly encoded one.
            body.GetPayload().rebuild(payload.data(), payload.size());
            sender->SendNext(event.get(), kWaitForever, nullptr);
        }
    });
    int received = 0;
    while (received < count) {
        // A null result is not counted, so only delivered messages advance the acknowledgement
        // count.
        std::unique_ptr<AMessage> message = listener->ReceiveNext(kWaitForever, nullptr);
        if (message) {
            acks.Received(++received);
        }
    }
    auto elapsed = Clock::now() - start;
    senderThread.join();
    return Figures(count, size, elapsed);
}

struct Latency {
    double p50us;
    double p99us;
};

// Sorts the caller's vector in place. With 20000 samples, p50 is element 10000 and p99 is element
// 20000 * 99 / 100 = 19800.
Latency Percentiles(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// REQ/REP enforces strict alternation. The replier thread must take exactly count requests, one
// per client send, or the join below would never return.
Latency BareRoundTrips(zmq::context_t& context, const std::string& endpoint, int count) {
    zmq::socket_t server(context, zmq::socket_type::rep);
    server.set(zmq::sockopt::linger, 0);
    server.bind(endpoint);
    zmq::socket_t client(context, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(endpoint);
    std::string payload(64, 'r');
    // The request payload is received and ignored, and each reply has the same three-frame shape
    // as a request: an empty frame, the type name and the 64-byte payload.
    std::thread replier([&] {
        for (int i = 0; i < count; ++i) {
            zmq::message_t frames[3];
            for (auto& frame : frames) {
                (void)server.recv(frame);
            }
            server.send(zmq::message_t(), zmq::send_flags::sndmore);
            server.send(zmq::buffer(kReplyType), zmq::send_flags::sndmore);
            server.send(zmq::message_t(payload.data(), payload.size()), zmq::send_flags::none);
        }
    });
    std::vector<double> samples;
    samples.reserve(count);
    for (int i = 0; i < count; ++i) {
        // Each sample covers sending all three frames and receiving all three reply frames, in
        // microseconds.
        auto start = Clock::now();
        client.send(zmq::message_t(), zmq::send_flags::sndmore);
        client.send(zmq::buffer(kRequestType), zmq::send_flags::sndmore);
        client.send(zmq::message_t(payload.data(), payload.size()), zmq::send_flags::none);
        zmq::message_t frames[3];
        for (auto& frame : frames) {
            (void)client.recv(frame);
        }
        samples.push_back(Seconds(Clock::now() - start) * 1e6);
    }
    replier.join();
    return Percentiles(samples);
}

// Pipes come from the provider: a server at the given address and a client connected to the
// server's own reported address.
Latency PipeRoundTrips(ZMQMessageContext& context, const MessageAddress& address, int count) {
    AMessagePipeProvider* provider = context.GetPipeProvider();
    AMessagePipeRequestReply* server = provider->GetRequestReplyServer(address, "bench-server");
    AMessagePipeRequestReply* client = provider->GetRequestReplyClient(server->GetAddress(), "bench-client");
    std::string payload(64, 'r');
    // The request's contents are ignored. Each reply is a fresh message with the reply type and a
    // copy of the 64-byte payload.
    std::thread replier([&] {
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<AMessage> request = server->ReceiveNext(kWaitForever, nullptr);
            std::unique_ptr<AMessage> reply = server->CreateMessage();
            reply->SetTypeName(kReplyType);
            dynamic_cast<ZMQMessage&>(*reply).GetPayload().rebuild(payload.data(), payload.size());
            server->SendNext(reply.get(), kWaitForever, nullptr);
        }
    });
    std::vector<double> samples;
    samples.reserve(count);
    for (int i = 0; i < count; ++i) {
        // The sample includes creating and filling the request message, not just the transport.
        auto start = Clock::now();
        std::unique_ptr<AMessage> request = client->CreateMessage();
        request->SetTypeName(kRequestType);
        dynamic_cast<ZMQMessage&>(*request).GetPayload().rebuild(payload.data(), payload.size());
        // Sends and receives use a finite wait of 15000, unlike the replier, which waits forever.
        client->SendNext(request.get(), 15000, nullptr);
        std::unique_ptr<AMessage> reply = client->ReceiveNext(15000, nullptr);
        samples.push_back(Seconds(Clock::now() - start) * 1e6);
    }
    replier.join();
    // The pipes are disposed only after the replier has joined, so neither side is torn down
    // during an exchange.
    provider->DisposePipe(client);
    provider->DisposePipe(server);
    return Percentiles(samples);
}

// The whole exchange as the server's callers make it: encode, send, receive, decode.
Latency SendReceiveRoundTrips(ZMQMessageContext& context, const MessageAddress& address, int count) {
    AMessagePipeProvider* provider = context.GetPipeProvider();
    AMessagePipeRequestReply* server = provider->GetRequestReplyServer(address, "bench-server2");
    AMessagePipeRequestReply* client = provider->GetRequestReplyClient(server->GetAddress(), "bench-client2");
    std::thread replier([&] {
        qz::tsy::GetLogParameters::Reply answer;
        answer.add_parameters(std::string(56, 'r'));
        for (int i = 0; i < count; ++i) {
            qz::tsy::GetLogParameters request;
            MessageUtils::Receive(server, request, kWaitForever);
            MessageUtils::Send(server, answer, kWaitForever);
        }
    });
    std::vector<double> samples;
    samples.reserve(count);
    qz::tsy::GetLogParameters request;
    qz::tsy::GetLogParameters::Reply reply;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        // One call covers encoding the request, sending it, waiting up to 15000 and decoding the
        // reply.
        MessageUtils::SendReceive(client, request, reply, 15000);
        samples.push_back(Seconds(Clock::now() - start) * 1e6);
    }
    replier.join();
    return Percentiles(samples);
}

// The machine may be busy with other work: each figure is the median of several runs, the
// project's and the bare variant taking turns, after one warm-up run of each.
constexpr int kRuns = 5;

// Runs one discarded warm-up of each variant, then alternates bare and pipes kRuns times. Each
// side keeps the run with the median messages per second (the third of five), and its MB/s comes
// from that same run.
template <typename Bare, typename Pipes>
std::pair<EventFigures, EventFigures> MedianEvents(Bare bare, Pipes pipes) {
    bare();
    pipes();
    std::vector<EventFigures> bareRuns, pipeRuns;
    for (int i = 0; i < kRuns; ++i) {
        bareRuns.push_back(bare());
        pipeRuns.push_back(pipes());
    }
    auto median = [](std::vector<EventFigures>& runs) {
        std::sort(runs.begin(), runs.end(), [](const EventFigures& a, const EventFigures& b) {
            return a.messagesPerSecond < b.messagesPerSecond;
        });
        return runs[runs.size() / 2];
    };
    return {median(bareRuns), median(pipeRuns)};
}

// Each variant first runs once as a warm-up, then all variants take turns kRuns times. Medians of
// p50 and p99 are taken separately, so the two figures of one variant may come from different
// runs.
template <typename Measure>
Latency MedianLatency(std::vector<Measure> variants, std::vector<Latency>& results) {
    std::vector<std::vector<Latency>> runs(variants.size());
    for (auto& measure : variants) {
        measure();
    }
    for (int i = 0; i < kRuns; ++i) {
        for (size_t v = 0; v < variants.size(); ++v) {
            runs[v].push_back(variants[v]());
        }
    }
    results.clear();
    for (auto& variantRuns : runs) {
        std::vector<double> p50, p99;
        for (const Latency& run : variantRuns) {
            p50.push_back(run.p50us);
            p99.push_back(run.p99us);
        }
        std::sort(p50.begin(), p50.end());
        std::sort(p99.begin(), p99.end());
        results.push_back({p50[p50.size() / 2], p99[p99.size() / 2]});
    }
    // Results are returned through the vector in the order of variants; the return value is only
    // its first entry.
    return results.front();
}

}  // namespace

int main(int argc, char** argv) {
    // std::atoi yields 0 for text that is not a number. The defaults apply only when an argument
    // is absent.
    int events = argc > 1 ? std::atoi(argv[1]) : 200000;
    int roundTrips = argc > 2 ? std::atoi(argv[2]) : 20000;
    GetLogger().SetVerbosity(1);  // the transport's verbose logging is off in production too

    // One I/O thread and room for up to 1023 sockets.
    zmq::context_t zmqContext(1, 1023);
    ZMQMessageContext context(MessageAddress(MessageAddressKind::LOOPBACK, "bench"), &zmqContext);
    // Pairs a column label with the address that the runs derive their endpoints from.
    struct Transport {
        const char* name;
        MessageAddress address;
        // A fresh endpoint for every bare run: a closed socket frees its name only later.
        std::string Endpoint(ZMQMessagePipeProvider& provider) const {
            // The counter is shared by every Transport. Each call appends a new number to the
            // logical name before resolving it and turning it into a bind endpoint.
            static int runs = 0;
            MessageAddress fresh = address.WithLogicalName(address.logicalName + std::to_string(++runs));
            return ZMQMessagePipeProvider::MakeBindEndpoint(provider.MakeEndpoint(provider.Resolve(fresh, true)));
        }
    };
    const Transport transports[] = {
        {"inproc", MessageAddress(MessageAddressKind::LOOPBACK, "bench", "events")},
        {"tcp", MessageAddress(MessageAddressKind::SOCKET, "localhost", "events")},
    };
    auto& provider = dynamic_cast<ZMQMessagePipeProvider&>(*context.GetPipeProvider());

    std::printf("Event throughput (%d events per size; pipes vs bare ZeroMQ)\n", events);
    std::printf("%-7s %8s %14s %14s %10s %10s %7s\n", "", "payload", "pipes msg/s", "bare msg/s", "pipes MB/s",
                "bare MB/s", "ratio");
    for (const Transport& transport : transports) {
        for (size_t size : {size_t(64), size_t(1024), size_t(65536)}) {
            // The 64 KiB rows send a tenth as many events, but at least 1000. For example, 200000
            // becomes 20000 and 5000 becomes 1000.
            int count = size >= 65536 ? std::max(1000, events / 10) : events;
            // The logical name carries the payload size, for example "ev64", and Endpoint then
            // adds the run number.
            Transport t{transport.name, transport.address.WithLogicalName("ev" + std::to_string(size))};
            auto figures = MedianEvents([&] { return BareEvents(zmqContext, t.Endpoint(provider), size, count); },
                                        [&] { return PipeEvents(context, t.Endpoint(provider), size, count); });
            const EventFigures& bare = figures.first;
            const EventFigures& pipes = figures.second;
            // The ratio divides pipes by bare messages per second, so values below 1.0 mean the
            // pipes were slower.
            std::printf("%-7s %8zu %14.0f %14.0f %10.1f %10.1f %7.3f\n", transport.name, size, pipes.messagesPerSecond,
                        bare.messagesPerSecond, pipes.megabytesPerSecond, bare.megabytesPerSecond,
                        pipes.messagesPerSecond / bare.messagesPerSecond);
        }
    }

    std::printf("\nRequest/reply round trip, 64-byte payloads (%d round trips; microseconds)\n", roundTrips);
    std::printf("%-7s %10s %10s %10s %10s %9s %9s %14s %14s\n", "", "pipes p50", "bare p50", "pipes p99", "bare p99",
                "p50 ratio", "p99 ratio", "SendRecv p50", "SendRecv p99");
    for (const Transport& transport : transports) {
        // The pipe variants reuse the fixed names "rr" and "rr2" on every run, while the bare
        // variant takes a fresh endpoint through Endpoint each time.
        MessageAddress address = transport.address.WithLogicalName("rr");
        Transport bareTransport{transport.name, address.WithLogicalName("rrb")};
        std::vector<std::function<Latency()>> variants{
            [&] { return BareRoundTrips(zmqContext, bareTransport.Endpoint(provider), roundTrips); },
            [&] { return PipeRoundTrips(context, address, roundTrips); },
            [&] { return SendReceiveRoundTrips(context, address.WithLogicalName("rr2"), roundTrips); },
        };
        std::vector<Latency> results;
        MedianLatency(variants, results);
        // The indices follow the order of variants above: bare, pipes, then the full MessageUtils
        // exchange.
        const Latency& bare = results[0];
        const Latency& pipes = results[1];
        const Latency& full = results[2];
        // Latency ratios are pipes over bare, so values above 1.0 mean the pipes took longer. The
        // SendRecv columns are absolute and have no bare counterpart.
        std::printf("%-7s %10.1f %10.1f %10.1f %10.1f %9.3f %9.3f %14.1f %14.1f\n", transport.name, pipes.p50us,
                    bare.p50us, pipes.p99us, bare.p99us, pipes.p50us / bare.p50us, pipes.p99us / bare.p99us,
                    full.p50us, full.p99us);
    }
    std::printf("\nratio: throughput pipes/bare (1.0 = equal, higher is better); latency pipes/bare (lower is better)\n");
    return 0;
}
