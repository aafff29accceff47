// Large buffers through the real server: a shared-buffer channel against an ordinary channel
// (audio buffer) carrying the same bytes, beside a plain memcpy, in one run.
//
// A producer device registers both channels with the server (a child process with its own HOME,
// address, name and registry). For the shared-buffer channel the producer writes each frame into
// the channel's block and unlocks, which publishes a small update through the server; the
// observer receives the update, checks it, and copies the frame out of the block. For the audio
// channel the frame travels inside the event, producer -> server -> observer. memcpy copies the
// same bytes from one buffer to another.
//
// Figures are MB/s at the observer: frames received and read, times the frame size, over the
// time from the first send to the last read. A frame that did not arrive, arrived out of order or
// held the wrong bytes counts as lost and is reported. The producer keeps a bounded number of
// frames in flight: one for the shared buffer (the block holds one frame), and one and four for
// the audio channel, whose best is reported beside it.
//
// Usage: bench_sharedbuffer [path to the tessary program]
//   default: $TESSARY_BUILD_DIR/tessary/tessary, else ../tessary/tessary beside this program.
//   BENCH_SECONDS sets the measuring time of each figure (default 1).

#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "AMessageContext.h"
#include "AMessagePipeProvider.h"
#include "BenchSupport.h"
#include "ChannelDescriptor.h"
#include "MessageAddress.h"
#include "MessageUtils.h"
#include "Process.h"
#include "SharedBufferChannelObserverTemplate.h"
#include "SharedBufferChannelProducerTemplate.h"
#include "SharedBufferDataChannelData.h"
#include "ZMQMessageManager.h"
#include "channels.pb.h"
#include "tsyrequests.pb.h"

namespace {

using namespace bench;
using Observer = SharedBufferChannelObserverTemplate<qz::ch::SharedBufferChannelDataUpdatedEvent,
                                                     SharedBufferDataChannelData>;

const uint64_t kSizes[] = {1ull << 20, 16ull << 20};
const int64_t kFrameTimeoutMs = 5000;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Frame bytes: the frame's number at both ends, a pattern between.
void Stamp(uint8_t* bytes, uint64_t size, uint64_t frame) {
    std::memcpy(bytes, &frame, sizeof(frame));
    std::memcpy(bytes + size - sizeof(frame), &frame, sizeof(frame));
}

bool HasStamp(const uint8_t* bytes, uint64_t size, uint64_t frame) {
    uint64_t head = 0;
    uint64_t tail = 0;
    std::memcpy(&head, bytes, sizeof(head));
    std::memcpy(&tail, bytes + size - sizeof(tail), sizeof(tail));
    return head == frame && tail == frame;
}

struct Figure {
    double mbPerSecond = 0;
    uint64_t frames = 0;
    uint64_t lost = 0;
};

// The server under test and a producer device with one shared-buffer and one audio channel.
class Bench {
public:
    ~Bench() {
        if (process) {
            StopProcess(*process);
        }
    }

    bool Start(const std::string& directory, const std::string& serverPath) {
        // The channels of this bench are declared by its device: the server needs no manifest.
        pipe = StartServerProgram(
            directory, serverPath, "benchsharedbuffer", [](const std::string&) {}, process,
            {"--prune-threshold", "0", "--clear-manifests"});
        if (pipe == nullptr) {
            return false;
        }
        context = pipe->GetContext();
        // The channels reach the server that client code is pointed at.
        setenv("QZ_TSY_ADDRESS", context->GetAddress().ToString().c_str(), 1);
        return RegisterDevice() && OpenObserver();
    }

