/*
 * Unit tests of TSYState used directly, without a server. The fixture owns a temporary directory,
 * a state and a recording listener that is attached in SetUp and detached in TearDown. Each test
 * reads what the state announced through listener.Take(), which hands over the events recorded so
 * far and leaves the record empty; a second Take() with nothing new in between returns nothing.
 * Register and LoadManifest keep the test bodies short by hiding the ownership transfer and the
 * file writing.
 */
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceApplication.h"
#include "FileUtils.h"
#include "LogCapture.h"
#include "QZSDKApplication.h"
#include "StateTestSupport.h"
#include "TestSupport.h"

namespace {

using Events = std::vector<std::string>;
using tessarytest::MakeDevice;

class TSYStateTest : public testing::Test {
protected:
    void SetUp() override { state.AddCallbacks(&listener); }
    void TearDown() override { state.RemoveCallbacks(&listener); }

    // Takes the raw pointer before ownership moves into the state and drops the id that
    // registration returns. The pointer stays usable only while the state holds the device, so it
    // must not be used after UnregisterSparseDevice or Shutdown.
    ProxySparseDevice* Register(std::unique_ptr<ProxySparseDevice> device) {
        ProxySparseDevice* raw = device.get();
        state.RegisterSparseDevice(std::move(device));
        return raw;
    }

    // Every call overwrites the same manifest.json. The temporary ofstream is flushed and closed
    // at the end of its full expression, so the text is on disk before LoadManifests reads it.
    bool LoadManifest(const std::string& text) {
        std::string path = directory / "manifest.json";
        std::ofstream(path) << text;
        return state.LoadManifests({path});
    }

    testsupport::TempDir directory;
    TSYState state;
    tessarytest::RecordingListener listener;
};

// Application ids, device ids and channel ids all come from one counter. Here the application gets
// 1, the device 2, and its channels 3 to 5.
TEST_F(TSYStateTest, OneCounterGivesIdsAndChannelsAreAnnouncedBeforeTheirDevice) {
    uint32_t applicationId = state.RegisterDeviceApplication(std::make_unique<DeviceApplication>(
        DeviceApplicationDescriptor(), 0));
    EXPECT_EQ(applicationId, 1u);
    ProxySparseDevice* device = Register(MakeDevice(state, "sim", {"b", "a"}, {"c"}));
    EXPECT_EQ(device->GetDeviceId(), 2);
    // The producers are given as {"b", "a"} but are numbered in name order, a#3 then b#4; the
    // observer c gets 5. All three channels are announced before "device+".
    EXPECT_EQ(listener.Take(), (Events{"channel+ sim/a#3", "channel+ sim/b#4", "channel+ sim/c#5", "device+ sim"}));
    EXPECT_EQ(state.GetSparseDeviceByChannel(4), device);
    EXPECT_EQ(state.GetSparseDeviceByChannel(5), device);
    // Id 0 belongs to no channel, so the lookup returns null.
    EXPECT_EQ(state.GetSparseDeviceByChannel(0), nullptr);
    EXPECT_EQ(state.GetSparseDeviceByName("sim"), device);
    EXPECT_EQ(state.FindProducerChannels("a").size(), 1u);
    EXPECT_EQ(state.FindObserverChannels("c").size(), 1u);
    EXPECT_TRUE(state.FindObserverChannels("a").empty());

    // A channel that already has an id keeps it and is not announced again.
    Channel* channel = device->GetProducerChannels()["a"].get();
    EXPECT_EQ(state.RegisterChannel(device, channel), 3);
    EXPECT_TRUE(listener.Take().empty());

    state.ReportSparseDeviceInitialized(device->GetDeviceId());
    // Id 99 matches no device and is ignored, so the listener sees a single "device* sim".
    state.ReportSparseDeviceInitialized(99);
    EXPECT_TRUE(device->IsInitialized());
    EXPECT_EQ(listener.Take(), (Events{"device* sim"}));

    // A null device gets no id and takes none.
    EXPECT_EQ(state.RegisterSparseDevice(nullptr), 0);
    // The next application gets 6 right after the channels' 5, which shows the null device took no
    // id.
    EXPECT_EQ(state.RegisterDeviceApplication(std::make_unique<DeviceApplication>(DeviceApplicationDescriptor(), 0)),
              6u);
}

// A descriptor loaded from a manifest carries its default producer into GetDefaultChannelMappings
// as a (channel, device) pair.
TEST_F(TSYStateTest, ChannelDescriptorOfAKnownChannelGivesItsDefaultProducer) {
    ASSERT_TRUE(LoadManifest(R"({"ManifestType": "TSYChannel", "Channels": [
        {"ChannelName": "pose", "ChannelType": "Transform", "DefaultProducer": "sim", "ChannelLabel": "Pose"}]})"));
    ChannelDescriptor* registered = state.GetChannelDescriptorRegistry().Find("pose");
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(state.GetDefaultChannelMappings(), (TSYState::ChannelDevicePairs{{"pose", "sim"}}));

