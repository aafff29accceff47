// Sparse-device type names both ways, and the descriptors with their equality rules.
#include <gtest/gtest.h>

#include "ChannelDescriptor.h"
#include "ChannelMixerDescriptor.h"
#include "DeviceApplicationDescriptor.h"
#include "SparseDeviceDescriptor.h"
#include "SparseDeviceType.h"

// Each value from 0 to 20 maps to the name at that index in this array, in both directions.
TEST(SparseDeviceTypeTest, TheTwentyOneNames) {
    const char* const names[] = {
        "Generic",  "Shim",        "ScenariaServer", "Audio",         "EyeTracking",      "Gestures",
        "GraphicsView", "HandTracking", "Headpose", "Meshing",       "Peripheral",       "Planes",
        "Playback", "Raycast",     "Recorder",       "Input",         "LifecycleManager", "Identity",
        "ImageTracking", "PersistentCoordFrame", "ScenariaPeripheral",
    };
    // Guards that the loop bound of 21 matches the array's length.
    ASSERT_EQ(21u, sizeof(names) / sizeof(names[0]));
    for (int32_t value = 0; value < 21; ++value) {
        EXPECT_STREQ(names[value], GetSparseDeviceTypeName(static_cast<SparseDeviceType>(value)));
        EXPECT_EQ(value, static_cast<int32_t>(GetSparseDeviceType(names[value]))) << names[value];
    }
}

TEST(SparseDeviceTypeTest, AnythingElseIsGeneric) {
    // Matching is exact. A change of case, a leading or trailing space, the empty string or an
    // unknown word each fall back to Generic.
    for (const char* name : {"headpose", "Headpose ", " Headpose", "", "HEADPOSE", "Unknown"}) {
        EXPECT_EQ(SparseDeviceType::Generic, GetSparseDeviceType(name)) << "'" << name << "'";
    }
    EXPECT_EQ(SparseDeviceType::Headpose, GetSparseDeviceType("Headpose"));
    EXPECT_EQ(SparseDeviceType::ScenariaPeripheral, GetSparseDeviceType("ScenariaPeripheral"));
    // The string is ten characters long, with an embedded NUL followed by 'x'. Expecting Generic
    // means the whole string is compared, not just the text before the NUL.
    EXPECT_EQ(SparseDeviceType::Generic, GetSparseDeviceType(std::string("Headpose\0x", 10)));
    // Any value outside 0 to 20, including negative ones and INT32_MIN, is named Generic.
    for (int32_t value : {21, -1, 1000, INT32_MIN}) {
        EXPECT_STREQ("Generic", GetSparseDeviceTypeName(static_cast<SparseDeviceType>(value))) << value;
    }
}

TEST(DescriptorTest, SparseDeviceDescriptorsCompareByNameAndOwners) {
    SparseDeviceDescriptor fresh;
    EXPECT_EQ("unknown device", fresh.name);
    EXPECT_EQ(SparseDeviceType::Generic, fresh.type);
    EXPECT_TRUE(fresh.label.empty());
    EXPECT_EQ(0u, fresh.deviceApplicationId);
    EXPECT_EQ(0u, fresh.sdkApplicationId);

    SparseDeviceDescriptor a;
    a.name = "head";
    a.type = SparseDeviceType::Headpose;
    a.label = "Head";
    a.deviceApplicationId = 4;
    a.sdkApplicationId = 9;
    SparseDeviceDescriptor b = a;
    b.type = SparseDeviceType::Audio;
    b.label = "Other";
    // Equality looks at the name and the two application ids. Type and label differ between a and
    // b, yet the two still compare equal.
    EXPECT_TRUE(a == b) << "type and label do not take part";
    EXPECT_FALSE(a != b);
    SparseDeviceDescriptor renamed = a;
    renamed.name = "hand";
    SparseDeviceDescriptor otherApplication = a;
    otherApplication.deviceApplicationId = 5;
    SparseDeviceDescriptor otherSdk = a;
    otherSdk.sdkApplicationId = 10;
    // Each copy differs from a in exactly one compared field, and each one breaks equality on its
    // own.
    for (const SparseDeviceDescriptor* other : {&renamed, &otherApplication, &otherSdk}) {
        EXPECT_TRUE(a != *other);
        EXPECT_FALSE(a == *other);
    }
}