    // A shared-buffer figure: each frame written into the block, announced, and read by the
    // observer, in place (every byte summed) or copied out.
    Figure MeasureShared(uint64_t size, bool inPlace, double seconds) {
        Figure figure;
        SharedMemoryAccessor& writer = producer->GetAccessor();
        if (!writer.Exists() && !writer.Create(size)) {
            std::fprintf(stderr, "no block\n");
            return figure;
        }
        if (writer.GetSize() != size && !writer.Resize(size)) {
            std::fprintf(stderr, "block not resized to %llu\n", static_cast<unsigned long long>(size));
            return figure;
        }
        observer->GetAccessor().Reset();
        std::vector<uint8_t> source(size, 0x5a);
        std::vector<uint8_t> received(size);
        qz::bd::BufferDescriptor layout;
        layout.set_value(size);
        layout.mutable_raw_buffer();
        Drain();
        auto start = Clock::now();
        auto last = start;
        for (uint64_t frame = 1; Seconds(Clock::now() - start) < seconds; ++frame) {
            auto* bytes = static_cast<uint8_t*>(writer.Lock(SharedMemory::Access::Write, kFrameTimeoutMs));
            if (bytes == nullptr) {
                ++figure.lost;
                continue;
            }
            std::memcpy(bytes, source.data(), size);
            Stamp(bytes, size, frame);
            uint64_t generation = writer.NextGeneration();
            writer.Unlock(producer.get(), layout, 0, size);
            std::shared_ptr<SharedBufferDataChannelData> update = NextSharedUpdate(generation);
            if (!update || !(inPlace ? ReadInPlace(*update, frame) : ReadCopy(*update, received, frame))) {
                ++figure.lost;
                continue;
            }
            ++figure.frames;
            last = Clock::now();
        }
        figure.mbPerSecond = figure.frames * size / 1e6 / Seconds(last - start);
        return figure;
    }

    // An audio-channel figure with up to `window` frames in flight.
    Figure MeasureAudio(uint64_t size, int window, double seconds) {
        Figure figure;
        std::vector<uint8_t> source(size, 0x5a);
        qz::ch::AudioBufferChannelDataEvent event;
        event.mutable_frames()->assign(size, '\0');
        Drain();
        auto start = Clock::now();
        auto last = start;
        uint64_t sent = 0;
        uint64_t expected = 1;
        bool sending = true;
        while (sending || expected <= sent) {
            sending = sending && Seconds(Clock::now() - start) < seconds;
            while (sending && sent < expected - 1 + window) {
                ++sent;
                // Every frame is written anew, as the shared-buffer producer writes its block.
                auto* frameBytes = reinterpret_cast<uint8_t*>(&(*event.mutable_frames())[0]);
                std::memcpy(frameBytes, source.data(), size);
                Stamp(frameBytes, size, sent);
                MessageUtils::SendEvent(deviceSender, audioChannelId, audioChannel, event, kFrameTimeoutMs);
            }
            std::unique_ptr<AMessage> message = listener->ReceiveNext(kFrameTimeoutMs, nullptr);
            if (!message) {
                // What did not come in time is lost; start over after it.
                figure.lost += sent - expected + 1;
                expected = sent + 1;
                continue;
            }
            qz::ch::AudioBufferChannelDataEvent got;
            if (message->GetTypeName() != got.GetTypeName() || !context->DecodeMessage(message.get(), got)) {
                continue;
            }
            const auto* bytes = reinterpret_cast<const uint8_t*>(got.frames().data());
            if (got.frames().size() == size && HasStamp(bytes, size, expected)) {
                ++figure.frames;
                last = Clock::now();
                ++expected;
            } else if (got.frames().size() == size) {
                uint64_t frame = 0;
                std::memcpy(&frame, bytes, sizeof(frame));
                if (frame > expected && frame <= sent) {
                    figure.lost += frame - expected;
                    ++figure.frames;
                    last = Clock::now();
                    expected = frame + 1;
                }
            }
        }
        figure.mbPerSecond = figure.frames * size / 1e6 / Seconds(last - start);
        return figure;
    }

private:
    bool ReadInPlace(const SharedBufferDataChannelData& update, uint64_t frame) {
        const auto* bytes = static_cast<const uint8_t*>(observer->LockUpdate(update, kFrameTimeoutMs));
        if (bytes == nullptr) {
            return false;
        }
        const uint64_t size = update.GetSize();
        uint64_t sum = 0;
        for (uint64_t i = 0; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof(word));
            sum += word;
        }
        checksum += sum;
        bool stamped = HasStamp(bytes, size, frame);
        observer->GetAccessor().Unlock();
        return stamped;
    }

    bool ReadCopy(const SharedBufferDataChannelData& update, std::vector<uint8_t>& received, uint64_t frame) {
        return observer->ReadUpdate(update, received.data(), received.size(), kFrameTimeoutMs) &&
               HasStamp(received.data(), update.GetSize(), frame);
    }

