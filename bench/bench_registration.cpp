// Registration through the real server: how the time of one request grows with its size.
//
// The server is the real program, started as a child with its own HOME, address, name and
// registry. A client registers one sparse device and then, in one request, N channels (half
// producers, half observers, every channel a name of its own), asks for the channel mappings,
// unregisters the channels by id in one request, registers them again and unregisters them
// together with their device. N runs from 1,000 to 64,000, doubling; the time per channel of
// every step is printed beside the time per channel at the smallest size, so a cost that grows
// faster than the count shows as a ratio above 1. Then 1,000 devices register one after another
// (with one channel each) and unregister again, timed per block of 250, and front-end mapping
// requests of 125,000 to 1,000,000 empty entries (a million of them is a 2 MB request) are timed.
//
// Baseline in the same run: the same request bytes sent to a bare ZeroMQ reply socket on a thread
// of this program that decodes each request and answers with a reply of the same shape, so the
// figures show what the server adds to moving and decoding the request.
//
// Loss: a subscriber counts the channel- and device-registered events the server publishes; the
// server's event socket has ZeroMQ's default queue, so a burst larger than that may lose events,
// and the count says how many arrived.
//
// Usage: bench_registration [path to the tessary program]
//   default: $TESSARY_BUILD_DIR/tessary/tessary, else ../tessary/tessary beside this program.
//   BENCH_MAX_CHANNELS caps the largest channel count (default 64000), for runs against a slow
//   server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "AMessage.h"
#include "AMessageContext.h"
#include "AMessagePipeEventListener.h"
#include "AMessagePipeProvider.h"
#include "AMessagePipeRequestReply.h"
#include "BenchSupport.h"
#include "MessageAddress.h"
#include "MessageUtils.h"
#include "Process.h"
#include "ZMQMessageBody.h"
#include "ZMQMessageManager.h"
#include "channels.pb.h"
#include "descriptors.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using bench::Clock;

// Long enough for the slowest server this was run against; a request that takes longer is
// reported as failed.
constexpr int64_t kRequestTimeoutMs = 900000;
constexpr int kDeviceCount = 1000;
constexpr int kDeviceBlock = 250;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

qz::descriptors::data::ChannelDescription ChannelNamed(const std::string& name, qz::ch::ChannelRole role) {
    qz::descriptors::data::ChannelDescription channel;
    channel.set_name(name);
    channel.set_type("Transform");
    channel.set_default_producer("");
    channel.set_resizable(false);
    channel.set_user_visible(true);
    channel.set_role(role);
    return channel;
}

// N channels of a device of its own: even ones produce, odd ones observe, every name distinct.
qz::tsy::RegisterSparseDeviceChannels ChannelsRequest(int32_t deviceId, int count, const std::string& prefix) {
    qz::tsy::RegisterSparseDeviceChannels request;
    request.set_device_id(deviceId);
    request.set_auto_map(false);
    for (int c = 0; c < count; ++c) {
        *request.add_channels() = ChannelNamed(prefix + ".channel" + std::to_string(c),
                                               c % 2 == 0 ? qz::ch::CHANNEL_ROLE_PRODUCER : qz::ch::CHANNEL_ROLE_OBSERVER);
    }
    return request;
}

qz::tsy::AddChannelMappings EmptyMappings(int count) {
    qz::tsy::AddChannelMappings request;
    for (int m = 0; m < count; ++m) {
        request.add_mappings();
    }
    return request;
}

// The bare side: a reply socket that decodes each request by its type name and answers with a
// reply of the same shape as the server's.
class BareServer {
public:
    BareServer() : socket(context, zmq::socket_type::rep) {
        socket.set(zmq::sockopt::linger, 0);
        socket.bind("tcp://127.0.0.1:*");
        endpoint = socket.get(zmq::sockopt::last_endpoint);
        thread = std::thread([this] { Serve(); });
    }
    ~BareServer() {
        stopping = true;
        thread.join();
    }

