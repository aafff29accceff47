// What the tests of mirroring with remote devices share: the fixture that starts the real server
// with the qzlink stand-in, a remote device (its socket server and its mirroring side), and small
// helpers for blocks, transfers and what a device was told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../testing/deviceserver/DeviceServerPeer.h"
#include "../../testing/deviceserver/MirroringDevice.h"
#include "../../testing/deviceserver/SameBlock.h"
#include "../../testing/deviceserver/SyncDevicePeer.h"
#include "../../testing/qzlink/QzlinkStandIn.h"
#include "MessageUtils.h"
#include "MirroredMemory.h"
#include "SharedMemoryAccessor.h"
#include "SharedMemorySync.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "sharedmemorymanager.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using google::protobuf::MessageLite;
using testclient::EventSubscriber;
using testclient::HeartbeatWatch;
using testclient::TestClient;
using testclient::TestServer;
using testsupport::DescribeMemory;
using testsupport::DeviceServerPeer;
using testsupport::MirroringDevice;
using testsupport::SameBlock;
using testsupport::SyncDevicePeer;
using Packet = SyncDevicePeer::Packet;

const uint64_t kBlockSize = 4096;
const std::chrono::milliseconds kQuiet(400);
// How long a test waits for what the server surely does: on a busy machine the server, the
// stand-in's relays (Python processes, each connection passed on by one) and the device's model may
// each go unscheduled for seconds.
const std::chrono::seconds kBusyWait(60);
// The byte of a block's first page that settling a mirror writes alone (see Settle).
const uint64_t kMark = kBlockSize - 1;

inline qz::tsy::PortableSharedMemoryConfiguration Configuration(uint64_t maxChunk, bool compress) {
    qz::tsy::PortableSharedMemoryConfiguration configuration;
    configuration.set_value(7);
    configuration.mutable_transmission()->set_max_chunk_size(maxChunk);
    configuration.mutable_transmission()->set_compress(compress);
    return configuration;
}

// Block bytes that differ from one write to the next.
inline std::string Pattern(int seed, uint64_t size = kBlockSize) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + static_cast<uint64_t>(seed) * 13) % 251);
    }
    return bytes;
}

// Writes `bytes` at `offset` as a client does.
inline bool WriteAt(SharedMemoryAccessor& writer, uint64_t offset, const std::string& bytes) {
    auto* data = static_cast<char*>(writer.Lock(SharedMemory::Access::ReadWrite, 5000));
    if (data == nullptr) {
        return false;
    }
    std::memcpy(data + offset, bytes.data(), bytes.size());
    return writer.Unlock(nullptr, qz::bd::BufferDescriptor(), offset, bytes.size());
}

constexpr auto Compress = &SyncDevicePeer::Compress;
constexpr auto Uncompress = &SyncDevicePeer::Uncompress;


// One remote device: its socket server, and its mirroring side, which makes a sync peer for every
// block the server connected to it ("MEM"), as the device's server package does. The test reads
// the peers itself, or starts the model reading them (see MirroringDevice).
class RemoteDevice {
public:
    explicit RemoteDevice(std::string serial) : serial(std::move(serial)) {}

    // Starts a sync peer for each "MEM" not seen yet; only while the model does not read.
    void AttachSyncs() {
        mirrors.SetReceiveBuffer(receiveBuffer);
        mirrors.Follow();
    }
    SyncDevicePeer& Latest() { return *syncs.back(); }
    // The block description the latest "MEM" carried.
    qz::tsy::ServerSharedMemoryChangedEvent LatestMemory() const {
        qz::tsy::ServerSharedMemoryChangedEvent event;
        std::vector<std::string> mems = socketServer.Frames("MEM");
        EXPECT_TRUE(!mems.empty() && event.ParseFromString(mems.back().substr(7)));
        return event;
    }

    const std::string serial;
    // For the sync peers made from here on: see SyncDevicePeer (0: as the system gives).
    int receiveBuffer = 0;
    DeviceServerPeer socketServer;
    MirroringDevice mirrors{&socketServer, DescribeMemory};
    // The sync peers, one per "MEM" in order; the test's while the model does not read.
    std::vector<std::unique_ptr<SyncDevicePeer>>& syncs = mirrors.Peers();
};

