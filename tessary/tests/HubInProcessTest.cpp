// The comms hub and its handlers inside the test process, where the state can be set up directly:
// applications that own devices, automatic statistics, a registry that someone else holds locked,
// entries that another server took over. The hub serves on this thread while clients talk to it
// from another, over real sockets.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "DeviceApplication.h"
#include "EphemeralPort.h"
#include "FileUtils.h"
#include "FrontendCommandHandler.h"
#include "InProcessHub.h"
#include "LogCapture.h"
#include "Process.h"
#include "ProxySparseDevice.h"
#include "QZSDKApplication.h"
#include "MessageUtils.h"
#include "ServerRegistry.h"
#include "SharedMemoryAccessor.h"
#include "SharedMutex.h"
#include "TSYComms.h"
#include "TSYCommsStateCallbacks.h"
#include "TSYState.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "ZMQMessageManager.h"
#include "tsy.pb.h"
#include "sharedmemorymanager.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestSparseDevice;

using tessarytest::DeadPid;

// The fixture adds nothing to InProcessHub, so each test gets a fresh hub, state, client and
// reserved port from its SetUp, and its TearDown shuts comms and state down.
class HubInProcessTest : public tessarytest::InProcessHub {};

TEST_F(HubInProcessTest, ADeviceNameIsFreedOnlyByAnApplicationThatEnded) {
    struct Case {
        const char* what;
        bool sdk;
        bool running;
        bool replaced;
    };
    // A name passes to a new device only when its first owner's process has ended. A running owner
    // uses this test's own pid, and an ended owner uses the pid of a forked child that has already
    // been reaped.
    const Case cases[] = {
        {"running SDK application", true, true, false},
        {"ended SDK application", true, false, true},
        {"running device application", false, true, false},
        {"ended device application", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t pid = c.running ? static_cast<int32_t>(GetCurrentPid()) : DeadPid();
        // Each row takes a unique name, so the entries left by earlier rows cannot collide with
        // it.
        const std::string name = testsupport::UniqueName("owned");
        TestSparseDevice first(*client, name, "Input");
        // Both devices share one name but differ in type, and later in label. This lets the test
        // see whether the kept descriptor took the second device's values.
        TestSparseDevice second(*client, name, "Audio");
        if (c.sdk) {
            auto application = std::make_unique<QZSDKApplication>("sdk", pid);
            first.sdkApplicationId = state.RegisterQZSDKApplication(std::move(application));
        } else {
            DeviceApplicationDescriptor descriptor;
            descriptor.ApplicationName = "app";
            first.deviceApplicationId =
                state.RegisterDeviceApplication(std::make_unique<DeviceApplication>(descriptor, pid));
        }
        // Serve runs Register on another thread while this thread pumps the hub's loop. A request
        // made directly here would never be answered.
        ASSERT_TRUE(Serve([&] { return first.Register(); }));
        // The descriptor pointer is kept, so the test can later check that a replacement reuses
        // this same object.
        SparseDeviceDescriptor* descriptor = state.GetSparseDeviceDescriptorRegistry().Find(name);
        ASSERT_NE(descriptor, nullptr);

        second.label = "again";
        qz::tsy::RegisterSparseDevice::Reply reply;
        bool registered = Serve([&] { return second.Register(&reply); });
        // With a live owner the second Register fails. So registered matches c.replaced: false for
        // running owners and true for ended ones.
        EXPECT_EQ(registered, c.replaced);
        if (c.replaced) {
            EXPECT_NE(reply.device_id(), first.GetId());
            EXPECT_EQ(state.GetSparseDeviceRegistry().Find(first.GetId()), nullptr);
            // The descriptor of the name is kept and takes the new values.
            EXPECT_EQ(state.GetSparseDeviceDescriptorRegistry().Find(name), descriptor);
            EXPECT_EQ(descriptor->label, "again");
            EXPECT_EQ(descriptor->type, SparseDeviceType::Audio);
            // The ownership of the ended application is not carried over to the replacing device.
            EXPECT_EQ(descriptor->sdkApplicationId, 0u);
        } else {
            EXPECT_NE(state.GetSparseDeviceRegistry().Find(first.GetId()), nullptr);
            // A refused registration leaves the label untouched, since "again" never got in.
            EXPECT_EQ(descriptor->label, "");
        }
    }
}

TEST_F(HubInProcessTest, StatisticsUpdatesRewriteTheDeviceFilesWhileCollectionIsOn) {
    // Collection is switched on before the device registers, and the reply then reports
    // auto_stats_enabled.
    ASSERT_TRUE(state.TryEnableStatsUpdates(true));
    // The name carries slashes and "..", so a file named after it could leave the run directory.
    TestSparseDevice device(*client, "stats/../../escape");
    qz::tsy::RegisterSparseDevice::Reply registered;
    ASSERT_TRUE(Serve([&] { return device.Register(&registered); }));
    EXPECT_TRUE(registered.auto_stats_enabled());

    qz::st::StatsCollection stats;
    qz::st::CounterData* counter = stats.add_counters();
    counter->set_id(1);
    counter->set_name("frames");
    counter->set_total(30);
    counter->set_count(4);
    counter->set_min(5);
    counter->set_max(10);
    // The file line is name,total,count,mean,min,max,last. Its mean is 30 / 4 = 7.5, written as
    // 7.500000.
    counter->set_last(7);
    ASSERT_TRUE(Serve([&] { return device.SendStats(stats); }));

    std::pair<std::string, std::string> paths;
    ASSERT_TRUE(state.GetSparseDeviceStatsPaths(device.GetId(), paths));
    // The device's name cannot lead the files out of the run directory.
    EXPECT_EQ(paths.first.rfind(state.GetRunDirectory(), 0), 0u);
    // No '/' appears at or past the end of the run-directory prefix. So the name's separators did
    // not become path components.
    EXPECT_EQ(paths.first.find('/', state.GetRunDirectory().size()), std::string::npos);
    EXPECT_EQ(testclient::ReadFile(paths.first), "frames,30,4,7.500000,5,10,7\n");
    EXPECT_EQ(testclient::ReadFile(paths.second), "");

    // Files that cannot be written are only logged: the device has its reply.
    {
        LogCapture log;
        std::ostringstream report;
        // With the run directory gone, both file writes fail. The update must still be answered,
        // and one log line is expected per file.
        ASSERT_TRUE(RemoveDirectoryRecursively(state.GetRunDirectory(), report));
        EXPECT_TRUE(Serve([&] { return device.SendStats(stats); }));
        EXPECT_EQ(log.Count("for stats logging!"), 2);
        ASSERT_TRUE(state.TryEnableStatsUpdates(true));
        ASSERT_TRUE(Serve([&] { return device.SendStats(stats); }));
    }

    // Switched off, updates are refused and the files stay as they are.
    state.TryEnableStatsUpdates(false);
    // Total is changed to 99 so that any rewrite would show in the file, which must still hold 30.
    counter->set_total(99);
    EXPECT_FALSE(Serve([&] { return device.SendStats(stats); }));
    EXPECT_EQ(testclient::ReadFile(paths.first), "frames,30,4,7.500000,5,10,7\n");
}

TEST_F(HubInProcessTest, ShutdownRunsOnceAndRemovesOnlyTheServersOwnEntry) {
    EventSubscriber events(context, comms.GetEventsSender()->GetAddress().ToString(), "qz.tsy.");
    // Waiting for a hello proves the subscription is live. Otherwise the stopping event sent by
    // Shutdown could be missed.
    ASSERT_TRUE(Serve([&] { return events.WaitUntilLive("qz.tsy.HelloEvent"); }));
    comms.Shutdown();
    // The second Shutdown must send nothing more: the collected list holds exactly one
    // ServerStoppingEvent.
    comms.Shutdown();
    std::vector<std::string> types = events.CollectUntil("", "qz.tsy.HelloEvent", nullptr, 500);
    EXPECT_EQ(types, std::vector<std::string>{"qz.tsy.ServerStoppingEvent"});
    ServerDescriptor entry;
    // After shutdown the hub's own address is no longer found in the registry.
    EXPECT_FALSE(GetServerRegistry().FindServerByAddress(comms.GetServerDescriptor().address, entry, 3000));
}

TEST_F(HubInProcessTest, AnEntryThatAnotherServerTookOverStaysAtShutdown) {
    ServerDescriptor own = comms.GetServerDescriptor();
    ServerDescriptor other = own;
    // The copy differs only in pid. Registering it overwrites the hub's entry, as if another
    // server had taken the address.
    other.pid = own.pid + 1;
    ASSERT_TRUE(GetServerRegistry().RegisterServer(other, 3000));
    comms.Shutdown();
    ServerDescriptor entry;
    // Shutdown removes an entry only when it carries the hub's own pid, so the other server's
    // entry is still found.
    ASSERT_TRUE(GetServerRegistry().FindServerByAddress(own.address, entry, 3000));
    EXPECT_EQ(entry.pid, other.pid);
}

TEST_F(HubInProcessTest, TheSelfCheckSkipsARoundWhenTheRegistryIsBusy) {
    // Another holder keeps the registry locked well past the hub's 50 ms wait.
    std::promise<void> release;
    std::promise<bool> locked;
    std::thread holder([&] {
        // Opens, from another thread, the same named mutex the registry uses, and holds it until
        // release is set.
        SharedMutex mutex(GetServerRegistry().GetName() + ".mutex");
        bool held = mutex.Open() && mutex.Lock();
        locked.set_value(held);
        release.get_future().wait();
        if (held) {
            mutex.Unlock();
        }
    });
    // Serving starts only after the holder has tried the lock. This way the hub's checks run while
    // the registry is held.
    bool held = locked.get_future().get();
    LogCapture log(kLogLevelVerbose);
    // Nine heartbeats, 150 ms apart, span more than the one-second period of the check.
    Serve([&] { return testsupport::WaitFor([&] { return log.Count("Sending heartbeat") >= 9; }); });
    // The holder is released and joined before ASSERT_TRUE(held). That assertion may return early,
    // and it must not do so while the thread is still joinable.
    release.set_value();
    holder.join();
    ASSERT_TRUE(held);
    // A busy registry makes the check skip its round. It does not treat its own entry as purged,
    // and it does not try to re-register.
    EXPECT_EQ(log.Count("was purged"), 0);
    EXPECT_EQ(log.Count("Failed to re-register"), 0);
    ServerDescriptor entry;
    // Once the lock is released, the hub's entry is still in place.
    EXPECT_TRUE(GetServerRegistry().FindServerByAddress(comms.GetServerDescriptor().address, entry, 3000));
}

TEST_F(HubInProcessTest, AHandlerAnswersATypeItDoesNotServeWithAnError) {
    // The handler is built by hand on the hub's pipes, so the test can pass it a request directly
    // instead of through the hub's dispatch.
    FrontendCommandHandler handler(&comms, &state);
    handler.SetMessagePipes(comms.GetReplyServer(), comms.GetDataEventSender());
    CommandMap map;
    handler.RegisterCommands(map);
    // Registration fills 41 commands into the map. KillServer is checked as one of them, mapped to
    // the frontend handler kind.
    EXPECT_EQ(map.size(), 41u);
    EXPECT_EQ(map.at("qz.tsy.KillServer"), ACommandHandler::kFrontendHandler);

    auto answered = std::async(std::launch::async, [&] { return client->RequestError(qz::tsy::Ping()); });
    std::unique_ptr<AMessage> request;
    // The client's request is sent on another thread. This thread polls the reply server, 10 at a
    // time, until the request arrives.
    ASSERT_TRUE(testsupport::WaitFor([&] { return (request = comms.GetReplyServer()->ReceiveNext(10, nullptr)) != nullptr; }));
    // HandleCommand reports success even for a type it does not serve, because it answers with an
    // error reply.
    EXPECT_TRUE(handler.HandleCommand(request.get()));
    EXPECT_EQ(answered.get(), "Received command [ qz.tsy.Ping ] with no associated action handler.");
}

TEST_F(HubInProcessTest, ADeviceAsksForItsDataListenerOnce) {
    AMessagePipeEventListener* first = comms.CreateDataEventListener(12);
    AMessagePipeEventListener* second = comms.CreateDataEventListener(12);
    ASSERT_NE(first, nullptr);
    // Asking twice for id 12 returns the same listener; a different id gets a different one.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetAddress().logicalName, "");
    EXPECT_NE(comms.CreateDataEventListener(13), first);
}

TEST_F(HubInProcessTest, TheMemoryWatcherReceivesTheRangesClientsAnnounce) {
    LogCapture log(4);
    const std::string name = testsupport::UniqueName("watched");
    qz::tsy::PortableSharedMemoryConfiguration configuration;
    configuration.set_value(5);
    configuration.mutable_transmission()->set_max_chunk_size(4096);
    configuration.mutable_transmission()->set_compress(false);
    SharedMemoryAccessor writer(client->GetPipe(), name, false);
    // The block is created through the hub with 8192 bytes, the size that the refused-range cases
    // below measure against.
    ASSERT_TRUE(Serve([&] { return writer.Create(8192, &configuration); }));
    ASSERT_NE(writer.GetEventSender(), nullptr);

    // The sender's connection comes up in the background: write until the watcher saw a range.
    const std::string saw = "Saw SharedMemoryModifiedEvent to portable memory '" + name + "', generation ";
    // Each round locks and unlocks, which announces a range. Early announcements may be lost while
    // the sender connects, so the loop retries every 20 ms for up to 20 s.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            if (writer.Lock(SharedMemory::Access::Write, 1000) != nullptr) {
                writer.Unlock(nullptr, qz::bd::BufferDescriptor(), 100, 200);
            }
            return log.Contains(saw);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    ASSERT_NE(writer.Lock(SharedMemory::Access::Write, 1000), nullptr);
    // The generation is read while the lock is held. The following unlock announces it, so the log
    // must show it followed by a comma.
    uint64_t generation = writer.NextGeneration();
    writer.Unlock(nullptr, qz::bd::BufferDescriptor(), 0, SharedMemoryAccessor::kToEnd);
    EXPECT_TRUE(testsupport::WaitFor([&] { return log.Contains(saw + std::to_string(generation) + ","); }));

    // Ranges the watcher refuses: outside the block, or of a block that is not there (also one
    // deleted meanwhile).
    struct Case {
        std::string block;
        uint64_t offset;
        uint64_t size;
        std::string logged;
    };
    const std::string missing = testsupport::UniqueName("missing");
    // 8000 + 193 = 8193 is one byte past the block's end. 1 + UINT64_MAX would wrap to 0 in 64-bit
    // arithmetic, yet it must still be refused.
    const Case cases[] = {
        {name, 8000, 193, "range 8000 + 193 is outside its 8192 bytes"},
        {name, 1, UINT64_MAX, "range 1 + 18446744073709551615 is outside its 8192 bytes"},
        {missing, 0, 1, "Reported SharedMemoryModifiedEvent against non-existent memory '" + missing + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        qz::tsy::SharedMemoryModifiedEvent event;
        event.set_name(c.block);
        // Generation 77 appears only in these refused events. The check after the loop confirms
        // that none was logged as seen.
        event.set_generation(77);
        event.set_offset(c.offset);
        event.set_size(c.size);
        ASSERT_TRUE(MessageUtils::SendEvent(writer.GetEventSender(), 0, "", event, 1000));
        EXPECT_TRUE(testsupport::WaitFor([&] { return log.Contains(c.logged); }));
    }
    EXPECT_FALSE(log.Contains(saw + "77"));

    qz::tsy::DeleteServerSharedMemory remove;
    remove.set_name(name);
    // After the hub deletes the block, the writer's next unlock announces a range against memory
    // the watcher no longer knows.
    ASSERT_TRUE(Serve([&] {
        qz::tsy::DeleteServerSharedMemory::Reply reply;
        return client->Request(remove, reply);
    }));
    ASSERT_NE(writer.Lock(SharedMemory::Access::Write, 1000), nullptr);
    writer.Unlock(nullptr, qz::bd::BufferDescriptor(), 0, 1);
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return log.Contains("Reported SharedMemoryModifiedEvent against non-existent memory '" + name + "'"); }));

    // The shutdown stops the watcher before the transport goes.
    comms.Shutdown();
    // The watcher's exit line is already logged by the time Shutdown returns.
    EXPECT_TRUE(log.Contains("Exiting SharedMemoryManager::WatchMemoryEvents()"));
}

}  // namespace
