// The real server under hostile or careless clients: the sockets it makes for ids that clients
// make up, for devices that come and go, and what it holds for subscribers that never read, stay
// bounded; whatever a client does, the clients already connected and the devices that register
// properly keep being served.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "EphemeralPort.h"
#include "ProcessStatus.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "channels.pb.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

using google::protobuf::MessageLite;
using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;
using testclient::TestSparseDevice;
using testclient::DeviceRegistration;
using testclient::PipelinedClient;
using testsupport::StatusKiB;

// --- what the server process holds, read from /proc ---

// Bounds the process's address space to what it maps now and `extraMiB` more.
::testing::AssertionResult CapAddressSpace(pid_t pid, long extraMiB) {
    const long mappedKiB = StatusKiB(pid, "VmSize");
    if (mappedKiB <= 0) {
        return ::testing::AssertionFailure() << "the process's mapped size cannot be read";
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(mappedKiB + extraMiB * 1024) * 1024;
    if (prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
        return ::testing::AssertionFailure() << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// How far the process's resident memory stands above `beforeKiB`, read until it is below
// `boundKiB` or 15 s passed: what is still being let go of may take a moment, growth that stays is
// what counts.
long LastingGrowthKiB(pid_t pid, long beforeKiB, long boundKiB) {
    long grown = 0;
    testsupport::WaitFor(
        [&] {
            grown = StatusKiB(pid, "VmRSS") - beforeKiB;
            return grown < boundKiB;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(200));
    return grown;
}

// Open files of the process: every socket it makes holds at least one.
size_t OpenFiles(pid_t pid) {
    size_t count = 0;
    if (DIR* listing = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const struct dirent* entry = readdir(listing)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(listing);
    }
    return count;
}

// The established TCP connections of the process to 127.0.0.1:`port`, by socket inode: its open
// sockets, found in the system's table of connections.
std::set<std::string> ConnectionsTo(pid_t pid, int port) {
    std::set<std::string> sockets;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* listing = opendir(fds.c_str())) {
        while (const struct dirent* entry = readdir(listing)) {
            char target[64] = {};
            const std::string link = fds + "/" + entry->d_name;
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            const std::string text(target, length > 0 ? static_cast<size_t>(length) : 0);
            if (text.compare(0, 8, "socket:[") == 0) {
                sockets.insert(text.substr(8, text.size() - 9));
            }
        }
        closedir(listing);
    }
    std::set<std::string> connections;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);
    char remote[16] = {};
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        // slot, local address, remote address, state, queues, timer, retransmits, uid, time-out, inode
        std::istringstream fields(line);
        std::string skipped, remoteAddress, state, inode;
        fields >> skipped >> skipped >> remoteAddress >> state >> skipped >> skipped >> skipped >> skipped >> skipped >>
            inode;
        const bool established = state == "01";
        if (established && remoteAddress == remote && sockets.count(inode) != 0) {
            connections.insert(inode);
        }
    }
    return connections;
}

std::string ListenerFor(TestClient& client, int32_t deviceId, std::string* error) {
    qz::tsy::CreateServerDataEventListenerAddress request;
    request.set_device_id(deviceId);
    std::unique_ptr<AMessage> answer = client.Exchange(request);
    qz::tsy::CreateServerDataEventListenerAddress::Reply reply;
    if (client.Decode(answer.get(), reply)) {
        return reply.address();
    }
    *error = client.ErrorText(answer.get());
    return "";
}

bool Ping(TestClient& client, int64_t timeoutMs = testclient::kAnswerTimeoutMs) {
    qz::tsy::Ping::Reply pong;
    return client.Request(qz::tsy::Ping(), pong, timeoutMs);
}

std::string TcpEndpoint(const std::string& addressText) {
    return "tcp://" + MessageAddress::FromString(addressText).address;
}

qz::ch::AudioBufferChannelDataEvent Frames(const std::string& frames) {
    qz::ch::AudioBufferChannelDataEvent event;
    event.set_frames(frames);
    return event;
}

// A producing device of one audio channel, with its data sender open.
struct Producer {
    Producer(TestClient& client, const std::string& name) : device(client, name) {
        registered = device.Register() &&
                     device.RegisterChannels({TestSparseDevice::Producer(channel, "Audio Buffer Data")}, true, &ids) &&
                     ids.size() == 1 && device.OpenDataEventSender();
    }
    TestSparseDevice device;
    const std::string channel = "bounds.audio";
    std::vector<int32_t> ids;
    bool registered = false;
};

// Publishes small events until the subscriber hears one with `frames`: the server then routed
// everything the device sent before.
bool RoundTrip(Producer& producer, EventSubscriber& subscriber, const std::string& frames) {
    return testsupport::WaitFor(
        [&] {
            producer.device.Publish(producer.channel, producer.ids[0], Frames(frames));
            qz::ch::AudioBufferChannelDataEvent heard;
            while (subscriber.WaitFor(heard, 50)) {
                if (heard.frames() == frames) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
}

// The registration of a device that serves nothing at `address`.
// Registers a device (without serving anything) at `address`; its id, 0 when refused.
int32_t RegisterDeviceAt(TestClient& client, const std::string& name, const std::string& address) {
    qz::tsy::RegisterSparseDevice::Reply reply;
    return client.Request(DeviceRegistration(name, name, address), reply) ? reply.device_id() : 0;
}

bool UnregisterDevice(TestClient& client, int32_t id, const std::string& name) {
    qz::tsy::UnregisterSparseDevice request;
    request.set_device_id(id);
    request.set_device_name(name);
    qz::tsy::UnregisterSparseDevice::Reply reply;
    return client.Request(request, reply);
}

std::string CreateBlock(TestClient& client, const std::string& name, uint64_t size, bool resizable) {
    qz::tsy::CreateServerSharedMemory request;
    request.set_name(name);
    request.set_size(size);
    request.set_resizable(resizable);
    return client.RefusalOf<qz::tsy::CreateServerSharedMemory::Reply>(request);
}

std::string ResizeBlock(TestClient& client, const std::string& name, uint64_t size) {
    qz::tsy::ResizeServerSharedMemory request;
    request.set_name(name);
    request.set_size(size);
    return client.RefusalOf<qz::tsy::ResizeServerSharedMemory::Reply>(request);
}

std::string RegisterApplication(TestClient& client, const std::string& name, int64_t pid,
                                const std::string& launchCommand = "bounds") {
    qz::tsy::RegisterDeviceApplication request;
    request.set_application_name(name);
    request.set_launch_command(launchCommand);
    request.set_pid(pid);
    return client.RefusalOf<qz::tsy::RegisterDeviceApplication::Reply>(request);
}

// A request/reply socket of its own, for a request that the test waits on while other clients
// are served.
zmq::socket_t RawRequester(zmq::context_t& context, const std::string& serverAddress) {
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, 60000);
    socket.connect(TcpEndpoint(serverAddress));
    return socket;
}

void SendRaw(zmq::socket_t& socket, const MessageLite& request) {
    socket.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(request.GetTypeName()), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(request.SerializeAsString()), zmq::send_flags::none);
}

// The answer's type name and payload; an empty type when none came in time.
std::pair<std::string, std::string> ReceiveRaw(zmq::socket_t& socket) {
    zmq::message_t frames[3];
    for (zmq::message_t& frame : frames) {
        if (!socket.recv(frame)) {
            return {};
        }
    }
    return {frames[1].to_string(), frames[2].to_string()};
}

qz::tsy::GetLatestChannelData NamedTimes(const std::string& channel, int times) {
    qz::tsy::GetLatestChannelData request;
    for (int i = 0; i < times; ++i) {
        request.add_channel_names(channel);
    }
    return request;
}

// Publishes `frames` until the server keeps it as the channel's latest data: the first events
// may go out before the server's listener is connected.
bool PublishLatest(Producer& producer, TestClient& client, const std::string& frames) {
    return testsupport::WaitFor(
        [&] {
            producer.device.Publish(producer.channel, producer.ids[0], Frames(frames));
            qz::tsy::GetLatestChannelData::Reply reply;
            return client.Request(NamedTimes(producer.channel, 1), reply) && reply.channel_data_size() == 1 &&
                   reply.channel_data(0).data().size() > frames.size();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
}

// A server whose one audio channel holds 1 MiB as its latest data, and the client that put it there.
struct LargeLatestData {
    explicit LargeLatestData(const std::string& deviceName) {
        if (!server.Start({"-P", "0"})) {
            return;
        }
        client = std::make_unique<TestClient>(server.GetAddressText());
        producer = std::make_unique<Producer>(*client, deviceName);
        ready = producer->registered && PublishLatest(*producer, *client, std::string(1 << 20, 'L'));
    }
    // The request naming the channel `times` times.
    qz::tsy::GetLatestChannelData Named(int times) const { return NamedTimes(producer->channel, times); }
    // How many entries the reply to that request has; -1 when another answer came.
    int Answered(int times) {
        qz::tsy::GetLatestChannelData::Reply reply;
        return client->Request(Named(times), reply) ? reply.channel_data_size() : -1;
    }

    TestServer server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<Producer> producer;
    bool ready = false;
};

TEST(ServerBoundsTest, MadeUpListenerIdsNeitherShareAddressesNorStarveRealDevices) {
    TestServer server;
    // Listeners of made-up ids stay for the whole test.
    ASSERT_TRUE(server.Start({"-P", "0", "-S", "600000"})) << server.ReadStderr();
    TestClient connected(server.GetAddressText());
    ASSERT_TRUE(Ping(connected));

    std::set<std::string> addresses;
    size_t refused = 0;
    std::string refusal;
    const int kMadeUp = 1100;
    for (int i = 0; i < kMadeUp; ++i) {
        // Ids no device has: 0, negative ones and large ones.
        const int32_t id = i == 0 ? 0 : (i % 2 == 0 ? -i : 1000000 + i);
        std::string error;
        std::string address = ListenerFor(connected, id, &error);
        if (address.empty()) {
            ++refused;
            refusal = error;
            ASSERT_EQ(error.compare(0, 25, "failed to create listener"), 0) << error;
        } else {
            addresses.insert(address);
        }
    }
    // Every live listener has an address of its own.
    EXPECT_EQ(addresses.size() + refused, static_cast<size_t>(kMadeUp)) << refusal;

    // A device that registers properly still gets its listener, and its data reaches observers.
    Producer producer(connected, "bounds.real");
    ASSERT_TRUE(producer.registered);
    TestClient observerClient(server.GetAddressText());
    EventSubscriber data(observerClient.GetContext(), observerClient.GetServerDataEventBroadcastAddress(),
                         "qz.ch.AudioBuffer");
    EXPECT_TRUE(RoundTrip(producer, data, "after the made-up ones"));
    // Clients connected before and after are served.
    EXPECT_TRUE(Ping(connected));
    TestClient newcomer(server.GetAddressText());
    EXPECT_TRUE(Ping(newcomer));
}

TEST(ServerBoundsTest, AtTheListenerLimitClientsGetAClearErrorAndTheConnectedAreServed) {
    TestServer server;
    // So few files that the bounds are reached within a test.
    server.SetFileLimit(512);
    ASSERT_TRUE(server.Start({"-P", "0", "-S", "600000"})) << server.ReadStderr();
    TestClient connected(server.GetAddressText());
    std::string error;
    int madeUp = 0;
    while (madeUp < 2000 && !ListenerFor(connected, 5000000 + madeUp, &error).empty()) {
        ++madeUp;
    }
    EXPECT_LT(madeUp, 2000);
    EXPECT_EQ(error.compare(0, 27, "failed to create listener: "), 0) << error;
    EXPECT_TRUE(Ping(connected));
    // A registered device is not refused for what made-up ids took.
    Producer producer(connected, "bounds.limited");
    EXPECT_TRUE(producer.registered);
    TestClient newcomer(server.GetAddressText());
    EXPECT_TRUE(Ping(newcomer));
}

TEST(ServerBoundsTest, ListenersOfIdsNoDeviceRegisteredUnderAreReleasedAfterTheSpinUp) {
    TestServer server;
    // A spin-up long enough that none of the 200 is released before the last is made, even on a
    // busy machine.
    ASSERT_TRUE(server.Start({"-P", "0", "-S", "5000"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    Producer producer(client, "bounds.kept");
    ASSERT_TRUE(producer.registered);
    const size_t baseline = OpenFiles(server.GetPid());

    for (int i = 0; i < 200; ++i) {
        std::string error;
        ASSERT_FALSE(ListenerFor(client, 7000000 + i, &error).empty()) << error;
    }
    EXPECT_GE(OpenFiles(server.GetPid()), baseline + 200);
    EXPECT_TRUE(testsupport::WaitFor([&] { return OpenFiles(server.GetPid()) <= baseline + 10; },
                                     std::chrono::seconds(30)))
        << OpenFiles(server.GetPid()) << " open files, " << baseline << " before";

    // The registered device's listener stayed.
    EventSubscriber data(client.GetContext(), client.GetServerDataEventBroadcastAddress(), "qz.ch.AudioBuffer");
    EXPECT_TRUE(RoundTrip(producer, data, "still here"));
}

TEST(ServerBoundsTest, DevicesThatLeaveTakeTheirPipeWithThem) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    auto registerAt = [&](const std::string& name, const std::string& address) {
        return RegisterDeviceAt(client, name, address);
    };
    auto unregister = [&](int32_t id, const std::string& name) { return UnregisterDevice(client, id, name); };

    // Devices at addresses of their own, one after another, each leaving again.
    ASSERT_NE(registerAt("bounds.warmup", "SOCKET:127.0.0.1:1"), 0);
    const size_t baseline = OpenFiles(server.GetPid());
    for (int i = 0; i < 300; ++i) {
        uint32_t port = 0;
        ASSERT_TRUE(GetEphemeralPort(port));
        const std::string name = "bounds.passing." + std::to_string(i);
        int32_t id = registerAt(name, "SOCKET:127.0.0.1:" + std::to_string(port));
        ASSERT_NE(id, 0);
        ASSERT_TRUE(unregister(id, name));
    }
    // A pipe's connection closes on ZeroMQ's I/O thread, a moment after the device left.
    EXPECT_TRUE(testsupport::WaitFor([&] { return OpenFiles(server.GetPid()) <= baseline + 10; },
                                     std::chrono::seconds(10), std::chrono::milliseconds(100)))
        << OpenFiles(server.GetPid()) << " open files, " << baseline << " before";

    // Two devices at one endpoint share a pipe: it closes when the second one leaves. What the
    // endpoint accepts does not tell: on a busy machine, the pipe of another server's device that
    // retries a port nobody listened on comes to it once the system hands that port out again.
    // The server's own connections tell, as its open sockets show them.
    zmq::context_t context;
    zmq::socket_t endpoint(context, zmq::socket_type::rep);
    endpoint.set(zmq::sockopt::linger, 0);
    endpoint.bind("tcp://127.0.0.1:*");
    const std::string bound = endpoint.get(zmq::sockopt::last_endpoint);
    const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
    const std::string address = "SOCKET:127.0.0.1:" + std::to_string(port);
    auto connections = [&] { return ConnectionsTo(server.GetPid(), port); };
    const int32_t first = registerAt("bounds.shared.a", address);
    const int32_t second = registerAt("bounds.shared.b", address);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    std::set<std::string> shared;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            shared = connections();
            return !shared.empty();
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(shared.size(), 1u);
    ASSERT_TRUE(unregister(first, "bounds.shared.a"));
    // Asked something after the first left, the server still has its connection: the same one,
    // neither closed nor made anew.
    EXPECT_TRUE(Ping(client));
    std::set<std::string> after;
    EXPECT_FALSE(testsupport::WaitFor(
        [&] {
            after = connections();
            return after != shared;
        },
        std::chrono::milliseconds(500)))
        << after.size() << " connections, the one before " << (after.count(*shared.begin()) != 0 ? "among them" : "gone");
    ASSERT_TRUE(unregister(second, "bounds.shared.b"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return connections().empty(); }, std::chrono::seconds(20)))
        << connections().size() << " connections stay";
}

TEST(ServerBoundsTest, DevicesAtEverNewAddressesDoNotGrowTheServer) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    // Distinct loopback hosts, at a port nothing listens on: each device's pipe connects in vain
    // until the device leaves.
    auto cycle = [&](int i) {
        const std::string name = "bounds.wandering";
        const std::string address =
            "SOCKET:127." + std::to_string(1 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
            std::to_string(1 + i % 250) + ":9";
        const int32_t id = RegisterDeviceAt(client, name, address);
        return id != 0 && UnregisterDevice(client, id, name);
    };
    const size_t files = OpenFiles(server.GetPid());
    // Sockets of devices that left close on ZeroMQ's own thread, late on a busy machine: what they
    // hold meanwhile is not growth, so they are let close every few hundred devices rather than
    // pile up by the thousand.
    auto cycles = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            ASSERT_TRUE(cycle(i)) << i;
            if (i % 250 == 249) {
                ASSERT_TRUE(testsupport::WaitFor([&] { return OpenFiles(server.GetPid()) <= files + 10; },
                                                 std::chrono::seconds(30), std::chrono::milliseconds(10)))
                    << OpenFiles(server.GetPid()) << " open files, " << files << " before";
            }
        }
    };
    ASSERT_NO_FATAL_FAILURE(cycles(0, 500));
    const long before = StatusKiB(server.GetPid(), "VmRSS");
    const int kCycles = 5000;
    ASSERT_NO_FATAL_FAILURE(cycles(500, 500 + kCycles));
    // Pipes of the last devices may still be closing on ZeroMQ's I/O thread. A server that kept
    // each device's transport grew by 11 MiB here; one that does not grows by well under 1 MiB,
    // and by up to 3 MiB on a busy machine.
    const long grown = LastingGrowthKiB(server.GetPid(), before, 6 * 1024);
    RecordProperty("grown_kib", static_cast<int>(grown));
    EXPECT_LT(grown, 6 * 1024) << "KiB grown over " << kCycles << " devices at new addresses";
    EXPECT_TRUE(Ping(client));
}

TEST(ServerBoundsTest, AtTheOpenFileLimitBlocksAndApplicationsAreRefusedAndNewcomersServed) {
    const std::string blockPrefix = testsupport::UniqueName("bounds.files");
    struct Case {
        const char* what;
        // Takes one more of what keeps files open: "" when taken, else the refusal.
        std::function<std::string(TestClient&, int)> take;
    };
    const Case cases[] = {
        {"blocks", [&](TestClient& client, int i) {
             return CreateBlock(client, blockPrefix + "." + std::to_string(i), 4096, false);
         }},
        // A live process: its record keeps a handle of it open.
        {"applications", [](TestClient& client, int) { return RegisterApplication(client, "bounds.app", getpid()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        server.SetFileLimit(512);
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        TestClient client(server.GetAddressText());
        const int kMost = 1000;
        int taken = 0;
        std::string refusal;
        while (taken < kMost && (refusal = c.take(client, taken)).empty()) {
            ++taken;
        }
        EXPECT_LT(taken, kMost);
        EXPECT_NE(refusal.find("open-file limit of 512"), std::string::npos) << refusal;
        // Those already connected and those who come after are served; a new device registers and
        // gets its data listener.
        EXPECT_TRUE(Ping(client));
        TestClient newcomer(server.GetAddressText());
        EXPECT_TRUE(Ping(newcomer));
        Producer producer(newcomer, "bounds.after");
        EXPECT_TRUE(producer.registered);
    }
}

TEST(ServerBoundsTest, SharedMemoryIsHeldUpToItsLimitAndRefusedBeyondIt) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0", "--shared-memory-limit", "8"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    const std::string prefix = testsupport::UniqueName("bounds.bytes");
    const uint64_t kMiB = 1u << 20;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(CreateBlock(client, prefix + "." + std::to_string(i), kMiB, false), "") << i;
    }
    const std::string growing = prefix + ".growing";
    ASSERT_EQ(CreateBlock(client, growing, kMiB / 2, true), "");
    // Up to the limit exactly.
    ASSERT_EQ(ResizeBlock(client, growing, kMiB), "");

    struct Case {
        const char* what;
        std::function<std::string()> ask;
    };
    const Case refused[] = {
        {"one page more", [&] { return CreateBlock(client, prefix + ".more", 4096, false); }},
        {"resizable", [&] { return CreateBlock(client, prefix + ".more", 4096, true); }},
        {"beyond any limit", [&] { return CreateBlock(client, prefix + ".more", ~0ull - 4095, false); }},
        {"a resize", [&] { return ResizeBlock(client, growing, kMiB + 4096); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const std::string error = c.ask();
        EXPECT_NE(error.find("shared-memory limit of 8388608 bytes (--shared-memory-limit)"), std::string::npos)
            << error;
    }
    qz::tsy::FindServerSharedMemory find;
    find.set_name(growing);
    qz::tsy::FindServerSharedMemory::Reply found;
    ASSERT_TRUE(client.Request(find, found));
    EXPECT_EQ(found.size(), kMiB);

    // What a smaller size or a deleted block gives back can be taken again.
    ASSERT_EQ(ResizeBlock(client, growing, kMiB / 2), "");
    EXPECT_EQ(CreateBlock(client, prefix + ".more", kMiB / 2, false), "");
    qz::tsy::DeleteServerSharedMemory remove;
    remove.set_name(prefix + ".0");
    EXPECT_EQ(client.RefusalOf<qz::tsy::DeleteServerSharedMemory::Reply>(remove), "");
    EXPECT_EQ(ResizeBlock(client, growing, kMiB + kMiB / 2), "");
    EXPECT_TRUE(Ping(client));
}

TEST(ServerBoundsTest, TextsClientsRegisterAreBoundedInLength) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    Producer producer(client, "bounds.texts");
    ASSERT_TRUE(producer.registered);
    const std::string longest(1024, 'n');
    const std::string tooLong(1025, 'n');
    const std::string blockPrefix = testsupport::UniqueName("bounds.text");

    auto device = [&](const std::string& name, const std::string& label) {
        return client.RefusalOf<qz::tsy::RegisterSparseDevice::Reply>(
            DeviceRegistration(name, label, "SOCKET:127.0.0.1:9"));
    };
    auto channel = [&](const std::string& name) {
        qz::tsy::RegisterSparseDeviceChannels request;
        request.set_device_id(producer.device.GetId());
        *request.add_channels() = TestSparseDevice::Producer("bounds.fine", "Audio Buffer Data");
        *request.add_channels() = TestSparseDevice::Producer(name, "Audio Buffer Data");
        request.set_auto_map(false);
        return client.RefusalOf<qz::tsy::RegisterSparseDeviceChannels::Reply>(request);
    };
    auto sdkApplication = [&](const std::string& name) {
        qz::tsy::RegisterQZSDKApplication request;
        request.set_application_name(name);
        request.set_pid(getpid());
        return client.RefusalOf<qz::tsy::RegisterQZSDKApplication::Reply, qz::tsy::RegisterQZSDKApplication::Error>(
            request);
    };
    struct Case {
        const char* what;
        std::function<std::string()> ask;
        std::string refusal;  // empty: accepted
    };
    const std::string above = " is 1025 bytes long, above the limit of 1024 bytes";
    const Case cases[] = {
        {"device name", [&] { return device(tooLong, "label"); }, "the device name" + above},
        {"device label", [&] { return device("bounds.labelled", tooLong); }, "the device label" + above},
        {"device name at the bound", [&] { return device(longest, longest); }, ""},
        {"channel name", [&] { return channel(tooLong); }, "the channel name" + above},
        {"application name", [&] { return RegisterApplication(client, tooLong, 0); }, "the application name" + above},
        {"launch command", [&] { return RegisterApplication(client, "bounds.cmd", 0, std::string(4097, 'c')); },
         "the launch command is 4097 bytes long, above the limit of 4096 bytes"},
        {"launch command at the bound",
         [&] { return RegisterApplication(client, longest, 0, std::string(4096, 'c')); }, ""},
        {"SDK application name", [&] { return sdkApplication(tooLong); }, "the application name" + above},
        {"block name", [&] { return CreateBlock(client, blockPrefix + tooLong, 4096, false); },
         "the shared memory block name is " + std::to_string(blockPrefix.size() + 1025) +
             " bytes long, above the limit of 1024 bytes"},
        {"block name at the bound",
         [&] { return CreateBlock(client, blockPrefix + longest.substr(blockPrefix.size()), 4096, true); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = c.ask();
        if (c.refusal.empty()) {
            EXPECT_EQ(answer, "");
        } else {
            EXPECT_NE(answer.find(c.refusal), std::string::npos) << answer.substr(0, 200);
        }
    }
    // The refused channel request registered none of its channels.
    qz::tsy::GetChannelInfos::Reply infos;
    ASSERT_TRUE(client.Request(qz::tsy::GetChannelInfos(), infos));
    for (const auto& info : infos.channels()) {
        EXPECT_NE(info.name(), "bounds.fine");
    }
}

TEST(ServerBoundsTest, WhatStaysAfterItsOwnerLeftIsBounded) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    auto channelCount = [&] {
        qz::tsy::GetChannelInfos::Reply infos;
        EXPECT_TRUE(client.Request(qz::tsy::GetChannelInfos(), infos));
        return infos.channels_size();
    };
    auto applicationCount = [&] {
        qz::tsy::GetAvailableDeviceApplications::Reply names;
        EXPECT_TRUE(client.Request(qz::tsy::GetAvailableDeviceApplications(), names));
        return names.application_names_size();
    };
    const int manifestChannels = channelCount();
    const int manifestApplications = applicationCount();
    // What the server keeps of those who left: the 1024 that left last, a quarter more before it
    // forgets a batch.
    const int kKept = 1024 + 256;

    // Devices that come with 500 channels of new long names each and leave again.
    const std::string padding(900, 'p');
    for (int round = 0; round < 8; ++round) {
        TestSparseDevice device(client, "bounds.leaving");
        ASSERT_TRUE(device.Register());
        std::vector<qz::descriptors::data::ChannelDescription> channels;
        for (int i = 0; i < 500; ++i) {
            channels.push_back(TestSparseDevice::Producer(
                "bounds." + std::to_string(round) + "." + std::to_string(i) + "." + padding, "Audio Buffer Data"));
        }
        std::vector<int32_t> ids;
        ASSERT_TRUE(device.RegisterChannels(channels, false, &ids));
        ASSERT_EQ(ids.size(), 500u);
        ASSERT_TRUE(device.Unregister());
    }
    EXPECT_LE(channelCount(), manifestChannels + kKept) << "channels listed after 4000 left";

    // Applications that register under new names and leave.
    for (int i = 0; i < 1600; ++i) {
        qz::tsy::RegisterDeviceApplication request;
        request.set_application_name("bounds.passing." + std::to_string(i) + "." + padding);
        request.set_launch_command("bounds");
        request.set_pid(0);
        qz::tsy::RegisterDeviceApplication::Reply registered;
        ASSERT_TRUE(client.Request(request, registered)) << i;
        qz::tsy::UnregisterDeviceApplication unregister;
        unregister.set_application_id(registered.application_id());
        qz::tsy::UnregisterDeviceApplication::Reply unregistered;
        ASSERT_TRUE(client.Request(unregister, unregistered)) << i;
    }
    EXPECT_LE(applicationCount(), manifestApplications + kKept) << "applications listed after 1600 left";
    // The most recent stay listed: the last one that left is still known by name.
    qz::tsy::GetAvailableDeviceApplications::Reply names;
    ASSERT_TRUE(client.Request(qz::tsy::GetAvailableDeviceApplications(), names));
    const std::string last = "bounds.passing.1599." + padding;
    EXPECT_NE(std::find(names.application_names().begin(), names.application_names().end(), last),
              names.application_names().end());
}

TEST(ServerBoundsTest, ASubscriberThatNeverReadsCostsABoundedAmountOfMemory) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    Producer producer(client, "bounds.large");
    ASSERT_TRUE(producer.registered);
    const std::string broadcast = client.GetServerDataEventBroadcastAddress();
    EventSubscriber reader(client.GetContext(), broadcast, "qz.ch.AudioBuffer");
    ASSERT_TRUE(RoundTrip(producer, reader, "warm-up"));

    // A subscriber that takes one event and then never reads again: it queues one message and
    // lets its socket's buffer fill, after which everything waits in the server.
    zmq::context_t context;
    zmq::socket_t stuck(context, zmq::socket_type::sub);
    stuck.set(zmq::sockopt::rcvhwm, 1);
    stuck.set(zmq::sockopt::rcvbuf, 4096);
    stuck.set(zmq::sockopt::linger, 0);
    stuck.set(zmq::sockopt::subscribe, "qz.");
    stuck.connect(TcpEndpoint(broadcast));
    stuck.set(zmq::sockopt::rcvtimeo, 20000);
    zmq::message_t first;
    ASSERT_TRUE(stuck.recv(first));

    // 16 MiB events, the largest the shared-memory road sends; each is routed before the next.
    // Unbounded, the stuck subscriber's queue alone would hold 768 MiB; that is kept few, as every
    // event is copied several times and a busy machine makes that slow.
    const std::string large(16 * 1024 * 1024, 'L');
    const int kLarge = 48;
    for (int i = 0; i < kLarge; ++i) {
        ASSERT_TRUE(producer.device.Publish(producer.channel, producer.ids[0], Frames(large)));
        ASSERT_TRUE(RoundTrip(producer, reader, "after " + std::to_string(i))) << i;
    }
    const long peakKiB = StatusKiB(server.GetPid(), "VmHWM");
    EXPECT_LT(peakKiB, 640L * 1024) << "KiB at the peak, after " << kLarge << " events of 16 MiB";
    EXPECT_TRUE(server.WaitForStderr("wait for slow subscribers")) << server.ReadStderr();
    EXPECT_TRUE(Ping(client));
}

TEST(ServerBoundsTest, OversizedRequestsAreRefusedWithoutStallingOtherClients) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient other(server.GetAddressText());
    ASSERT_TRUE(Ping(other));

    struct Case {
        size_t bytes;
        bool answered;  // above the transport's bound the connection is dropped unanswered
    };
    const Case cases[] = {{80u << 20, true}, {512u << 20, false}};
    for (const Case& c : cases) {
        zmq::context_t context;
        zmq::socket_t big(context, zmq::socket_type::req);
        big.set(zmq::sockopt::linger, 0);
        big.set(zmq::sockopt::rcvtimeo, 20000);
        big.connect(TcpEndpoint(server.GetAddressText()));
        // A ping carrying a field the server does not know, which decoding would keep (copy).
        zmq::message_t payload(c.bytes);
        auto bytes = static_cast<unsigned char*>(payload.data());
        size_t header = 0;
        bytes[header++] = ((100 << 3 | 2) & 0x7f) | 0x80;
        bytes[header++] = 100 >> 4;
        size_t length = c.bytes - header - 5;
        for (int i = 0; i < 5; ++i) {
            bytes[header++] = static_cast<unsigned char>((length & 0x7f) | (i < 4 ? 0x80 : 0));
            length >>= 7;
        }
        std::memset(bytes + header, 'P', c.bytes - header);
        big.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
        big.send(zmq::str_buffer("qz.tsy.Ping"), zmq::send_flags::sndmore);
        big.send(payload, zmq::send_flags::none);
        // Other clients are answered meanwhile, without waiting for the large one.
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(Ping(other, 5000)) << c.bytes;
        }
        zmq::message_t identity;
        zmq::message_t type;
        zmq::message_t error;
        if (c.answered) {
            ASSERT_TRUE(big.recv(identity) && big.recv(type) && big.recv(error)) << c.bytes;
            EXPECT_EQ(type.to_string(), "qz.tsy.Error");
            EXPECT_NE(error.to_string().find("refused: the limit is"), std::string::npos);
        } else {
            // Dropped before the server spent memory on it: no answer ever comes.
            big.set(zmq::sockopt::rcvtimeo, 5000);
            EXPECT_FALSE(big.recv(identity)) << "answered: " << c.bytes << " bytes were received whole";
        }
    }
    EXPECT_TRUE(server.WaitForStderr("refused: the limit is")) << server.ReadStderr();
    EXPECT_LT(StatusKiB(server.GetPid(), "VmHWM"), 512L * 1024) << "KiB at the peak";
    EXPECT_TRUE(Ping(other));
}

TEST(ServerBoundsTest, RepliesAboveTheLimitAreRefusedBeforeTheyAreBuilt) {
    LargeLatestData latest("bounds.latest");
    ASSERT_TRUE(latest.ready) << latest.server.ReadStderr();
    TestServer& server = latest.server;
    TestClient other(server.GetAddressText());

    // A few kilobytes asking for the one 1 MiB channel over and over.
    for (int times : {512, 2100, 4096}) {
        SCOPED_TRACE(times);
        zmq::context_t context;
        zmq::socket_t asking = RawRequester(context, server.GetAddressText());
        SendRaw(asking, latest.Named(times));
        // Others are answered meanwhile, without waiting for a reply being built.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(Ping(other, 20000));
        }
        const auto pingMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(pingMs, 3000) << "ms for three pings";
        RecordProperty("pings_ms_" + std::to_string(times), static_cast<int>(pingMs));
        auto answer = ReceiveRaw(asking);
        ASSERT_EQ(answer.first, "qz.tsy.Error") << answer.second.size() << " bytes answered";
        qz::tsy::Error error;
        ASSERT_TRUE(error.ParseFromString(answer.second));
        EXPECT_NE(error.message().find("refused: the limit is 268435456 bytes"), std::string::npos) << error.message();
    }
    // Nothing of those replies was built.
    const long peakKiB = StatusKiB(server.GetPid(), "VmHWM");
    RecordProperty("peak_kib", static_cast<int>(peakKiB));
    EXPECT_LT(peakKiB, 256L * 1024) << "KiB at the peak";
    // A reply within the limit is still given whole.
    EXPECT_EQ(latest.Answered(3), 3);
}

TEST(ServerBoundsTest, AnAllocationThatFailsIsAnErrorToItsClientOnly) {
    LargeLatestData latest("bounds.memory");
    ASSERT_TRUE(latest.ready) << latest.server.ReadStderr();
    TestServer& server = latest.server;
    TestClient& client = *latest.client;

    // The server may map only a little more than it has mapped already: a 200 MiB reply, within
    // the bound on replies, cannot be built.
    ASSERT_TRUE(CapAddressSpace(server.GetPid(), 160));

    EXPECT_EQ(client.RequestError(latest.Named(200)),
              "out of memory serving qz.tsy.GetLatestChannelData");
    EXPECT_TRUE(server.IsRunning());
    EXPECT_TRUE(Ping(client));
    TestClient other(server.GetAddressText());
    EXPECT_TRUE(Ping(other));
    EXPECT_EQ(latest.Answered(8), 8);
}

// A request the server has no memory to take in is answered with an error in its turn, and its
// client is served on: the requests it sent behind it are answered, in its order. The server's
// address space is bounded to what it maps and 300 MiB: a type name of 200 MiB, which the server
// copies, does not fit twice. Two such clients one after the other, each also in the room the
// first one's request had.
TEST(ServerBoundsTest, ARequestTheServerHadNoMemoryForIsAnsweredAndItsClientServedOn) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient other(server.GetAddressText());
    ASSERT_TRUE(Ping(other));
    ASSERT_TRUE(CapAddressSpace(server.GetPid(), 300));

    const std::string huge(200u << 20, 'T');
    const qz::tsy::Ping ping;
    const qz::tsy::GetDataPath dataPath;
    const std::vector<const MessageLite*> behind = {&ping, &dataPath, &ping};
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        PipelinedClient pipelined(server.GetAddressText());
        zmq::socket_t& socket = pipelined.Socket();
        socket.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
        socket.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
        zmq::message_t typeName(const_cast<char*>(huge.data()), huge.size(), nullptr);
        socket.send(typeName, zmq::send_flags::sndmore);
        socket.send(zmq::str_buffer(""), zmq::send_flags::none);
        for (const MessageLite* request : behind) {
            pipelined.Send(*request);
        }
        const PipelinedClient::Answer refused = pipelined.Receive(30000);
        ASSERT_EQ(refused.ErrorText(), "out of memory receiving a request") << refused.type;
        for (const MessageLite* request : behind) {
            EXPECT_EQ(pipelined.Receive().type, request->GetTypeName() + ".Reply");
        }
        EXPECT_TRUE(Ping(other));
    }
    EXPECT_TRUE(server.IsRunning());
    EXPECT_TRUE(server.WaitForStderr("out of memory receiving a request")) << server.ReadStderr();
}

