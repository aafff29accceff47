// The purges of applications that are gone, run step by step on a hub inside the test process:
// SDK applications replaced or left without devices, remote device applications judged through
// the qzlink stand-in by their package state, and the removal of dead servers from the registry.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "../../testing/deviceserver/DeviceServerPeer.h"
#include "../../testing/qzlink/QzlinkStandIn.h"
#include "DeviceApplication.h"
#include "InProcessHub.h"
#include "LogCapture.h"
#include "QZSDKApplication.h"
#include "QzlinkAccessor.h"
#include "RemoteDeviceHandler.h"
#include "ServerRegistry.h"
#include "TessaryUtils.h"
#include "TestServer.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using tessarytest::DeadPid;
using testclient::EventSubscriber;
using testclient::TestSparseDevice;

const char kHello[] = "qz.tsy.HelloEvent";

class ApplicationPurgeTest : public tessarytest::InProcessHub {
protected:
    void SetUp() override {
        InProcessHub::SetUp();
        events = std::make_unique<EventSubscriber>(context, comms.GetEventsSender()->GetAddress().ToString(), "qz.tsy.");
        ASSERT_TRUE(Serve([&] { return events->WaitUntilLive(kHello); }));
    }

    void TearDown() override {
        events.reset();
        InProcessHub::TearDown();
    }

    // The event types published up to the first of `lastType`, while the hub serves.
    std::vector<std::string> TypesUntil(const std::string& lastType) {
        return Serve([&] { return events->CollectUntil(lastType, kHello); });
    }

    // Runs the SDK purge until one pass (they come every 500 ms) logged `text`.
    bool SDKPurgeLogs(LogCapture& log, const std::string& text) {
        return testsupport::WaitFor([&] {
            comms.PurgeDeadQZSDKApplications();
            return log.Contains(text);
        });
    }

    std::unique_ptr<EventSubscriber> events;
};

TEST_F(ApplicationPurgeTest, ADeadSDKApplicationIsReplacedAsItsPurgeWouldRemoveIt) {
    const int32_t dead = DeadPid();
    state.RegisterQZSDKApplication(std::make_unique<QZSDKApplication>("viewer", dead));
    TestSparseDevice device(*client, testsupport::UniqueName("old"));
    device.sdkApplicationId = static_cast<uint32_t>(dead);
    ASSERT_TRUE(Serve([&] { return device.Register(); }));

    // No purge runs here: the registration itself makes room.
    LogCapture log;
    qz::tsy::RegisterQZSDKApplication request;
    request.set_application_name("viewer");
    request.set_pid(GetCurrentPid());
    qz::tsy::RegisterQZSDKApplication::Reply reply;
    ASSERT_TRUE(Serve([&] { return client->Request(request, reply); }));
    EXPECT_EQ(reply.application_id(), GetCurrentPid());
    EXPECT_TRUE(log.Contains("(unregistering previous instance)"));
    std::vector<std::string> types = TypesUntil("qz.tsy.QZSDKApplicationRegisteredEvent");
    std::vector<std::string> expected = {"qz.tsy.DeviceUnregisteredEvent", "qz.tsy.QZSDKApplicationUnregisteredEvent",
                                         "qz.tsy.QZSDKApplicationRegisteredEvent"};
    EXPECT_EQ(std::vector<std::string>(types.end() - std::min<size_t>(types.size(), 3), types.end()), expected);
    EXPECT_EQ(state.GetSparseDeviceRegistry().Find(device.GetId()), nullptr);
    EXPECT_EQ(state.GetQZSDKApplicationRegistry().Find(dead), nullptr);
}

TEST_F(ApplicationPurgeTest, ALiveSDKApplicationGoesWhenItLosesItsLastDevice) {
    const int32_t pid = static_cast<int32_t>(GetCurrentPid());
    state.RegisterQZSDKApplication(std::make_unique<QZSDKApplication>("viewer", pid));
    LogCapture log(kLogLevelVerbose);
    // Never had a device: it stays while its process runs.
    ASSERT_TRUE(SDKPurgeLogs(log, "QZSDK process still alive, checking sparse devices."));
    EXPECT_NE(state.GetQZSDKApplicationRegistry().Find(pid), nullptr);

    TestSparseDevice device(*client, testsupport::UniqueName("sdk"));
    device.sdkApplicationId = static_cast<uint32_t>(pid);
    ASSERT_TRUE(Serve([&] { return device.Register(); }));
    log.Clear();
    ASSERT_TRUE(SDKPurgeLogs(log, "QZSDK process still alive, checking sparse devices."));
    EXPECT_TRUE(state.GetQZSDKApplicationRegistry().Find(pid)->HadDevice());

    ASSERT_TRUE(Serve([&] { return device.Unregister(); }));
    ASSERT_TRUE(SDKPurgeLogs(log, "QZSDK process still alive, but has no more sparse devices."));
    EXPECT_EQ(state.GetQZSDKApplicationRegistry().Find(pid), nullptr);
    std::vector<std::string> types = TypesUntil("qz.tsy.QZSDKApplicationUnregisteredEvent");
    EXPECT_FALSE(types.empty());
}