    // Round trip of one request of `typeName`, in seconds; negative on failure.
    double Exchange(const google::protobuf::MessageLite& request) {
        zmq::socket_t client(context, zmq::socket_type::req);
        client.set(zmq::sockopt::linger, 0);
        client.connect(endpoint);
        std::string payload = request.SerializePartialAsString();
        auto start = Clock::now();
        client.send(zmq::buffer(request.GetTypeName()), zmq::send_flags::sndmore);
        client.send(zmq::buffer(payload), zmq::send_flags::none);
        zmq::message_t answer;
        if (!client.recv(answer)) {
            return -1;
        }
        while (answer.more()) {
            if (!client.recv(answer)) {
                return -1;
            }
        }
        return SecondsSince(start);
    }

private:
    void Serve() {
        zmq::pollitem_t item = {static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
        while (!stopping) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) {
                continue;
            }
            zmq::message_t type;
            zmq::message_t payload;
            if (!socket.recv(type) || !type.more() || !socket.recv(payload)) {
                continue;
            }
            std::string answer = Answer(type.to_string(), payload);
            socket.send(zmq::buffer(answer), zmq::send_flags::none);
        }
    }

    static std::string Answer(const std::string& type, const zmq::message_t& payload) {
        if (type == "qz.tsy.RegisterSparseDeviceChannels") {
            qz::tsy::RegisterSparseDeviceChannels request;
            request.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()));
            qz::tsy::RegisterSparseDeviceChannels::Reply reply;
            for (int c = 0; c < request.channels_size(); ++c) {
                reply.add_channel_ids(c + 1);
            }
            return reply.SerializePartialAsString();
        }
        if (type == "qz.tsy.UnregisterSparseDeviceChannels") {
            qz::tsy::UnregisterSparseDeviceChannels request;
            request.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()));
            return std::to_string(request.channel_ids_size());
        }
        if (type == "qz.tsy.AddChannelMappings") {
            qz::tsy::AddChannelMappings request;
            request.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()));
            qz::tsy::AddChannelMappings::Error error;
            *error.mutable_failed_mappings() = request.mappings();
            return error.SerializePartialAsString();
        }
        return "";
    }

    zmq::context_t context{1};
    zmq::socket_t socket;
    std::string endpoint;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// The server under test and one client of it.
class Server {
public:
    ~Server() {
        events = nullptr;
        if (process) {
            bench::StopProcess(*process);
        }
    }

    bool Start(const std::string& directory, const std::string& serverPath) {
        // Devices here never send hellos: a spin-up of an hour keeps pruning from taking them away,
        // while the pruning pass still looks at every device on every pass, as it does for users.
        pipe = bench::StartServerProgram(
            directory, serverPath, "benchregistration",
            bench::CopyRepositoryManifests,
            process, {"--prune-spinup", "3600000"});
        if (pipe == nullptr) {
            return false;
        }
        context = pipe->GetContext();
        // The devices' own request endpoint: every device names this one, so the server holds one
        // pipe for all of them.
        deviceEndpoint = std::make_unique<zmq::socket_t>(zmqContext, zmq::socket_type::rep);
        deviceEndpoint->set(zmq::sockopt::linger, 0);
        deviceEndpoint->bind("tcp://127.0.0.1:*");
        const std::string endpoint = deviceEndpoint->get(zmq::sockopt::last_endpoint);
        deviceAddress = "SOCKET:localhost:" + endpoint.substr(endpoint.rfind(':') + 1);

        qz::tsy::GetServerEventAddress request;
        qz::tsy::GetServerEventAddress::Reply reply;
        if (!Ask(request, reply)) {
            return false;
        }
        events = context->GetPipeProvider()->GetEventListener(MessageAddress::FromString(reply.address()), "bench",
                                                               true);
        if (events == nullptr) {
            std::fprintf(stderr, "cannot subscribe to %s\n", reply.address().c_str());
            return false;
        }
        events->Subscribe(qz::tsy::ChannelRegisteredEvent().GetTypeName());
        events->Subscribe(qz::tsy::DeviceRegisteredEvent().GetTypeName());
        events->Subscribe(qz::tsy::HelloEvent().GetTypeName());
        // The subscription is live once a hello came through.
        bool live = bench::WaitUntil(
            [&] {
                std::unique_ptr<AMessage> event = events->ReceiveNext(100, nullptr);
                return event != nullptr;
            },
            std::chrono::seconds(10));
        if (!live) {
            std::fprintf(stderr, "no events came from %s\n", reply.address().c_str());
        }
        return live;
    }