    // The device's description names no default producer: that empties the registered one.
    Register(MakeDevice(state, "dev", {"pose"}));
    // The registered descriptor object is updated in place rather than replaced. Its label
    // survives, and only the default producer is taken from the device's description.
    EXPECT_EQ(state.GetChannelDescriptorRegistry().Find("pose"), registered);
    EXPECT_EQ(registered->DefaultProducer, "");
    EXPECT_EQ(registered->ChannelLabel, "Pose");

    // A new channel name is registered with a descriptor of its own.
    Register(MakeDevice(state, "other", {"fresh"}));
    ChannelDescriptor* fresh = state.GetChannelDescriptorRegistry().Find("fresh");
    ASSERT_NE(fresh, nullptr);
    // The registry's descriptor for a new name is a separate object from the one the device's
    // channel holds.
    EXPECT_NE(fresh, state.GetSparseDeviceByName("other")->GetProducerChannels()["fresh"]->GetDescriptor());
}

// Loading is all or nothing. The good file is read before the bad one, yet nothing from it
// remains, and the failure is logged once, naming the bad path.
TEST_F(TSYStateTest, FailingManifestRegistersNothing) {
    LogCapture log;
    std::string good = directory / "good.json";
    std::ofstream(good) << R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "a", "ChannelType": "Vec3"}]})";
    std::string bad = directory / "bad.json";
    std::ofstream(bad) << R"({"ManifestType": "Nope"})";
    EXPECT_FALSE(state.LoadManifests({good, bad, good}));
    EXPECT_EQ(log.Count("Failed to load manifest " + bad), 1);
    EXPECT_EQ(state.GetChannelDescriptorRegistry().Size(), 0u);
    EXPECT_TRUE(state.GetDefaultChannelMappings().empty());
}

// Covers adding, replacing and removing the single producer of a channel, with the listener event
// each change gives or does not give.
TEST_F(TSYStateTest, ProducerMappings) {
    ProxySparseDevice* a = Register(MakeDevice(state, "A", {"pose"}));
    ProxySparseDevice* b = Register(MakeDevice(state, "B", {"pose"}, {"view"}));
    listener.Take();
    LogCapture log;

    // Mapping events have the form "mapping <channel>: [<old devices>] -> [<new devices>]".
    EXPECT_TRUE(state.AddChannelProducerFor("pose", "A"));
    EXPECT_EQ(listener.Take(), (Events{"mapping pose: [] -> [A]"}));
    // Mapping a device that is mapped already changes nothing.
    EXPECT_TRUE(state.AddChannelProducerFor("pose", "A"));
    EXPECT_TRUE(listener.Take().empty());
    // Without a mixer a channel has one producer at most.
    EXPECT_FALSE(state.AddChannelProducerFor("pose", "B"));
    // GetChannelProducers returns the producing channel's id, not the device id.
    EXPECT_EQ(state.GetChannelProducers("pose"), (std::vector<int32_t>{a->GetProducerChannels()["pose"]->GetChannelId()}));
    EXPECT_TRUE(listener.Take().empty());
    // Replacing the producer announces the old and the new device.
    EXPECT_TRUE(state.SetChannelProducers("pose", {b->GetProducerChannels()["pose"]->GetChannelId()}));
    EXPECT_EQ(listener.Take(), (Events{"mapping pose: [A] -> [B]"}));

    EXPECT_FALSE(state.AddChannelProducerFor("pose", "nobody"));
    EXPECT_EQ(log.Count("Failed to find device nobody"), 1);
    // B has "view" only as an observer channel, so it cannot produce it.
    EXPECT_FALSE(state.AddChannelProducerFor("view", "B"));
    EXPECT_EQ(log.Count("Device B not a valid producer for channel view"), 1);
    // Removing a device that does not produce the channel fails and logs a warning. This differs
    // from the next case, where A does produce "pose" but is not mapped, and that call succeeds.
    EXPECT_FALSE(state.RemoveChannelProducerFor("view", "B"));
    EXPECT_EQ(log.Count("Device B was not a producer for channel view"), 1);
    EXPECT_TRUE(state.RemoveChannelProducerFor("pose", "A"));  // not mapped: nothing to do
    EXPECT_TRUE(listener.Take().empty());
    EXPECT_TRUE(state.RemoveChannelProducerFor("pose", "B"));
    EXPECT_EQ(listener.Take(), (Events{"mapping pose: [B] -> []"}));
    EXPECT_TRUE(state.GetChannelProducers("pose").empty());
    EXPECT_TRUE(state.GetChannelProducers("never").empty());
}

