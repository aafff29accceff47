// Liveness of sparse devices and the pruning of silent ones, with short prune settings.
#include <string>

#include <gtest/gtest.h>

#include "DeviceApplication.h"
#include "LogCapture.h"
#include "ProcessFactory.h"
#include "QZSDKApplication.h"
#include "StateTestSupport.h"
#include "TestSupport.h"

namespace {

using tessarytest::MakeDevice;

class TSYStatePruningTest : public testing::Test {
protected:
    int32_t Register(std::unique_ptr<ProxySparseDevice> device) { return state.RegisterSparseDevice(std::move(device)); }

    bool IsRegistered(int32_t id) { return state.GetSparseDeviceRegistry().Find(id) != nullptr; }

    // Prunes until the device is gone, or the deadline passes.
    bool PrunedWithin(int32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return testsupport::WaitFor(
            [&] {
                state.PruneSparseDevices();
                return !IsRegistered(id);
            },
            timeout);
    }

    TSYState state;
};

TEST_F(TSYStatePruningTest, SilentDeviceWithoutOwnerIsPrunedAfterItsSpinup) {
    state.SetPruneSpinup(30);
    state.SetPruneThreshold(30);
    tessarytest::RecordingListener listener;
    state.AddCallbacks(&listener);
    int32_t id = Register(MakeDevice(state, "silent", {"pose"}));
    EXPECT_TRUE(state.IsSparseDeviceActive(id));
    listener.Take();
    LogCapture log;
    ASSERT_TRUE(PrunedWithin(id));
    EXPECT_EQ(log.Count("*** Pruning sparse device 'silent' (#" + std::to_string(id) + ")"), 1);
    EXPECT_EQ(listener.Take(), (std::vector<std::string>{"channel- silent/pose", "device- silent"}));
    state.RemoveCallbacks(&listener);
}

TEST_F(TSYStatePruningTest, HeartbeatReplacesTheSpinup) {
    state.SetPruneSpinup(600000);
    state.SetPruneThreshold(40);
    int32_t id = Register(MakeDevice(state, "beating", {}));
    state.UpdateSparseDeviceHeartbeat(id);
    EXPECT_TRUE(state.IsSparseDeviceActive(id));
    // Long before the spin-up ends, the silence after the heartbeat is what counts.
    ASSERT_TRUE(PrunedWithin(id));
}

TEST_F(TSYStatePruningTest, ThresholdZeroTurnsPruningOff) {
    state.SetPruneSpinup(0);
    state.SetPruneThreshold(0);
    int32_t id = Register(MakeDevice(state, "kept", {}));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !state.IsSparseDeviceActive(id); }));
    state.PruneSparseDevices();
    EXPECT_TRUE(IsRegistered(id));
}

TEST_F(TSYStatePruningTest, LivingOwnerVouchesForItsDevices) {
    state.SetPruneSpinup(0);
    state.SetPruneThreshold(20);
    Process owner = ProcessFactory({"/bin/sleep", "30"}).Spawn();
    int32_t pid = static_cast<int32_t>(owner.GetPid());
    uint32_t local = state.RegisterDeviceApplication(std::make_unique<DeviceApplication>(DeviceApplicationDescriptor(), pid));
    DeviceApplicationDescriptor remoteDescriptor;
    remoteDescriptor.Label = "SERIAL1";  // runs on a remote device: its pid means nothing here
    uint32_t remote = state.RegisterDeviceApplication(std::make_unique<DeviceApplication>(remoteDescriptor, 999999));
    uint32_t sdk = state.RegisterQZSDKApplication(std::make_unique<QZSDKApplication>("viewer", pid));

    int32_t first = Register(MakeDevice(state, "first", {}, {}, local));
    int32_t second = Register(MakeDevice(state, "second", {}, {}, local));
    int32_t onRemote = Register(MakeDevice(state, "remote", {}, {}, remote));
    int32_t ofSdk = Register(MakeDevice(state, "sdk", {}, {}, 0, sdk));
    int32_t orphan = Register(MakeDevice(state, "orphan", {}, {}, 4242));  // owner never registered
    ASSERT_TRUE(PrunedWithin(orphan));
    for (int32_t id : {first, second, onRemote, ofSdk}) {
        EXPECT_TRUE(IsRegistered(id)) << id;
        EXPECT_FALSE(state.IsSparseDeviceActive(id)) << id;
    }

    owner.Kill();
    ASSERT_TRUE(PrunedWithin(first));
    EXPECT_FALSE(IsRegistered(second));
    EXPECT_FALSE(IsRegistered(ofSdk));
    EXPECT_TRUE(IsRegistered(onRemote));
}

TEST_F(TSYStatePruningTest, OwnerTestExaminesEachProcessOncePerPass) {
    Process owner = ProcessFactory({"/bin/sleep", "30"}).Spawn();
    int32_t pid = static_cast<int32_t>(owner.GetPid());
    uint32_t app = state.RegisterDeviceApplication(std::make_unique<DeviceApplication>(DeviceApplicationDescriptor(), pid));
    auto device = MakeDevice(state, "d", {}, {}, app);
    std::set<int32_t> examined;
    std::set<int32_t> living;
    EXPECT_FALSE(state.IsSparseDeviceOwnerGone(device.get(), examined, living));
    EXPECT_EQ(examined, std::set<int32_t>{pid});
    EXPECT_EQ(living, std::set<int32_t>{pid});
    // Within the pass the first answer holds, even though the process has ended meanwhile.
    owner.Kill();
    EXPECT_FALSE(state.IsSparseDeviceOwnerGone(device.get(), examined, living));
    std::set<int32_t> freshExamined;
    std::set<int32_t> freshLiving;
    EXPECT_TRUE(state.IsSparseDeviceOwnerGone(device.get(), freshExamined, freshLiving));
    EXPECT_TRUE(freshLiving.empty());
}

TEST_F(TSYStatePruningTest, AHoldUpOfTheServerIsNotTheDevicesSilence) {
    // Long enough that the checks right after the excuse hold on a busy machine.
    state.SetPruneSpinup(1000);
    state.SetPruneThreshold(1000);
    int32_t beating = Register(MakeDevice(state, "beating", {}));
    int32_t starting = Register(MakeDevice(state, "starting", {}));
    state.UpdateSparseDeviceHeartbeat(beating);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return !state.IsSparseDeviceActive(beating) && !state.IsSparseDeviceActive(starting); }));
    // A hold-up as long as all the time since the last hello: both are as fresh as then, never
    // fresher than now, and their silence from here on counts again.
    state.ExcuseStall(std::chrono::nanoseconds(std::chrono::hours(1)).count());
    EXPECT_TRUE(state.IsSparseDeviceActive(beating));
    EXPECT_TRUE(state.IsSparseDeviceActive(starting));
    state.PruneSparseDevices();
    EXPECT_TRUE(IsRegistered(beating));
    EXPECT_TRUE(IsRegistered(starting));
    ASSERT_TRUE(PrunedWithin(beating));
    ASSERT_TRUE(PrunedWithin(starting));
}

}  // namespace