    template <typename Request, typename Reply>
    bool Ask(const Request& request, Reply& reply, double* seconds = nullptr) {
        auto start = Clock::now();
        if (!MessageUtils::SendReceive(pipe, request, reply, kRequestTimeoutMs)) {
            std::fprintf(stderr, "request %s failed\n", request.GetTypeName().c_str());
            return false;
        }
        if (seconds != nullptr) {
            *seconds = SecondsSince(start);
        }
        return true;
    }

    // Round trip of a mapping request answered by its typed error. The request's pairs lack their
    // required fields, so it goes out as raw bytes, as a careless client would send it.
    template <typename Request>
    bool AskForError(const Request& request, double& seconds, int& failed) {
        std::unique_ptr<AMessage> message = pipe->CreateMessage();
        auto body = dynamic_cast<ZMQMessageBody*>(message.get());
        if (body == nullptr) {
            return false;
        }
        message->SetTypeName(request.GetTypeName());
        std::string payload = request.SerializePartialAsString();
        zmq::message_t bytes(payload.data(), payload.size());
        body->GetPayload().move(bytes);
        auto start = Clock::now();
        if (!pipe->SendNext(message.get(), kRequestTimeoutMs, nullptr)) {
            return false;
        }
        std::unique_ptr<AMessage> answer = pipe->ReceiveNext(kRequestTimeoutMs, nullptr);
        seconds = SecondsSince(start);
        typename Request::Error error;
        if (!answer || answer->GetTypeName() != error.GetTypeName()) {
            std::fprintf(stderr, "request %s got no error answer\n", request.GetTypeName().c_str());
            return false;
        }
        auto answerBody = dynamic_cast<ZMQMessageBody*>(answer.get());
        if (answerBody == nullptr) {
            return false;
        }
        const zmq::message_t& answerBytes = answerBody->GetPayload();
        error.ParsePartialFromArray(answerBytes.data(), static_cast<int>(answerBytes.size()));
        failed = error.failed_mappings_size();
        return true;
    }

    int32_t RegisterDevice(const std::string& name) {
        qz::tsy::RegisterSparseDevice request;
        request.mutable_description()->set_name(name);
        request.mutable_description()->set_label(name);
        request.mutable_description()->set_type("Generic");
        request.mutable_description()->set_device_application_id(0);
        request.mutable_description()->set_sdk_application_id(0);
        request.set_address(deviceAddress);
        qz::tsy::RegisterSparseDevice::Reply reply;
        return Ask(request, reply) ? reply.device_id() : 0;
    }

    bool UnregisterDevice(int32_t id, const std::string& name, double* seconds = nullptr) {
        qz::tsy::UnregisterSparseDevice request;
        request.set_device_id(id);
        request.set_device_name(name);
        qz::tsy::UnregisterSparseDevice::Reply reply;
        return Ask(request, reply, seconds);
    }

    // Counts the registration events that arrived since the last call.
    int64_t DrainEvents() {
        int64_t count = 0;
        while (std::unique_ptr<AMessage> event = events->ReceiveNext(200, nullptr)) {
            if (event->GetTypeName() != qz::tsy::HelloEvent().GetTypeName()) {
                ++count;
            }
        }
        return count;
    }

    bool Alive() { return process && process->IsRunning(); }

private:
    std::unique_ptr<Process> process;
    AMessageContext* context = nullptr;
    AMessagePipeRequestReply* pipe = nullptr;
    AMessagePipeEventListener* events = nullptr;
    zmq::context_t zmqContext{1};
    std::unique_ptr<zmq::socket_t> deviceEndpoint;
    std::string deviceAddress;
};

// The figures of one channel count.
struct ChannelRound {
    int count = 0;
    double bareRegister = 0;
    double registerChannels = 0;
    double getMappings = 0;
    double unregisterChannels = 0;
    double registerAgain = 0;
    double unregisterDevice = 0;
    int64_t events = 0;
    int64_t expectedEvents = 0;
};