TEST(ServerBoundsTest, RepliesWaitingForAClientThatDoesNotReadAreBounded) {
    // One client, and one process with four connections: each connection has a bound of its own,
    // and all of them one together.
    struct Case {
        int connections;
        long peakBoundKiB;
    };
    for (const Case& c : {Case{1, 420L * 1024}, Case{4, 800L * 1024}}) {
        SCOPED_TRACE(c.connections);
        LargeLatestData latest("bounds.unread");
        ASSERT_TRUE(latest.ready) << latest.server.ReadStderr();
        TestServer& server = latest.server;
        TestClient other(server.GetAddressText());
        ASSERT_TRUE(Ping(other));

        // Clients that send many requests without waiting for their replies, and read none.
        zmq::context_t context;
        std::vector<zmq::socket_t> careless;
        for (int i = 0; i < c.connections; ++i) {
            careless.emplace_back(context, zmq::socket_type::dealer);
            careless.back().set(zmq::sockopt::rcvhwm, 1);
            careless.back().set(zmq::sockopt::rcvbuf, 4096);
            careless.back().set(zmq::sockopt::linger, 0);
            careless.back().connect(TcpEndpoint(server.GetAddressText()));
        }
        const std::string request = latest.Named(16).SerializeAsString();  // a 16 MiB reply
        const int kRequests = 40;
        for (zmq::socket_t& socket : careless) {
            for (int i = 0; i < kRequests; ++i) {
                socket.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
                socket.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
                socket.send(zmq::str_buffer("qz.tsy.GetLatestChannelData"), zmq::send_flags::sndmore);
                socket.send(zmq::buffer(request), zmq::send_flags::none);
            }
        }
        // The server takes requests from its clients in turn: once the other client was answered
        // this often, every request of the careless ones was served too.
        for (int i = 0; i < kRequests + 20; ++i) {
            ASSERT_TRUE(Ping(other)) << i;
        }
        const long peakKiB = StatusKiB(server.GetPid(), "VmHWM");
        RecordProperty("peak_kib_" + std::to_string(c.connections), static_cast<int>(peakKiB));
        EXPECT_LT(peakKiB, c.peakBoundKiB) << "KiB at the peak, after " << kRequests << " unread replies of 16 MiB on "
                                           << c.connections << " connections";
        EXPECT_TRUE(server.WaitForStderr("wait for a client that does not read")) << server.ReadStderr();
        if (c.connections > 1) {
            // All that all clients may have waiting is taken: a large reply to anyone is refused
            // with the bound named, until the careless clients go.
            const std::string refusal = latest.client->RequestError(latest.Named(16));
            EXPECT_NE(refusal.find(std::to_string(2 * 256 * 1024 * 1024) + " bytes of replies already wait unread"),
                      std::string::npos)
                << refusal;
            careless.clear();
            EXPECT_TRUE(testsupport::WaitFor([&] { return latest.Answered(16) == 16; }));
        }
        // A client that reads still gets its large replies.
        EXPECT_EQ(latest.Answered(16), 16);
    }
}