    bool RegisterDevice() {
        qz::tsy::RegisterSparseDevice registration;
        registration.mutable_description()->set_name("benchProducer");
        registration.mutable_description()->set_label("benchProducer");
        registration.mutable_description()->set_type("Generic");
        registration.mutable_description()->set_device_application_id(0);
        registration.mutable_description()->set_sdk_application_id(0);
        // The device's own request endpoint: nothing is asked of it, but the server connects.
        deviceEndpoint.set(zmq::sockopt::linger, 0);
        deviceEndpoint.bind("tcp://127.0.0.1:*");
        const std::string endpoint = deviceEndpoint.get(zmq::sockopt::last_endpoint);
        registration.set_address("SOCKET:127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1));
        qz::tsy::RegisterSparseDevice::Reply registered;
        if (!Ask(registration, registered)) {
            return false;
        }
        qz::tsy::RegisterSparseDeviceChannels channels;
        channels.set_device_id(registered.device_id());
        channels.set_auto_map(true);
        for (const auto& [name, type] : {std::make_pair(sharedChannel, std::string("Shared Buffer Data")),
                                         std::make_pair(audioChannel, std::string("Audio Buffer Data"))}) {
            auto* channel = channels.add_channels();
            channel->set_name(name);
            channel->set_type(type);
            channel->set_default_producer("");
            channel->set_resizable(true);
            channel->set_user_visible(true);
            channel->set_role(qz::ch::CHANNEL_ROLE_PRODUCER);
        }
        qz::tsy::RegisterSparseDeviceChannels::Reply ids;
        qz::tsy::CreateServerDataEventListenerAddress listenerRequest;
        listenerRequest.set_device_id(registered.device_id());
        qz::tsy::CreateServerDataEventListenerAddress::Reply listenerAddress;
        if (!Ask(channels, ids) || ids.channel_ids_size() != 2 || !Ask(listenerRequest, listenerAddress)) {
            return false;
        }
        audioChannelId = ids.channel_ids(1);
        deviceSender = context->GetPipeProvider()->GetEventSender(MessageAddress::FromString(listenerAddress.address()),
                                                                  "bench-device", false);
        producer = std::make_unique<SharedBufferChannelProducer>(context, &sharedDescriptor);
        producer->SetEventSender(deviceSender);
        producer->SetChannelId(ids.channel_ids(0));
        return deviceSender != nullptr;
    }

    bool OpenObserver() {
        qz::tsy::GetServerDataEventBroadcastAddress request;
        qz::tsy::GetServerDataEventBroadcastAddress::Reply reply;
        if (!Ask(request, reply)) {
            return false;
        }
        listener = context->GetPipeProvider()->GetEventListener(MessageAddress::FromString(reply.address()),
                                                                "bench-observer", true);
        if (listener == nullptr) {
            return false;
        }
        observer = std::make_unique<Observer>(context, listener, &sharedDescriptor);
        listener->Subscribe(qz::ch::AudioBufferChannelDataEvent().GetTypeName());
        // Both connections come up in the background: publish until the observer hears one.
        qz::ch::AudioBufferChannelDataEvent probe;
        probe.set_frames(std::string(16, '\0'));
        bool heard = WaitUntil(
            [&] {
                MessageUtils::SendEvent(deviceSender, audioChannelId, audioChannel, probe, 1000);
                std::unique_ptr<AMessage> message = listener->ReceiveNext(50, nullptr);
                return message && message->GetTypeName() == probe.GetTypeName();
            },
            std::chrono::seconds(15));
        if (!heard) {
            std::fprintf(stderr, "the observer hears nothing\n");
        }
        return heard;
    }

    void Drain() {
        while (listener->ReceiveNext(100, nullptr)) {
        }
    }

    std::shared_ptr<SharedBufferDataChannelData> NextSharedUpdate(uint64_t generation) {
        auto deadline = Clock::now() + std::chrono::milliseconds(kFrameTimeoutMs);
        while (Clock::now() < deadline) {
            std::unique_ptr<AMessage> message = listener->ReceiveNext(kFrameTimeoutMs, nullptr);
            auto* channelMessage = dynamic_cast<AChannelMessage*>(message.get());
            if (channelMessage == nullptr || !observer->HandleMessage(channelMessage)) {
                continue;
            }
            auto update = std::dynamic_pointer_cast<SharedBufferDataChannelData>(observer->PopOldestData());
            if (update && update->GetGeneration() >= generation) {
                return update;
            }
        }
        return nullptr;
    }

    template <typename Request, typename Reply>
    bool Ask(const Request& request, Reply& reply) {
        return bench::Ask(pipe, request, reply);
    }

    std::unique_ptr<Process> process;
    AMessageContext* context = nullptr;
    AMessagePipeRequestReply* pipe = nullptr;
    zmq::context_t zmqContext;
    zmq::socket_t deviceEndpoint{zmqContext, zmq::socket_type::rep};
    AMessagePipeEventSender* deviceSender = nullptr;
    AMessagePipeEventListener* listener = nullptr;
    const std::string sharedChannel = "benchShared";
    const std::string audioChannel = "benchAudio";
    int32_t audioChannelId = 0;
    ChannelDescriptor sharedDescriptor{sharedChannel, sharedChannel, "Shared Buffer Data", "", true, true};
    std::unique_ptr<SharedBufferChannelProducer> producer;
    std::unique_ptr<Observer> observer;
    // Keeps the observer's sums from being optimised away.
    uint64_t checksum = 0;
};

Figure MeasureMemcpy(uint64_t size, double seconds) {
    std::vector<uint8_t> source(size, 0x5a);
    std::vector<uint8_t> destination(size, 0);
    Figure figure;
    auto start = Clock::now();
    while (Seconds(Clock::now() - start) < seconds) {
        Stamp(source.data(), size, figure.frames + 1);
        std::memcpy(destination.data(), source.data(), size);
        figure.lost += HasStamp(destination.data(), size, figure.frames + 1) ? 0 : 1;
        ++figure.frames;
    }
    figure.mbPerSecond = figure.frames * size / 1e6 / Seconds(Clock::now() - start);
    return figure;
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    std::string serverPath;
    if (!PrepareRun(argc, argv, "benchsharedbuffer", directory, serverPath)) {
        return 2;
    }
    // Nor does the bench's own messaging touch the user's configuration.
    setenv("HOME", (directory + "/home").c_str(), 1);
    const double seconds = MeasureSeconds();
    bool ok;
    {
        Bench bench;
        ok = bench.Start(directory, serverPath);
        if (ok) {
            std::printf("%-8s %16s %16s %16s %16s %16s %14s %14s\n", "size", "shared MB/s", "shared+copy MB/s",
                        "audio W=1 MB/s", "audio W=4 MB/s", "memcpy MB/s", "shared/audio", "shared/memcpy");
            for (uint64_t size : kSizes) {
                Figure shared = bench.MeasureShared(size, true, seconds);
                Figure copied = bench.MeasureShared(size, false, seconds);
                Figure audio1 = bench.MeasureAudio(size, 1, seconds);
                Figure audio4 = bench.MeasureAudio(size, 4, seconds);
                Figure copy = MeasureMemcpy(size, seconds);
                double audio = std::max(audio1.mbPerSecond, audio4.mbPerSecond);
                std::printf("%-8s %16.0f %16.0f %16.0f %16.0f %16.0f %13.1fx %13.2fx\n",
                            (std::to_string(size >> 20) + " MiB").c_str(), shared.mbPerSecond, copied.mbPerSecond,
                            audio1.mbPerSecond,
                            audio4.mbPerSecond, copy.mbPerSecond, audio > 0 ? shared.mbPerSecond / audio : 0.0,
                            copy.mbPerSecond > 0 ? shared.mbPerSecond / copy.mbPerSecond : 0.0);
                std::printf("%-8s %16s %16s %16s %16s %16s\n", "  frames",
                            (std::to_string(shared.frames) + " lost " + std::to_string(shared.lost)).c_str(),
                            (std::to_string(copied.frames) + " lost " + std::to_string(copied.lost)).c_str(),
                            (std::to_string(audio1.frames) + " lost " + std::to_string(audio1.lost)).c_str(),
                            (std::to_string(audio4.frames) + " lost " + std::to_string(audio4.lost)).c_str(),
                            (std::to_string(copy.frames) + " bad " + std::to_string(copy.lost)).c_str());
                std::fflush(stdout);
            }
        }
    }
    ZMQMessageManager::GetInstance().Shutdown();
    RemoveTree(directory);
    return ok ? 0 : 1;
}