// Receives one whole transfer (START, DATA..., STOP): the block as the device sees it after it
// (zeros where nothing came), or a text saying what went wrong.
inline std::string ReceiveTransfer(SyncDevicePeer& device, bool compressed, uint64_t maxChunk) {
    std::string block(kBlockSize, '\0');
    Packet packet;
    if (!device.Receive(packet, std::chrono::seconds(20)) || packet.type != SharedMemorySync::kStart) {
        return "<no START>";
    }
    while (device.Receive(packet, std::chrono::seconds(20))) {
        if (packet.type == SharedMemorySync::kStop) {
            return packet.bytes == SyncDevicePeer::Stop(false) ? block : "<bad STOP>";
        }
        std::string bytes = compressed ? Uncompress(packet.Payload(), maxChunk) : packet.Payload();
        if (packet.type != SharedMemorySync::kData || bytes.size() > maxChunk ||
            packet.Offset() + bytes.size() > block.size()) {
            return "<bad DATA>";
        }
        block.replace(packet.Offset(), bytes.size(), bytes);
    }
    return "<no STOP>";
}

// True when nothing reaches the device for a while.
inline bool StaysQuiet(SyncDevicePeer& device) {
    Packet packet;
    return !device.Receive(packet, kQuiet);
}

class RemoteMirrorDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Verbose: a test can see which requests the server took.
        ASSERT_TRUE(server.Start({"-V4", "-P", "0"})) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddressText());
        frontEnd = std::make_unique<TestClient>(server.GetAddressText());
    }

    void SetDevices(const std::vector<RemoteDevice*>& devices) {
        std::vector<std::pair<std::string, std::string>> listed;
        for (RemoteDevice* device : devices) {
            listed.emplace_back(device->serial, "device");
        }
        standIn.SetDevices(listed);
    }

    // Sends `request` from the front end while the devices attach sync peers to every block the
    // server connects to them. The answer, or null.
    std::unique_ptr<AMessage> ExchangeAttaching(const MessageLite& request, const std::vector<RemoteDevice*>& devices) {
        auto answer = std::async(std::launch::async, [&] { return frontEnd->Exchange(request, 60000); });
        bool answered = false;
        do {
            // Looked at once more after the answer: the last block may have been connected since.
            answered = answer.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
            for (RemoteDevice* device : devices) {
                device->AttachSyncs();
            }
        } while (!answered);
        return answer.get();
    }
    bool RequestAttaching(const MessageLite& request, MessageLite& reply, const std::vector<RemoteDevice*>& devices) {
        std::unique_ptr<AMessage> answer = ExchangeAttaching(request, devices);
        return answer != nullptr && frontEnd->Decode(answer.get(), reply);
    }

    // Connects the device by request; each new sync peer first gets the sync request.
    ::testing::AssertionResult Connect(RemoteDevice& device) {
        const size_t before = device.syncs.size();
        qz::tsy::ConnectRemoteDevice connect;
        connect.set_device_id(device.serial);
        connect.set_port(device.socketServer.Port());
        qz::tsy::ConnectRemoteDevice::Reply reply;
        std::unique_ptr<AMessage> answer = ExchangeAttaching(connect, {&device});
        if (!frontEnd->Decode(answer.get(), reply)) {
            return ::testing::AssertionFailure() << "the connect was answered with: " << frontEnd->ErrorText(answer.get());
        }
        if (!ExpectSyncRequests(device, before)) {
            return ::testing::AssertionFailure() << "not every sync of the " << device.syncs.size() - before
                                                 << " new ones asked for its block";
        }
        return ::testing::AssertionSuccess();
    }
    static bool ExpectSyncRequests(RemoteDevice& device, size_t from) {
        for (size_t i = from; i < device.syncs.size(); ++i) {
            Packet packet;
            if (!device.syncs[i]->Receive(packet, kBusyWait) || packet.bytes != SyncDevicePeer::SyncRequest()) {
                return false;
            }
        }
        return true;
    }
    bool Disconnect(const std::string& serial) {
        qz::tsy::DisconnectRemoteDevice disconnect;
        disconnect.set_device_id(serial);
        qz::tsy::DisconnectRemoteDevice::Reply reply;
        return frontEnd->Request(disconnect, reply, 60000);
    }

    // A block made portable before any device connects, and the accessor that writes it.
    std::unique_ptr<SharedMemoryAccessor> MakeBlock(const qz::tsy::PortableSharedMemoryConfiguration& configuration,
                                                    uint64_t size = kBlockSize) {
        auto writer =
            std::make_unique<SharedMemoryAccessor>(client->GetPipe(), testsupport::UniqueName("mirrored"), false);
        EXPECT_TRUE(writer->Create(size, &configuration));
        return writer;
    }

    // Writes the whole block and announces the change.
    static bool Write(SharedMemoryAccessor& writer, const std::string& bytes) {
        auto* data = static_cast<char*>(writer.Lock(SharedMemory::Access::ReadWrite, 5000));
        if (data == nullptr) {
            return false;
        }
        std::memcpy(data, bytes.data(), bytes.size());
        return writer.Unlock(nullptr, qz::bd::BufferDescriptor(), 0, bytes.size());
    }

    // The first writes of a client may be announced before its event sender is connected: writes
    // all but the last byte of the block's first page until a transfer reaches `device`, then
    // settles the mirror (see Settle), so that from here on each write is one transfer.
    static void WriteUntilMirrored(SharedMemoryAccessor& writer, SyncDevicePeer& device) {
        const std::string bytes = Pattern(0, kMark);
        Packet packet;
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return Write(writer, bytes) && device.Receive(packet, kQuiet); }, std::chrono::seconds(30),
            std::chrono::milliseconds(1)));
        ASSERT_NO_FATAL_FAILURE(Settle(writer, device));
    }
    // Lets every transfer still owed to `device` arrive, however late a busy machine makes it: the
    // writer writes the last byte of the block's first page alone, and the device receives until
    // the transfer that carries it has ended. The sync sends ranges in the order they came, so none
    // is left behind that one (which may be the byte's own, or one that a sync made of every range
    // kept behind a device's stall). Every other writing client writes nothing meanwhile.
    static void Settle(SharedMemoryAccessor& writer, SyncDevicePeer& device) {
        ASSERT_TRUE(WriteAt(writer, kMark, std::string(1, '\x5a')));
        ASSERT_TRUE(ReceivePastTheMark(device));
    }
    // Receives until a transfer that carried the byte Settle writes has ended.
    static ::testing::AssertionResult ReceivePastTheMark(SyncDevicePeer& device) {
        Packet packet;
        bool marked = false;
        while (device.Receive(packet, std::chrono::seconds(30))) {
            marked = marked || (packet.type == SharedMemorySync::kData && Carries(packet, kMark));
            if (marked && packet.type == SharedMemorySync::kStop) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "no transfer carried the block's byte " << kMark << " within 30 s";
    }
    // Whether a DATA packet (compressed or not: a chunk that does not inflate is taken as it is)
    // carries the block's byte `at` of its first page.
    static bool Carries(const Packet& data, uint64_t at) {
        const std::string inflated = Uncompress(data.Payload(), kBlockSize);
        const uint64_t length = inflated.empty() ? data.Length() : inflated.size();
        return data.Offset() <= at && at - data.Offset() < length;
    }
    static void Drain(SyncDevicePeer& device) {
        Packet packet;
        while (device.Receive(packet, kQuiet)) {
        }
    }

    // Whether the block holds `text` at `offset` with generation `generation`, within a while.
    bool BlockHolds(const std::string& name, uint64_t offset, const std::string& text, uint64_t generation) {
        SharedMemoryAccessor reader(client->GetPipe(), name, false);
        if (!reader.Reset()) {
            return false;
        }
        return testsupport::WaitFor([&] {
            const char* data = static_cast<const char*>(reader.Lock(SharedMemory::Access::Read, 100));
            bool holds = data != nullptr && reader.Generation() == generation &&
                         std::string(data + offset, text.size()) == text;
            if (data != nullptr) {
                reader.Unlock();
            }
            return holds;
        }, kBusyWait);
    }
    // A transfer from the device: START with `generation`, `text` at `offset` (compressed when the
    // block's configuration says so), STOP.
    static bool SendTransfer(SyncDevicePeer& device, uint64_t generation, uint64_t offset, const std::string& text,
                             bool compressed = false) {
        return device.SendFrame(SyncDevicePeer::Start(generation)) &&
               device.SendFrame(SyncDevicePeer::Data(offset, compressed ? Compress(text) : text)) &&
               device.SendFrame(SyncDevicePeer::Stop(false));
    }

    size_t MappingsOf(const std::string& serial) const {
        size_t count = 0;
        for (const auto& mapping : standIn.Mappings()) {
            count += mapping.serial == serial ? 1 : 0;
        }
        return count;
    }
    // The device's pairings of mirrored blocks (two per block): all but the forward to its socket
    // server and the reverses to this server's port.
    size_t SyncMappingsOf(const RemoteDevice& device) const {
        size_t count = 0;
        for (const auto& mapping : standIn.Mappings()) {
            count += mapping.serial == device.serial && mapping.device != device.socketServer.Port() &&
                             mapping.local != server.GetPort()
                         ? 1
                         : 0;
        }
        return count;
    }

    // Lists the device, connects it and waits until the block's writes reach it.
    void ConnectMirrored(RemoteDevice& device, SharedMemoryAccessor& writer) {
        SetDevices({&device});
        ASSERT_TRUE(Connect(device));
        WriteUntilMirrored(writer, device.Latest());
    }

    // A device of the test; it outlives the server, which asks its devices to let go of their
    // blocks when it stops.
    RemoteDevice& AddDevice(const std::string& serial) {
        devices.push_back(std::make_unique<RemoteDevice>(serial));
        return *devices.back();
    }

    // Deletes a mirrored block while its old mirror ends (see the tests of mirrors that end).
    void DeleteWhileItsMirrorEnds(bool incoming);
    // Deletes a block by request.
    bool DeleteBlock(const std::string& name) {
        qz::tsy::DeleteServerSharedMemory remove;
        remove.set_name(name);
        qz::tsy::DeleteServerSharedMemory::Reply removed;
        return client->Request(remove, removed, 30000);
    }

    testsupport::QzlinkStandIn standIn;
    std::vector<std::unique_ptr<RemoteDevice>> devices;
    TestServer server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<TestClient> frontEnd;
};