// Automatic and default mappings pass over devices whose auto-mapping flag is off, while explicit
// mappings still accept them.
TEST_F(TSYStateTest, AutomaticMappingsOnlyUseDevicesOpenToThem) {
    ProxySparseDevice* proxy = Register(MakeDevice(state, "proxy", {"pose"}));
    ProxySparseDevice* open = Register(MakeDevice(state, "open", {"hands"}));
    open->SetAutoMapping(true);
    listener.Take();

    // A proxy device is never mapped automatically.
    EXPECT_FALSE(proxy->GetAutoMapping());
    EXPECT_FALSE(state.AddDefaultChannelProducer("pose", "proxy"));
    // From the three pairs only "hands" to "open" is bound. "proxy" has auto-mapping off and
    // "missing" is not registered; neither causes an event.
    state.BindChannelMappings({{"pose", "proxy"}, {"hands", "missing"}, {"hands", "open"}});
    EXPECT_EQ(listener.Take(), (Events{"mapping hands: [] -> [open]"}));
    // Reports success even though "open" already produces "hands".
    EXPECT_TRUE(state.AddDefaultChannelProducer("hands", "open"));

    // An explicit mapping accepts the proxy device that the automatic paths refused.
    ASSERT_TRUE(state.AddChannelProducerFor("pose", "proxy"));
    listener.Take();
    // Clearing announces only the channels that had producing devices.
    ASSERT_TRUE(LoadManifest(R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "idle", "ChannelType": "Vec3"}]})"));
    state.ClearChannelMappings();
    Events events = listener.Take();
    // Sorted because the test does not rely on the order in which cleared channels are announced.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Events{"mapping hands: [open] -> []", "mapping pose: [proxy] -> []"}));
}

// A channel whose descriptor names a mixer counts as having one even when no mixer by that name
// exists. Mapping it then fails, logs the missing mixer and changes nothing.
TEST_F(TSYStateTest, ChannelWithAMissingMixerCannotBeMapped) {
    ASSERT_TRUE(LoadManifest(R"({"ManifestType": "TSYChannel", "Channels": [
        {"ChannelName": "mixed", "ChannelType": "Vec3", "Mixer": "blend"}]})"));
    Register(MakeDevice(state, "A", {"mixed"}));
    listener.Take();
    LogCapture log;
    EXPECT_TRUE(state.HasChannelMixer("mixed"));
    // "A" is a device name, not a channel, so there is no mixer.
    EXPECT_FALSE(state.HasChannelMixer("A"));
    EXPECT_FALSE(state.AddChannelProducerFor("mixed", "A"));
    EXPECT_EQ(log.Count("No such channel mixer 'blend' exists"), 1);
    EXPECT_TRUE(state.GetChannelProducers("mixed").empty());
    EXPECT_TRUE(listener.Take().empty());
    // No mixer is made for a channel name that has no descriptor.
    EXPECT_EQ(state.EnsureChannelMixer("plain"), nullptr);
}