TEST(DescriptorTest, ChannelDescriptorsFromWireRecords) {
    qz::descriptors::data::ChannelDescription description;
    description.set_name("head pose");
    description.set_type("Transform");
    description.set_default_producer("headset");
    description.set_resizable(true);
    description.set_user_visible(false);
    description.set_role(qz::ch::CHANNEL_ROLE_OBSERVER);
    ChannelDescriptor fromDescription(description);
    EXPECT_EQ("head pose", fromDescription.ChannelName);
    // The description sets no label, so the constructor copies the name into ChannelLabel.
    EXPECT_EQ("head pose", fromDescription.ChannelLabel) << "the name stands in for the label";
    EXPECT_EQ("Transform", fromDescription.ChannelType);
    EXPECT_EQ("headset", fromDescription.DefaultProducer);
    EXPECT_TRUE(fromDescription.Resizable);
    EXPECT_FALSE(fromDescription.UserVisible);
    EXPECT_TRUE(fromDescription.Mixer.empty());
    EXPECT_TRUE(fromDescription.MixerSettings.empty());

    // Unlike the description, ChannelInfo carries its own label, and that label is used. The id it
    // sets is not checked against any descriptor field here.
    qz::tsy::ChannelInfo info;
    info.set_id(7);
    info.set_name("mic");
    info.set_label("Microphone");
    info.set_type("Audio Buffer Data");
    info.set_default_producer("audio");
    info.set_resizable(false);
    info.set_user_visible(true);
    info.set_has_mixer(true);
    ChannelDescriptor fromInfo(info);
    EXPECT_EQ("mic", fromInfo.ChannelName);
    EXPECT_EQ("Microphone", fromInfo.ChannelLabel);
    EXPECT_EQ("Audio Buffer Data", fromInfo.ChannelType);
    EXPECT_EQ("audio", fromInfo.DefaultProducer);
    EXPECT_FALSE(fromInfo.Resizable);
    EXPECT_TRUE(fromInfo.UserVisible);
    // has_mixer is true, yet Mixer stays empty, because the flag carries no mixer name.
    EXPECT_TRUE(fromInfo.Mixer.empty()) << "has_mixer is not a mixer name";
}

TEST(DescriptorTest, ChannelDescriptorsCompareByNameAndType) {
    // Arguments run as name, label, type and default producer, followed by two flags.
    ChannelDescriptor a("head", "Head", "Transform", "headset", false, true);
    ChannelDescriptor relabelled("head", "Other", "Transform", "other", true, false);
    relabelled.Mixer = "average";
    // Label, default producer, both flags and Mixer all differ, yet the descriptors compare equal,
    // because only name and type count.
    EXPECT_TRUE(a == relabelled);
    EXPECT_FALSE(a != relabelled);
    ChannelDescriptor retyped("head", "Head", "Vec3", "headset", false, true);
    ChannelDescriptor renamed("hand", "Head", "Transform", "headset", false, true);
    EXPECT_TRUE(a != retyped);
    EXPECT_TRUE(a != renamed);

    ConfigurationSettingsMap settings;
    settings["weight"].mutable_value()->set_float_(0.5f);
    // A mixer is built from a name, a library file and a settings map. Equality uses only the name
    // and the library.
    ChannelMixerDescriptor mixer("average", "libaverage.so", settings);
    EXPECT_EQ(1u, mixer.Settings.size());
    EXPECT_TRUE(mixer == ChannelMixerDescriptor("average", "libaverage.so", {})) << "settings do not take part";
    EXPECT_TRUE(mixer != ChannelMixerDescriptor("average", "libother.so", settings));
    EXPECT_TRUE(mixer != ChannelMixerDescriptor("median", "libaverage.so", settings));
}

TEST(DescriptorTest, DeviceApplicationDescriptors) {
    DeviceApplicationDescriptor fresh;
    // A fresh descriptor is user-visible, does not auto-launch, allows multiple instances and does
    // not come from a manifest.
    EXPECT_TRUE(fresh.UserVisible);
    EXPECT_FALSE(fresh.AutoLaunch);
    EXPECT_FALSE(fresh.SingleInstance);
    EXPECT_TRUE(fresh.ApplicationName.empty() && fresh.LaunchCommand.empty() && fresh.Label.empty());
    EXPECT_TRUE(fresh.LaunchWords.empty());
    EXPECT_FALSE(fresh.FromManifest);

    DeviceApplicationDescriptor a;
    a.ApplicationName = "sim";
    a.LaunchWords = {"sim", "--fast", "--quiet"};
    DeviceApplicationDescriptor copy = a;
    EXPECT_TRUE(a == copy);
    DeviceApplicationDescriptor reordered = a;
    reordered.LaunchWords = {"sim", "--quiet", "--fast"};
    DeviceApplicationDescriptor shorter = a;
    shorter.LaunchWords.pop_back();
    DeviceApplicationDescriptor labelled = a;
    labelled.Label = "remote";
    DeviceApplicationDescriptor single = a;
    single.SingleInstance = true;
    DeviceApplicationDescriptor command = a;
    command.LaunchCommand = "sim --fast --quiet";
    DeviceApplicationDescriptor defined = a;
    defined.FromManifest = true;
    // LaunchWords are compared in order and by length, so both the reordered copy and the shorter
    // copy differ from a. Label, SingleInstance, LaunchCommand and FromManifest each break
    // equality too.
    for (const DeviceApplicationDescriptor* other : {&reordered, &shorter, &labelled, &single, &command, &defined}) {
        EXPECT_TRUE(a != *other);
    }
}