// A request's routing envelope is bounded: within the bound (a routing id and six relays of up to
// 255 bytes) the request is answered and the envelope echoed; beyond it, in frames or in a
// frame's length, the request is dropped unanswered without the server copying it, and the
// client's next request is answered as the first. A copy shows as memory beyond what ZeroMQ
// received, or as the copy's failure under the memory cap, which the server logs and serves on.
TEST(ServerBoundsTest, RequestEnvelopesAreBounded) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient other(server.GetAddressText());
    ASSERT_TRUE(Ping(other));
    // The server may map only a little more than it has: what ZeroMQ receives of two frames of
    // 250 MiB fits, with room for the allocator's arenas of a busy machine; a copy of them does
    // not.
    ASSERT_TRUE(CapAddressSpace(server.GetPid(), 900));

    struct Case {
        const char* what;
        std::vector<std::string> relays;
        bool answered;
    };
    const std::string huge(250u << 20, 'E');
    const Case cases[] = {
        {"six relays of 255 bytes", std::vector<std::string>(6, std::string(255, 'r')), true},
        {"seven relays", std::vector<std::string>(7, "r"), false},
        {"a relay of 256 bytes", {std::string(256, 'r')}, false},
        {"two relays of 250 MiB", {huge, huge}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long relayKiB = 0;
        for (const std::string& relay : c.relays) {
            relayKiB += static_cast<long>(relay.size() / 1024);
        }
        const long residentKiB = StatusKiB(server.GetPid(), "VmRSS");
        PipelinedClient pipelined(server.GetAddressText());
        pipelined.Send(qz::tsy::Ping(), c.relays);
        pipelined.Send(qz::tsy::GetDataPath());
        PipelinedClient::Answer first = pipelined.Receive(60000);
        if (c.answered) {
            EXPECT_EQ(first.type, qz::tsy::Ping::Reply().GetTypeName());
            EXPECT_EQ(first.relays, c.relays);
            first = pipelined.Receive();
        }
        EXPECT_EQ(first.type, qz::tsy::GetDataPath::Reply().GetTypeName());
        EXPECT_TRUE(first.relays.empty());
        EXPECT_TRUE(server.IsRunning());
        EXPECT_TRUE(Ping(other));
        const long peakGrowthKiB = StatusKiB(server.GetPid(), "VmHWM") - residentKiB;
        RecordProperty(std::string("peak_growth_kib: ") + c.what, static_cast<int>(peakGrowthKiB));
        EXPECT_LT(peakGrowthKiB, relayKiB + 64 * 1024) << "KiB at the peak above what the server held before";
    }
    EXPECT_TRUE(server.WaitForStderr("its envelope is beyond")) << server.ReadStderr();
    EXPECT_EQ(server.ReadStderr().find("out of memory"), std::string::npos) << server.ReadStderr();
}