// Unregistering a device first drops its mappings, then announces each of its channels, then the
// device itself. After that, every lookup by its id fails.
TEST_F(TSYStateTest, UnregisteringADeviceTakesItsChannelsAndMappings) {
    ProxySparseDevice* device = Register(MakeDevice(state, "dev", {"pose"}, {"view"}));
    int32_t id = device->GetDeviceId();
    ASSERT_TRUE(state.AddChannelProducerFor("pose", "dev"));
    std::pair<std::string, std::string> paths;
    EXPECT_TRUE(state.GetSparseDeviceStatsPaths(id, paths));
    listener.Take();

    EXPECT_TRUE(state.UnregisterSparseDevice(id));
    EXPECT_EQ(listener.Take(), (Events{"mapping pose: [dev] -> []", "channel- dev/pose", "channel- dev/view",
                                       "device- dev"}));
    EXPECT_TRUE(state.GetChannelProducers("pose").empty());
    EXPECT_EQ(state.GetSparseDeviceRegistry().Find(id), nullptr);
    EXPECT_EQ(state.GetChannelRegistry().Size(), 0u);
    EXPECT_FALSE(state.GetSparseDeviceStatsPaths(id, paths));
    // A second unregister of the same id fails.
    EXPECT_FALSE(state.UnregisterSparseDevice(id));
    // The channel descriptors stay registered.
    EXPECT_NE(state.GetChannelDescriptorRegistry().Find("pose"), nullptr);
}

// The channel-to-owner map kept up to date by each registration and removal must equal what
// SyncChannelOwnerMap rebuilds. The loop checks every case first against the live map and then
// after a rebuild.
TEST_F(TSYStateTest, ChannelOwnersFollowEveryChangeAsARebuildWouldFindThem) {
    ProxySparseDevice* a = Register(MakeDevice(state, "A", {"a1", "a2"}, {"a3"}));
    ProxySparseDevice* b = Register(MakeDevice(state, "B", {"b1"}));
    // A channel added later and one taken away, as the sparse-device requests do it.
    auto added = std::make_unique<ProxyChannel>(tessarytest::Description("a4", qz::ch::CHANNEL_ROLE_OBSERVER));
    Channel* a4 = added.get();
    // The channel is placed in the device's own map before RegisterChannel, in the same order the
    // device requests use.
    a->GetObserverChannels()["a4"] = std::move(added);
    int32_t a4Id = state.RegisterChannel(a, a4);
    int32_t a2Id = a->GetProducerChannels()["a2"]->GetChannelId();
    // The unique_ptr keeps the removed channel alive while UnregisterChannel still reads it.
    std::unique_ptr<Channel> a2 = std::move(a->GetProducerChannels()["a2"]);
    a->GetProducerChannels().erase("a2");
    EXPECT_TRUE(state.UnregisterChannel(a, a2.get()));
    int32_t b1Id = b->GetProducerChannels()["b1"]->GetChannelId();
    EXPECT_EQ(state.GetSparseDeviceByChannel(b1Id), b);
    EXPECT_TRUE(state.UnregisterSparseDevice(b->GetDeviceId()));

    struct Case {
        int32_t id;
        ProxySparseDevice* owner;
    };
    // A's device id comes from the shared counter but names no channel, so it must map to no
    // owner, just like the removed a2 and the channel of the removed device B.
    const std::vector<Case> cases = {
        {a->GetProducerChannels()["a1"]->GetChannelId(), a},
        {a2Id, nullptr},
        {a->GetObserverChannels()["a3"]->GetChannelId(), a},
        {a4Id, a},
        {b1Id, nullptr},
        {a->GetDeviceId(), nullptr},
    };
    for (bool rebuilt : {false, true}) {
        if (rebuilt) {
            state.SyncChannelOwnerMap();
        }
        for (const Case& c : cases) {
            EXPECT_EQ(state.GetSparseDeviceByChannel(c.id), c.owner) << "channel " << c.id << (rebuilt ? " rebuilt" : "");
        }
    }
    EXPECT_EQ(state.GetSparseDeviceByName("A"), a);
    EXPECT_EQ(state.GetSparseDeviceByName("B"), nullptr);
}

// The device was never registered, so its channel is unknown. The call fails, logs once and
// announces nothing.
TEST_F(TSYStateTest, UnregisteringAnUnknownChannelOnlyWarns) {
    auto device = MakeDevice(state, "loose", {"pose"});
    LogCapture log;
    EXPECT_FALSE(state.UnregisterChannel(device.get(), device->GetProducerChannels()["pose"].get()));
    EXPECT_EQ(log.Count("Attempting to Unregister a channel that is not registered with the TSY - ignoring unregister"), 1);
    EXPECT_TRUE(listener.Take().empty());
}