// A remote device reached through the qzlink stand-in and a device-server peer, and a device
// application registered from it.
class RemoteApplicationPurgeTest : public ApplicationPurgeTest {
protected:
    static constexpr const char* kSerial = "SER1";
    static constexpr const char* kPackage = "com.example.far";

    void SetUp() override {
        ApplicationPurgeTest::SetUp();
        standIn.SetDevices({{kSerial, "device"}});
    }

    // Connects the device (again) and registers the application from it; its record.
    DeviceApplication* ConnectAndRegister() {
        std::string error;
        EXPECT_NE(comms.GetRemoteDeviceHandler()->ConnectRemoteClient(context, kSerial, peer.Port(), 0, error), nullptr)
            << error;
        client->GetPipe()->senderIdentity = kSerial;
        qz::tsy::RegisterDeviceApplication request;
        request.set_application_name(kPackage);
        request.set_launch_command(kPackage);
        request.set_pid(4242);
        qz::tsy::RegisterDeviceApplication::Reply reply;
        EXPECT_TRUE(Serve([&] { return client->Request(request, reply); }));
        client->GetPipe()->senderIdentity.clear();
        return state.GetDeviceApplicationRegistry().Find(static_cast<int32_t>(reply.application_id()));
    }

    void SetPackageState(const std::string& packageState) { standIn.SetPackageState(kSerial, kPackage, packageState); }

    // Runs the purge of the application to its end: its look at the device runs beside the loop.
    void PurgeRemote(DeviceApplication* application) {
        comms.PurgeDeadRemoteDeviceApplication(application);
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                comms.ApplyRemoteDeviceWork();
                return comms.GetRemoteDeviceWork().IsIdle();
            },
            std::chrono::seconds(60)));
    }

    size_t PackageQueries() const {
        size_t count = 0;
        for (const auto& call : standIn.Calls()) {
            count += std::find(call.begin(), call.end(), "ps") != call.end() ? 1 : 0;
        }
        return count;
    }

    testsupport::QzlinkStandIn standIn;
    testsupport::DeviceServerPeer peer;
};

TEST_F(RemoteApplicationPurgeTest, ARemoteApplicationIsJudgedByItsPackageState) {
    DeviceApplication* application = ConnectAndRegister();
    ASSERT_NE(application, nullptr);
    EXPECT_TRUE(application->IsRemote());
    const uint32_t id = application->GetId();
    qz::descriptors::data::DeviceApplicationDescription description = application->GetDescription();
    EXPECT_EQ(description.remote_device(), kSerial);
    EXPECT_FALSE(description.launched_by_server());
    // Registered from a remote device: its name is not launched here.
    qz::tsy::LaunchDeviceApplication launch;
    launch.set_application_name(kPackage);
    launch.set_no_auto_mapping(false);
    qz::tsy::LaunchDeviceApplication::Error refused;
    std::unique_ptr<AMessage> answer = Serve([&] { return client->Exchange(launch); });
    ASSERT_TRUE(answer != nullptr && client->Decode(answer.get(), refused));
    EXPECT_EQ(refused.message(), std::string("Cannot (yet) launch remote application: ") + kPackage);

    // A device of the application that spoke lately vouches for it: the tool is not run.
    TestSparseDevice device(*client, testsupport::UniqueName("far"));
    device.deviceApplicationId = id;
    ASSERT_TRUE(Serve([&] { return device.Register(); }));
    {
        LogCapture log(kLogLevelVerbose);
        PurgeRemote(application);
        EXPECT_TRUE(log.Contains("Activity on " + device.GetName() + ", assuming alive."));
        EXPECT_EQ(PackageQueries(), 0u);
    }
    ASSERT_TRUE(Serve([&] { return device.Unregister(); }));

    // States in which the application lives, and failures that say nothing about it.
    struct Kept {
        std::string what;
        std::string packageState;
        std::string log;
    };
    const Kept kept[] = {
        {"running", "Running", "... device SER1 is still here"},
        {"not ready", "NotReady", "... device SER1 is still here"},
        {"paused", "Paused", "... device SER1 is still here"},
        {"tool cannot list devices", "", "... waiting for qzlink to recover"},
        {"tool does not answer in time", "hang", "... qzlink did not answer in time; checking SER1 again later"},
    };
    for (const Kept& k : kept) {
        SCOPED_TRACE(k.what);
        standIn.ClearRules();
        if (k.packageState.empty()) {
            standIn.AddFailure({"devices"});
        } else if (k.packageState == "hang") {
            standIn.AddHang({"ps"});
        } else {
            SetPackageState(k.packageState);
        }
        // Long enough for the device listing before it, on a busy machine too.
        QzlinkAccessor::SetRunTimeLimit(std::chrono::milliseconds(k.packageState == "hang" ? 5000 : 10000));
        LogCapture log(kLogLevelVerbose);
        PurgeRemote(application);
        EXPECT_TRUE(log.Contains(k.log));
        EXPECT_EQ(state.GetDeviceApplicationRegistry().Find(static_cast<int32_t>(id)), application);
        EXPECT_NE(comms.GetRemoteDeviceHandler()->GetRemoteClient(kSerial), nullptr);
    }
    QzlinkAccessor::SetRunTimeLimit(QzlinkAccessor::kDefaultRunTimeLimit);
    standIn.ClearRules();

    // States in which it is gone: the device connection is dropped and the clients told.
    struct Gone {
        std::string what;
        std::string packageState;
        std::string log;
    };
    const Gone gone[] = {
        {"stopping", "OnStop", "... device SER1 is still here"},
        {"kill sent", "SigkillSent", "... device SER1 is still here"},
        {"started but not registered", "StartNotReg",
         "unknown package state 1... assuming YR device server is in trouble"},
        {"device unplugged", "", "... device SER1 is gone"},
    };
    for (const Gone& g : gone) {
        SCOPED_TRACE(g.what);
        if (application == nullptr) {
            application = ConnectAndRegister();
            ASSERT_NE(application, nullptr);
        }
        const uint32_t goneId = application->GetId();
        standIn.SetDevices({{kSerial, "device"}});
        if (g.packageState.empty()) {
            standIn.SetDevices({});
        } else {
            SetPackageState(g.packageState);
        }
        LogCapture log(kLogLevelVerbose);
        PurgeRemote(application);
        application = nullptr;
        EXPECT_TRUE(log.Contains(g.log));
        EXPECT_TRUE(log.Contains("Cleaning up exited process '" + std::string(kPackage) + "', id " +
                                 std::to_string(goneId) + ", pid 4242, host SER1"));
        EXPECT_EQ(state.GetDeviceApplicationRegistry().Find(static_cast<int32_t>(goneId)), nullptr);
        EXPECT_EQ(comms.GetRemoteDeviceHandler()->GetRemoteClient(kSerial), nullptr);
        std::vector<std::string> types = TypesUntil("qz.tsy.DeviceApplicationUnregisteredEvent");
        EXPECT_FALSE(types.empty());
        EXPECT_EQ(std::count(types.begin(), types.end(), "qz.tsy.DeviceApplicationCrashedEvent"), 0);
    }
    standIn.SetDevices({{kSerial, "device"}});
}