// The block a MEM or MUM names: a MEM carries the block's description after its two ports, a MUM
// the name itself after its flag byte. Names are compared whole: one block's name may begin
// another's.
inline std::string BlockNamedBy(const std::string& command, const std::string& frame) {
    if (command == "MUM") {
        return frame.size() > 4 ? frame.substr(4) : "";
    }
    qz::tsy::ServerSharedMemoryChangedEvent event;
    return command == "MEM" && frame.size() > 7 && event.ParseFromString(frame.substr(7)) ? event.name() : "";
}

// What the device was told of a block: its MEMs and MUMs for it, in order.
inline std::vector<std::string> CommandsFor(const DeviceServerPeer& socketServer, const std::string& name) {
    std::vector<std::string> told;
    for (const auto& request : socketServer.Requests()) {
        if (BlockNamedBy(request.command, request.frame) == name) {
            told.push_back(request.command);
        }
    }
    return told;
}

// What the device was last told of each block: the frame of its last MEM or MUM for it.
inline std::string LastCommandFor(const DeviceServerPeer& socketServer, const std::string& name) {
    const std::vector<std::string> told = CommandsFor(socketServer, name);
    return told.empty() ? "" : told.back();
}

// The device's newest mirror of the block: the sync peer of the last "MEM" that names it, or null.
inline SyncDevicePeer* NewestMirrorOf(RemoteDevice& device, const std::string& name) {
    device.AttachSyncs();
    const std::vector<std::string> mems = device.socketServer.Frames("MEM");
    for (size_t i = mems.size(); i-- > 0;) {
        if (BlockNamedBy("MEM", mems[i]) == name) {
            return device.syncs[i].get();
        }
    }
    return nullptr;
}