// SDK applications are registered under their pid, so 77 becomes their id. Device applications
// take the next value of the shared counter, and registering the same object again returns the id
// it already has.
TEST_F(TSYStateTest, ApplicationsAreKeptByIdAndByPid) {
    auto sdk = std::make_unique<QZSDKApplication>("viewer", 77);
    QZSDKApplication* viewer = sdk.get();
    EXPECT_EQ(state.RegisterQZSDKApplication(std::move(sdk)), 77u);
    EXPECT_EQ(state.GetQZSDKApplicationRegistry().Find(77), viewer);
    EXPECT_EQ(viewer->GetId(), 77u);
    EXPECT_TRUE(state.UnregisterQZSDKApplication(77));
    EXPECT_FALSE(state.UnregisterQZSDKApplication(77));
    // A null application is refused with id 0.
    EXPECT_EQ(state.RegisterQZSDKApplication(nullptr), 0u);

    auto app = std::make_unique<DeviceApplication>(DeviceApplicationDescriptor(), 0);
    DeviceApplication* raw = app.get();
    uint32_t id = state.RegisterDeviceApplication(std::move(app));
    EXPECT_EQ(raw->GetId(), id);
    EXPECT_EQ(state.RegisterDeviceApplication(std::unique_ptr<DeviceApplication>(raw)), id);  // registered already
    EXPECT_TRUE(state.UnregisterDeviceApplication(static_cast<int32_t>(id)));
    EXPECT_FALSE(state.UnregisterDeviceApplication(static_cast<int32_t>(id)));
    EXPECT_EQ(state.RegisterDeviceApplication(nullptr), 0u);
}

// Statistics files sit directly in the run directory, which lies under the stats directory and
// begins with "TSY-". Device names are flattened so that no path separator can escape that
// directory.
TEST_F(TSYStateTest, StatisticsPathsStayInTheRunDirectory) {
    ASSERT_TRUE(state.Init());
    const std::string run = state.GetRunDirectory();
    EXPECT_EQ(run.rfind(state.GetStatsDirectory() + "/TSY-", 0), 0u) << run;
    ProxySparseDevice* device = Register(MakeDevice(state, "../../evil/dev ice", {}));
    ProxySparseDevice* dots = Register(MakeDevice(state, "..", {}));
    std::pair<std::string, std::string> paths;
    ASSERT_TRUE(state.GetSparseDeviceStatsPaths(device->GetDeviceId(), paths));
    for (const std::string& path : {paths.first, paths.second}) {
        // "../../evil/dev ice" becomes ".._.._evil_dev_ice-": each '/' and the space turn into
        // '_'. The check on '/' below makes sure nothing after the run prefix opens a
        // subdirectory.
        EXPECT_EQ(path.rfind(run + ".._.._evil_dev_ice-", 0), 0u) << path;
        EXPECT_EQ(path.find('/', run.size()), std::string::npos) << path;
    }
    EXPECT_NE(paths.first.find("-counter-stats.log"), std::string::npos);
    EXPECT_NE(paths.second.find("-timer-stats.log"), std::string::npos);
    ASSERT_TRUE(state.GetSparseDeviceStatsPaths(dots->GetDeviceId(), paths));
    // A name that is exactly ".." becomes "__".
    EXPECT_EQ(paths.first.rfind(run + "__-", 0), 0u) << paths.first;

    // Turning collection off makes nothing; turning it on makes both directories.
    EXPECT_TRUE(state.TryEnableStatsUpdates(false));
    // After Init, switching collection off succeeds without creating the stats directory.
    EXPECT_FALSE(IsDirectory(state.GetStatsDirectory()));
    EXPECT_TRUE(state.TryEnableStatsUpdates(true));
    EXPECT_TRUE(state.IsStatsUpdatesEnabled());
    EXPECT_TRUE(IsDirectory(run));
}

