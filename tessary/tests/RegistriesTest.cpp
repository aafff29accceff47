/*
 * Checks the descriptor and item registries directly, without a server. Registering a key twice
 * keeps the first object for application, sparse-device and channel descriptors and copies the
 * later one's fields into it, though not every field in the channel case. A mixer descriptor is
 * instead swapped out and handed back to the caller. Calling bare Register with id 0 for a channel
 * or sparse device aborts, with a message naming the proper registration method.
 */
#include <memory>

#include <gtest/gtest.h>

#include "Channel.h"
#include "ProxySparseDevice.h"
#include "TSYRegistries.h"

namespace {

TEST(Registries, RepeatedKeys) {
    {
        // A device application named again keeps its object, which takes every later field.
        DeviceApplicationDescriptorRegistry registry;
        auto first = std::make_unique<DeviceApplicationDescriptor>();
        first->LaunchWords = {"old"};
        DeviceApplicationDescriptor later;
        later.LaunchWords = {"new", "-x"};
        later.AutoLaunch = true;
        EXPECT_EQ(registry.Register("app", first.get()), nullptr);
        EXPECT_EQ(registry.Register("app", &later), nullptr);
        EXPECT_EQ(registry.Find("app"), first.get());
        // Comparing the whole object shows that every field of the later descriptor was taken,
        // launch words and auto-launch alike.
        EXPECT_EQ(*first, later);
        registry.Unregister("app");
    }
    {
        SparseDeviceDescriptorRegistry registry;
        SparseDeviceDescriptor first;
        SparseDeviceDescriptor later;
        later.type = SparseDeviceType::Headpose;
        later.label = "Head";
        later.deviceApplicationId = 3;
        EXPECT_EQ(registry.Register("dev", &first), nullptr);
        EXPECT_EQ(registry.Register("dev", &later), nullptr);
        EXPECT_EQ(registry.Find("dev"), &first);
        EXPECT_EQ(first.type, SparseDeviceType::Headpose);
        EXPECT_EQ(first.label, "Head");
        EXPECT_EQ(first.deviceApplicationId, 3u);
        registry.Unregister("dev");
    }
    {
        ChannelDescriptorRegistry registry;
        ChannelDescriptor first("pose", "Pose", "Vec3", "sim", false, true);
        ChannelDescriptor later("pose", "Other", "Quat", "", true, false);
        registry.Register("pose", &first);
        EXPECT_EQ(registry.Register("pose", &later), nullptr);
        EXPECT_EQ(registry.Find("pose"), &first);
        // Only the producer follows the later descriptor and becomes ""; type "Vec3" and label
        // "Pose" stay as first registered.
        EXPECT_EQ(first.DefaultProducer, "");
        EXPECT_EQ(first.ChannelType, "Vec3");
        EXPECT_EQ(first.ChannelLabel, "Pose");
        registry.Unregister("pose");
    }
    {
        // A later mixer descriptor replaces the earlier, which goes back to the caller.
        ChannelMixerDescriptorRegistry registry;
        auto* first = new ChannelMixerDescriptor("blend", "libone", {});
        auto later = std::make_unique<ChannelMixerDescriptor>("blend", "libtwo", ConfigurationSettingsMap{});
        registry.Register("blend", first);
        std::unique_ptr<ChannelMixerDescriptor> displaced = registry.Register("blend", later.get());
        // The returned pointer now owns the old descriptor, so it is freed when displaced leaves
        // scope.
        EXPECT_EQ(displaced.get(), first);
        EXPECT_EQ(registry.Find("blend"), later.get());
        // The registry holds the later descriptor from here on, so releasing it keeps the
        // unique_ptr from freeing it a second time after DeleteAll.
        later.release();
        registry.DeleteAll();
        EXPECT_EQ(registry.Find("blend"), nullptr);
    }
}

TEST(RegistriesDeathTest, ItemsWithoutIdAreRefused) {
    // The threadsafe style re-runs the test binary in the child, so the death checks do not fork a
    // process that already runs threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    ChannelRegistry channels;
    Channel channel;
    // An id of 0 is refused by aborting, and the message names RegisterChannel() as the call to
    // use instead.
    EXPECT_DEATH(channels.Register(0, &channel), "client should not call Register\\(\\) directly; use RegisterChannel\\(\\)");
    SparseDeviceRegistry devices;
    SparseDeviceDescriptor descriptor;
    ProxySparseDevice device(&descriptor, nullptr, "");
    EXPECT_DEATH(devices.Register(0, &device),
                 "client should not call Register\\(\\) directly; use RegisterSparseDevice\\(\\)");
}

}  // namespace