TEST(ServerBoundsTest, MadeUpIdsInHellosAndUnmappedDataDoNotGrowTheServer) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    Producer producer(client, "bounds.madeup");
    ASSERT_TRUE(producer.registered);
    EventSubscriber reader(client.GetContext(), client.GetServerDataEventBroadcastAddress(), "qz.ch.AudioBuffer");
    ASSERT_TRUE(RoundTrip(producer, reader, "warm-up"));
    const long before = StatusKiB(server.GetPid(), "VmRSS");

    const int kIds = 400000;
    for (int i = 0; i < kIds; ++i) {
        const int32_t madeUp = 100000 + i;
        qz::ch::HelloDataEvent greeting;
        greeting.set_device_id(madeUp);
        greeting.set_body("made up");
        ASSERT_TRUE(producer.device.Publish("", 0, greeting));
        ASSERT_TRUE(producer.device.Publish("bounds.nowhere." + std::to_string(i % 1000), madeUp,
                                            Frames("x")));
        if (i % 400 == 0) {
            // Keeps what waits for the server within what the device's socket queues.
            ASSERT_TRUE(RoundTrip(producer, reader, "at " + std::to_string(i)));
        }
    }
    ASSERT_TRUE(RoundTrip(producer, reader, "done"));
    const long grown = LastingGrowthKiB(server.GetPid(), before, 6 * 1024);
    RecordProperty("grown_kib", static_cast<int>(grown));
    EXPECT_LT(grown, 6 * 1024) << "KiB grown after " << kIds << " made-up device ids and channel ids";
}

}  // namespace