// A plain file is put where the stats directory must go, so creating the directories fails. The
// file is removed at the end so it cannot affect other tests.
TEST_F(TSYStateTest, StatisticsCollectionOffWhenItsDirectoryCannotBeMade) {
    ASSERT_TRUE(state.Init());
    // A file where the statistics directory belongs (in this test's private HOME).
    std::ostringstream ignored;
    RemoveDirectoryRecursively(state.GetStatsDirectory(), ignored);
    std::ofstream(state.GetStatsDirectory()) << "in the way";
    LogCapture log;
    EXPECT_FALSE(state.TryEnableStatsUpdates(true));
    EXPECT_FALSE(state.IsStatsUpdatesEnabled());
    EXPECT_EQ(log.Count("Unable to create stats directories. Automatic stats collection disabled."), 1);
    RemoveFile(state.GetStatsDirectory());
}

TEST_F(TSYStateTest, ShutdownEmptiesEverythingOnce) {
    ASSERT_TRUE(LoadManifest(R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelName": "pose", "ChannelType": "Vec3"}]})"));
    // Shutdown before Init leaves the loaded descriptor in place.
    state.Shutdown();  // not running yet: nothing happens
    EXPECT_EQ(state.GetChannelDescriptorRegistry().Size(), 1u);

    ASSERT_TRUE(state.Init());
    EXPECT_TRUE(state.IsRunning());
    Register(MakeDevice(state, "dev", {"pose"}));
    ASSERT_TRUE(state.AddChannelProducerFor("pose", "dev"));
    state.RegisterQZSDKApplication(std::make_unique<QZSDKApplication>("viewer", 5));
    listener.Take();

    // Shutdown empties every registry and mapping, including descriptors and SDK applications,
    // without announcing the removed devices. A second call is harmless.
    state.Shutdown();
    EXPECT_FALSE(state.IsRunning());
    EXPECT_TRUE(listener.Take().empty());  // devices go without announcements
    EXPECT_EQ(state.GetSparseDeviceRegistry().Size(), 0u);
    EXPECT_EQ(state.GetChannelRegistry().Size(), 0u);
    EXPECT_EQ(state.GetChannelDescriptorRegistry().Size(), 0u);
    EXPECT_EQ(state.GetSparseDeviceDescriptorRegistry().Size(), 0u);
    EXPECT_EQ(state.GetQZSDKApplicationRegistry().Size(), 0u);
    EXPECT_TRUE(state.GetChannelProducers("pose").empty());
    state.Shutdown();
    EXPECT_FALSE(state.IsRunning());
}

// Adding a listener that is already present does not double its events. Removing one stops only
// that listener's events.
TEST_F(TSYStateTest, ListenersAddedOnceAndRemovedInOrder) {
    tessarytest::RecordingListener second;
    state.AddCallbacks(&listener);  // already listening
    state.AddCallbacks(&second);
    Register(MakeDevice(state, "dev", {}));
    EXPECT_EQ(listener.Take(), (Events{"device+ dev"}));
    EXPECT_EQ(second.Take(), (Events{"device+ dev"}));
    state.RemoveCallbacks(&second);
    Register(MakeDevice(state, "dev2", {}));
    EXPECT_TRUE(second.Take().empty());
    EXPECT_EQ(listener.Take(), (Events{"device+ dev2"}));
}

// The stored defaults are threshold 5000 and spin-up 7500. Negative values are ignored and leave
// the current values, while 0 and positive values are taken as given.
TEST_F(TSYStateTest, CompatibilityVersionAndPruneSettings) {
    int32_t version[4];
    state.GetQZSDKCompatibilityVersion(version[0], version[1], version[2], version[3]);
    EXPECT_EQ(std::vector<int32_t>(version, version + 4), (std::vector<int32_t>{0, 23, 0, 7}));
    state.SetQZSDKCompatibilityVersion(1, 2, 3, 4);
    state.GetQZSDKCompatibilityVersion(version[0], version[1], version[2], version[3]);
    EXPECT_EQ(std::vector<int32_t>(version, version + 4), (std::vector<int32_t>{1, 2, 3, 4}));

    EXPECT_EQ(state.GetPruneThreshold(), 5000);
    EXPECT_EQ(state.GetPruneSpinup(), 7500);
    state.SetPruneThreshold(-1);
    state.SetPruneSpinup(-1);
    EXPECT_EQ(state.GetPruneThreshold(), 5000);
    EXPECT_EQ(state.GetPruneSpinup(), 7500);
    state.SetPruneThreshold(0);
    state.SetPruneSpinup(20);
    EXPECT_EQ(state.GetPruneThreshold(), 0);
    EXPECT_EQ(state.GetPruneSpinup(), 20);
}

}  // namespace