bool MeasureChannels(Server& server, BareServer& bare, int count, ChannelRound& round) {
    round.count = count;
    const std::string name = "benchDevice" + std::to_string(count);
    int32_t device = server.RegisterDevice(name);
    if (device == 0) {
        return false;
    }
    server.DrainEvents();
    qz::tsy::RegisterSparseDeviceChannels channels = ChannelsRequest(device, count, name);
    round.bareRegister = bare.Exchange(channels);
    qz::tsy::RegisterSparseDeviceChannels::Reply ids;
    if (!server.Ask(channels, ids, &round.registerChannels) || ids.channel_ids_size() != count) {
        return false;
    }
    qz::tsy::GetChannelMappings mappings;
    qz::tsy::GetChannelMappings::Reply mapped;
    if (!server.Ask(mappings, mapped, &round.getMappings)) {
        return false;
    }
    qz::tsy::UnregisterSparseDeviceChannels unregister;
    unregister.set_device_id(device);
    *unregister.mutable_channel_ids() = ids.channel_ids();
    qz::tsy::UnregisterSparseDeviceChannels::Reply unregistered;
    if (!server.Ask(unregister, unregistered, &round.unregisterChannels)) {
        return false;
    }
    if (!server.Ask(channels, ids, &round.registerAgain) || ids.channel_ids_size() != count) {
        return false;
    }
    if (!server.UnregisterDevice(device, name, &round.unregisterDevice)) {
        return false;
    }
    round.events = server.DrainEvents();
    round.expectedEvents = 2 * static_cast<int64_t>(count);
    return true;
}

struct DeviceBlock {
    double registerSeconds = 0;
    double unregisterSeconds = 0;
};

bool MeasureDevices(Server& server, std::vector<DeviceBlock>& blocks, int64_t& events) {
    std::vector<int32_t> ids;
    server.DrainEvents();
    for (int block = 0; block < kDeviceCount / kDeviceBlock; ++block) {
        auto start = Clock::now();
        for (int d = block * kDeviceBlock; d < (block + 1) * kDeviceBlock; ++d) {
            const std::string name = "benchManyDevice" + std::to_string(d);
            int32_t id = server.RegisterDevice(name);
            qz::tsy::RegisterSparseDeviceChannels channels;
            channels.set_device_id(id);
            *channels.add_channels() = ChannelNamed(name + ".pose", qz::ch::CHANNEL_ROLE_PRODUCER);
            qz::tsy::RegisterSparseDeviceChannels::Reply reply;
            if (id == 0 || !server.Ask(channels, reply)) {
                return false;
            }
            ids.push_back(id);
        }
        blocks.push_back({SecondsSince(start), 0});
    }
    events = server.DrainEvents();
    for (int block = 0; block < kDeviceCount / kDeviceBlock; ++block) {
        auto start = Clock::now();
        for (int d = block * kDeviceBlock; d < (block + 1) * kDeviceBlock; ++d) {
            if (!server.UnregisterDevice(ids[d], "benchManyDevice" + std::to_string(d))) {
                return false;
            }
        }
        blocks[block].unregisterSeconds = SecondsSince(start);
    }
    return true;
}

// Per-entry time relative to that of the first row; 1.00 is linear.
double Ratio(double seconds, int count, double firstSeconds, int firstCount) {
    if (firstSeconds <= 0 || count <= 0) {
        return 0;
    }
    return (seconds / count) / (firstSeconds / firstCount);
}

void PrintChannelRounds(const std::vector<ChannelRound>& rounds) {
    if (rounds.empty()) {
        return;
    }
    const ChannelRound& first = rounds.front();
    std::printf("\nOne device, N channels in one request (seconds; per-channel ratio to the first row in brackets)\n");
    std::printf("  %7s %9s %17s %17s %17s %17s %17s %13s\n", "N", "bare reg", "register", "get mappings",
                "unreg channels", "register again", "unreg device", "events");
    for (const ChannelRound& r : rounds) {
        std::printf("  %7d %9.4f %8.4f (%5.2f) %8.4f (%5.2f) %8.4f (%5.2f) %8.4f (%5.2f) %8.4f (%5.2f) %6lld/%-6lld\n",
                    r.count, r.bareRegister, r.registerChannels,
                    Ratio(r.registerChannels, r.count, first.registerChannels, first.count), r.getMappings,
                    Ratio(r.getMappings, r.count, first.getMappings, first.count), r.unregisterChannels,
                    Ratio(r.unregisterChannels, r.count, first.unregisterChannels, first.count), r.registerAgain,
                    Ratio(r.registerAgain, r.count, first.registerAgain, first.count), r.unregisterDevice,
                    Ratio(r.unregisterDevice, r.count, first.unregisterDevice, first.count),
                    static_cast<long long>(r.events), static_cast<long long>(r.expectedEvents));
    }
    std::printf("  Per channel at the largest N: register %.1f us, unregister with the device %.1f us "
                "(bare round trip %.1f us)\n",
                rounds.back().registerChannels / rounds.back().count * 1e6,
                rounds.back().unregisterDevice / rounds.back().count * 1e6,
                rounds.back().bareRegister / rounds.back().count * 1e6);
}

