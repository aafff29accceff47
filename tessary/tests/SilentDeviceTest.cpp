// Sparse devices that never answer what the server forwards to them, against the real program: the
// server asks them all at once and gives up on them together after one device time-out, keeps its
// heartbeat going while it waits, does not hold the wait against a device that kept sending
// hellos, and stops at once when told to.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsy.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;
using testclient::TestSparseDevice;

// How long the server waits for a device that does not answer.
constexpr auto kDeviceTimeout = std::chrono::milliseconds(15000);
const char* const kForwarded = "qz.sd.SetLogParameters";

// Devices that take every forwarded log-parameter request and never answer it.
std::vector<std::unique_ptr<TestSparseDevice>> RegisterMuteDevices(TestClient& client, int count) {
    std::vector<std::unique_ptr<TestSparseDevice>> devices;
    for (int i = 0; i < count; ++i) {
        devices.push_back(std::make_unique<TestSparseDevice>(client, "mute-" + std::to_string(i)));
        devices.back()->SetDelay(kForwarded, std::chrono::minutes(5));
        if (!devices.back()->Register()) {
            devices.clear();
            break;
        }
    }
    return devices;
}

// Waits until at least `count` of the devices were asked.
bool Asked(const std::vector<std::unique_ptr<TestSparseDevice>>& devices, size_t count,
           std::chrono::milliseconds timeout) {
    return testsupport::WaitFor(
        [&] {
            size_t asked = 0;
            for (const auto& device : devices) {
                asked += device->CountRequests(kForwarded) != 0 ? 1 : 0;
            }
            return asked >= count;
        },
        timeout);
}

qz::tsy::SetLogParameters LogWords() {
    qz::tsy::SetLogParameters request;
    request.add_parameters("-V3");
    return request;
}

// Sends a hello for the device every 150 ms while it lives, as a healthy device does.
class HelloSender {
public:
    explicit HelloSender(TestSparseDevice& device)
        : thread([this, &device] {
              while (!stopping) {
                  device.SendHello();
                  std::this_thread::sleep_for(std::chrono::milliseconds(150));
              }
          }) {}
    ~HelloSender() {
        stopping = true;
        thread.join();
    }

private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

TEST(SilentDeviceTest, SilentDevicesCostOneTimeOutInAllWhileTheServerStaysAlive) {
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.ReadStderr();
    TestClient client(server.GetAddressText());

    TestSparseDevice healthy(client, "healthy");
    ASSERT_TRUE(healthy.Register());
    ASSERT_TRUE(healthy.OpenDataEventSender());
    HelloSender hellos(healthy);
    auto mute = RegisterMuteDevices(client, 4);
    ASSERT_EQ(mute.size(), 4u);

    EventSubscriber heartbeats(client.GetContext(), client.GetServerHeartbeatEventAddress());
    ASSERT_TRUE(heartbeats.WaitUntilLive(qz::tsy::ServerHeartbeat().GetTypeName()));
    EventSubscriber events(client.GetContext(), client.GetServerEventAddress(), "qz.tsy.");
    ASSERT_TRUE(events.WaitUntilLive(qz::tsy::HelloEvent().GetTypeName()));

    // The server answers the request itself, then forwards it to every device.
    qz::tsy::SetLogParameters::Reply reply;
    ASSERT_TRUE(client.Request(LogWords(), reply));
    const auto stallBegan = std::chrono::steady_clock::now();
    // Every silent device is asked at once, not one after another's time-out.
    EXPECT_TRUE(Asked(mute, mute.size(), std::chrono::seconds(5)));
    EXPECT_TRUE(healthy.WaitForRequests(kForwarded, 1, std::chrono::seconds(5)));

    // The heartbeat goes on while the server waits.
    while (heartbeats.Next(0)) {
    }
    int beats = 0;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            while (heartbeats.Next(0)) {
                ++beats;
            }
            return beats >= 5;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(20)))
        << beats << " heartbeats";

    // Another client is served once the one time-out has passed.
    TestClient other(server.GetAddressText());
    qz::tsy::Ping::Reply pong;
    const int64_t pingLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceTimeout).count() + 10000;
    ASSERT_TRUE(other.Request(qz::tsy::Ping(), pong, pingLimitMs));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stallBegan);
    RecordProperty("ping_after_ms", static_cast<int>(waited.count()));

    // The device that kept sending hellos was not pruned for the server's own wait: it is still
    // registered and no unregistration names it.
    EXPECT_TRUE(healthy.RegisterChannels({TestSparseDevice::Producer("after-the-wait", "Transform")}, false));
    std::vector<std::unique_ptr<AChannelMessage>> seen;
    events.CollectUntil(qz::tsy::ChannelRegisteredEvent().GetTypeName(), qz::tsy::HelloEvent().GetTypeName(), &seen);
    for (const auto& event : seen) {
        qz::tsy::DeviceUnregisteredEvent gone;
        if (events.Decode(event.get(), gone)) {
            EXPECT_NE(gone.name(), "healthy");
        }
    }
}

TEST(SilentDeviceTest, AStopSignalEndsTheWaitOnSilentDevices) {
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    auto mute = RegisterMuteDevices(client, 4);
    ASSERT_EQ(mute.size(), 4u);

    qz::tsy::SetLogParameters::Reply reply;
    ASSERT_TRUE(client.Request(LogWords(), reply));
    // The server waits on them now.
    ASSERT_TRUE(Asked(mute, 1, std::chrono::seconds(5)));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.IsRunning());
    ASSERT_EQ(kill(server.GetPid(), SIGTERM), 0);

    // Well within the device time-out, the server stopped in order.
    int code = -1;
    ASSERT_TRUE(server.WaitForExit(code, std::chrono::seconds(8)));
    EXPECT_EQ(code, 0);
    RecordProperty("exit_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - signalled)
                                                         .count()));
    EXPECT_NE(server.ReadStdout().find("Exiting"), std::string::npos) << server.ReadStdout();
    ServerDescriptor entry;
    EXPECT_FALSE(server.GetRegistry().FindServerByAddress(server.GetAddress(), entry, 1000));
}

}  // namespace