TEST(PurgeDeadServers, RemovesOnlyTheEntriesOfServersThatAreGone) {
    ServerRegistry& registry = GetServerRegistry();
    testclient::TestServer live;
    ASSERT_TRUE(live.Start({"-P", "0"})) << live.ReadStderr();
    ServerDescriptor liveEntry;
    ASSERT_TRUE(registry.FindServerByAddress(live.GetAddress(), liveEntry, 3000));

    // A process that is gone, and a process that runs (this one) but never sends a heartbeat.
    const MessageAddress silentHeartbeat(MessageAddressKind::SOCKET, "127.0.0.1:1");
    ServerDescriptor gone(testsupport::UniqueName("gone"), MessageAddress(MessageAddressKind::SOCKET, "127.0.0.1:2"), 12,
                          12, static_cast<uint32_t>(DeadPid()), silentHeartbeat, silentHeartbeat);
    ServerDescriptor silent(testsupport::UniqueName("silent"), MessageAddress(MessageAddressKind::SOCKET, "127.0.0.1:3"),
                            12, 12, GetCurrentPid(), silentHeartbeat, silentHeartbeat);
    ASSERT_TRUE(registry.RegisterServer(gone, 3000));
    ASSERT_TRUE(registry.RegisterServer(silent, 3000));

    // An entry written while the checks run (once the first one found its server gone) is kept,
    // although it was not there when the registry was read.
    ServerDescriptor late(testsupport::UniqueName("late"), MessageAddress(MessageAddressKind::SOCKET, "127.0.0.1:4"), 12,
                          12, GetCurrentPid(), silentHeartbeat, silentHeartbeat);
    LogCapture log;
    std::thread writer([&] {
        testsupport::WaitFor([&] { return log.Contains("appears to be dead; removing"); });
        registry.RegisterServer(late, 3000);
    });
    bool timedOut = true;
    EXPECT_TRUE(TessaryUtils::PurgeDeadServers(registry, 0, &timedOut));
    writer.join();
    EXPECT_FALSE(timedOut);

    std::vector<ServerDescriptor> servers;
    ASSERT_TRUE(registry.ReadServers(servers, 3000));
    std::vector<std::string> names;
    for (const ServerDescriptor& server : servers) {
        names.push_back(server.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{liveEntry.name, late.name}));
    for (const ServerDescriptor* removed : {&gone, &silent}) {
        EXPECT_EQ(log.Find("Server '" + removed->name + "' at " + removed->address.ToString() +
                           " appears to be dead; removing")
                      .level,
                  2);
    }
    // Nothing to remove: the registry is left as it is.
    registry.RemoveServer(late, 3000);
    EXPECT_TRUE(TessaryUtils::PurgeDeadServers(registry, 6000));
    ASSERT_TRUE(registry.ReadServers(servers, 3000));
    EXPECT_EQ(servers.size(), 1u);
}

}  // namespace