void PrintDeviceBlocks(const std::vector<DeviceBlock>& blocks, int64_t events) {
    if (blocks.empty()) {
        return;
    }
    std::printf("\n%d devices, one channel each, one request after another, in blocks of %d (seconds; ratio to the "
                "first block)\n",
                kDeviceCount, kDeviceBlock);
    std::printf("  %9s %17s %17s\n", "devices", "register", "unregister");
    for (size_t b = 0; b < blocks.size(); ++b) {
        std::printf("  %4zu-%-4zu %8.4f (%5.2f) %8.4f (%5.2f)\n", b * kDeviceBlock + 1, (b + 1) * kDeviceBlock,
                    blocks[b].registerSeconds, blocks[b].registerSeconds / blocks[0].registerSeconds,
                    blocks[b].unregisterSeconds, blocks[b].unregisterSeconds / blocks[0].unregisterSeconds);
    }
    double total = 0;
    for (const DeviceBlock& block : blocks) {
        total += block.registerSeconds;
    }
    std::printf("  %d registrations in %.3f s (%.1f us per device and channel); events %lld/%d\n", kDeviceCount,
                total, total / kDeviceCount * 1e6, static_cast<long long>(events), 2 * kDeviceCount);
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    std::string serverPath;
    if (!bench::PrepareRun(argc, argv, "benchregistration", directory, serverPath)) {
        return 2;
    }
    int maxChannels = 64000;
    if (const char* text = std::getenv("BENCH_MAX_CHANNELS")) {
        maxChannels = std::atoi(text);
    }

    bool ok = true;
    {
        BareServer bare;
        Server server;
        ok = server.Start(directory, serverPath);
        std::vector<ChannelRound> rounds;
        for (int count = 1000; ok && count <= maxChannels; count *= 2) {
            ChannelRound round;
            ok = MeasureChannels(server, bare, count, round);
            if (ok) {
                std::fprintf(stderr, "  %d channels: register %.3f s, unregister with device %.3f s\n", count,
                             round.registerChannels, round.unregisterDevice);
                rounds.push_back(round);
            }
        }
        PrintChannelRounds(rounds);

        std::vector<DeviceBlock> blocks;
        int64_t deviceEvents = 0;
        ok = ok && MeasureDevices(server, blocks, deviceEvents);
        PrintDeviceBlocks(blocks, deviceEvents);

        if (ok) {
            std::printf("\nAddChannelMappings of empty entries (answered with every entry failed)\n");
            std::printf("  %8s %9s %10s %10s %8s\n", "entries", "bytes", "bare s", "server s", "ratio");
            double firstSeconds = 0;
            int firstCount = 0;
            for (int count = 125000; ok && count <= 1000000; count *= 2) {
                qz::tsy::AddChannelMappings request = EmptyMappings(count);
                double bareSeconds = bare.Exchange(request);
                double seconds = 0;
                int failed = 0;
                ok = server.AskForError(request, seconds, failed) && failed == count;
                if (firstCount == 0) {
                    firstSeconds = seconds;
                    firstCount = count;
                }
                std::printf("  %8d %9zu %10.4f %10.4f %8.2f\n", count, request.ByteSizeLong(), bareSeconds, seconds,
                            Ratio(seconds, count, firstSeconds, firstCount));
            }
        }
        if (!server.Alive()) {
            std::fprintf(stderr, "the server ended during the run\n");
            ok = false;
        }
    }
    ZMQMessageManager::GetInstance().Shutdown();
    bench::RemoveTree(directory);
    return ok ? 0 : 1;
}