// The request that makes the block portable with `configuration`.
inline qz::tsy::SetPortableSharedMemoryConfiguration Portable(
    const std::string& name, const qz::tsy::PortableSharedMemoryConfiguration& configuration) {
    qz::tsy::SetPortableSharedMemoryConfiguration set;
    set.set_name(name);
    *set.mutable_configuration() = configuration;
    return set;
}

// Sends `request` as the client `relay` of `pipelined`, and waits until the server took it.
inline ::testing::AssertionResult SendTaken(const TestServer& server, testclient::PipelinedClient& pipelined,
                                            const MessageLite& request, const std::string& relay) {
    const std::string taken = "got message: " + request.GetTypeName();
    const int before = testsupport::Occurrences(server.ReadStdout(), taken);
    pipelined.Send(request, {relay});
    if (testsupport::WaitFor([&] { return testsupport::Occurrences(server.ReadStdout(), taken) > before; },
                             kBusyWait)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the server never took the " << request.GetTypeName() << " of " << relay;
}

// Waits for the answers to `count` requests of `pipelined`, while the device attaches a sync peer
// to every block the server connects to it: by relay, the answer's type, or the error's text.
inline std::map<std::string, std::string> AnswersAttaching(testclient::PipelinedClient& pipelined, size_t count,
                                                           RemoteDevice& device) {
    std::map<std::string, std::string> answers;
    testsupport::WaitFor([&] {
        device.AttachSyncs();
        const testclient::PipelinedClient::Answer answer = pipelined.Receive(5);
        if (!answer.type.empty() && !answer.relays.empty()) {
            answers[answer.relays.front()] = answer.ErrorText().empty() ? answer.type : answer.ErrorText();
        }
        return answers.size() >= count;
    }, std::chrono::seconds(90), std::chrono::milliseconds(1));
    device.AttachSyncs();
    return answers;
}

// Writes the whole block as a client does; the generation the write gave it.
inline uint64_t WriteWhole(SharedMemoryAccessor& writer, const std::string& bytes) {
    auto* data = static_cast<char*>(writer.Lock(SharedMemory::Access::ReadWrite, 5000));
    if (data == nullptr) {
        return 0;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    const uint64_t generation = writer.NextGeneration();
    writer.Unlock(nullptr, qz::bd::BufferDescriptor(), 0, bytes.size());
    return generation;
}

// The block's bytes and generation word as a client finds them.
inline bool ReadBlock(SharedMemoryAccessor& reader, std::string& bytes, uint64_t& generation) {
    const char* data = static_cast<const char*>(reader.Lock(SharedMemory::Access::Read, 5000));
    if (data == nullptr) {
        return false;
    }
    bytes.assign(data, reader.GetSize());
    generation = reader.Generation();
    return reader.Unlock();
}

// How a device's copy of a block stands against the server's block `bytes` under `generation`, to
// say why the device does not hold it: its generation word, whether its readers were let in, and
// where its bytes differ.
inline std::string HeldAgainst(const SyncDevicePeer::Copy& copy, const std::string& bytes, uint64_t generation) {
    std::string text = "the device's generation word is " + std::to_string(copy.generation) + " (the server's " +
                       std::to_string(generation) + ")" + (copy.committed ? "" : ", its readers not let in");
    const ::testing::AssertionResult same = SameBlock(copy.bytes, bytes);
    return text + (same ? ", its bytes the server's" : "; " + std::string(same.message()));
}

// Announces a write of [offset, offset + size) at `generation`, as the writer's unlock does: any
// client may be holding the block by the time the server takes it.
inline bool Announce(SharedMemoryAccessor& writer, uint64_t offset, uint64_t size, uint64_t generation) {
    qz::tsy::SharedMemoryModifiedEvent event;
    event.set_name(writer.GetName());
    event.set_generation(generation);
    event.set_offset(offset);
    event.set_size(size);
    return MessageUtils::SendEvent(writer.GetEventSender(), 0, "", event, 5000);
}

}  // namespace
