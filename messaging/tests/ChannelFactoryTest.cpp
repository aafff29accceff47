// The channel factory: the process-wide registrar of channel types, the factory's descriptors,
// and the refusals of channel creation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ChannelFactory.h"
#include "ChannelTypeRows.h"
#include "LogCapture.h"
#include "TestPipes.h"

using namespace testpipes;

namespace {

// Creators that make nothing, registered to see which creator the registrar keeps.
std::unique_ptr<Channel> NoChannel(ChannelFactory*, ChannelDescriptor*, ChannelRole) { return nullptr; }
std::unique_ptr<IData> NoData(AMessageContext*, const AChannelMessage*) { return nullptr; }

// The registrar is process-wide: tests that change it run in a process of their own, which
// ends with 0 when every check held.
class RegistrarTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary again for each death test, so each EXPECT_EXIT
    // body starts with a registrar that the rest of this process has not touched.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

// Eight factories are built at the same moment from eight threads. The registrar must end with 25
// channel types and 25 data creators, the counts a single registration of the built-in types
// gives.
TEST_F(RegistrarTest, FactoriesStartingTogetherRegisterTheTypesOnce) {
    EXPECT_EXIT(
        {
            TestContext test;
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            std::vector<std::unique_ptr<ChannelFactory>> factories(8);
            for (size_t i = 0; i < factories.size(); ++i) {
                threads.emplace_back([&, i] {
                    // Every thread spins until go is set, so the constructors run as close
                    // together as the threads allow.
                    while (!go.load()) {
                    }
                    // Each thread writes only its own slot of factories, which was sized before
                    // the threads started, so the vector is never resized.
                    factories[i] = std::make_unique<ChannelFactory>(&test.Context(), nullptr, nullptr);
                });
            }
            go = true;
            for (std::thread& thread : threads) {
                thread.join();
            }
            ChannelFactory::Registrar& registrar = ChannelFactory::Registrar::GetInstance();
            bool once = registrar.GetChannelTypeCount() == 25 && registrar.GetDataCreators().size() == 25;
            std::exit(once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The built-ins are registered only into an empty registrar. One custom type registered first
// leaves the count at 1, and Vec3 stays unknown after a factory is built.
TEST_F(RegistrarTest, ATypeRegisteredFirstKeepsTheBuiltInTypesOut) {
    EXPECT_EXIT(
        {
            TestContext test;
            ChannelFactory::Registrar& registrar = ChannelFactory::Registrar::GetInstance();
            registrar.Register("Custom", "test.CustomEvent", NoChannel, NoData);
            ChannelFactory factory(&test.Context(), nullptr, nullptr);
            bool kept = registrar.GetChannelTypeCount() == 1 && registrar.GetDataCreators().size() == 1 &&
                        !registrar.GetChannelCreator("Vec3");
            std::exit(kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Registering Vec3 again replaces its channel creator, keeping 25 types, but adds a 26th data
// creator. CreateChannel then returns null from NoChannel.
TEST_F(RegistrarTest, RegisteringAKnownNameReplacesItsCreatorAndAddsADataCreator) {
    EXPECT_EXIT(
        {
            TestContext test;
            ChannelFactory factory(&test.Context(), nullptr, nullptr);
            ChannelFactory::Registrar& registrar = ChannelFactory::Registrar::GetInstance();
            registrar.Register("Vec3", "qz.ch.Vec3ChannelDataEvent", NoChannel, NoData);

            // The new channel creator makes nothing, and the first data creator still decodes.
            ChannelDescriptor descriptor("v", "v", "Vec3", "", false, true);
            AMessagePipeEventSender* sender = test.Provider().GetEventSender(UniqueLoopback(), "s", false);
            ChannelFactory withSender(&test.Context(), sender, nullptr);
            qz::ch::Vec3ChannelDataEvent vec3;
            vec3.set_x(1);
            vec3.set_y(2);
            vec3.set_z(3);
            auto message = std::make_unique<ZMQChannelMessage>();
            message->SetTypeName(vec3.GetTypeName());
            test.Context().EncodeMessage(vec3, message.get());
            bool replaced = registrar.GetChannelTypeCount() == 25 && registrar.GetDataCreators().size() == 26 &&
                            withSender.CreateChannel(&descriptor, qz::ch::CHANNEL_ROLE_PRODUCER) == nullptr &&
                            factory.CreateChannelData(message.get()) != nullptr;
            std::exit(replaced ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// In this process the first factory ever built registers the built-ins, and later factories add
// none. The counts stay at 25 however many tests ran before.
TEST(ChannelFactoryTest, ASecondFactoryLeavesTheRegistrarAsItIs) {
    TestContext test;
    ChannelFactory first(&test.Context(), nullptr, nullptr);
    ChannelFactory second(&test.Context(), nullptr, nullptr);
    EXPECT_EQ(25u, ChannelFactory::Registrar::GetInstance().GetChannelTypeCount());
    EXPECT_EQ(25u, ChannelFactory::Registrar::GetInstance().GetDataCreators().size());
}

TEST(ChannelFactoryTest, CreateChannelDescriptorFillsDefaultsOnce) {
    TestContext test;
    ChannelFactory factory(&test.Context(), nullptr, nullptr);
    LogCapture log(4);
    ChannelDescriptor* made = factory.CreateChannelDescriptor("head", "Transform", "headpose");
    ASSERT_NE(nullptr, made);
    EXPECT_EQ("head", made->ChannelName);
    EXPECT_EQ("undefined", made->ChannelLabel);
    EXPECT_EQ("Transform", made->ChannelType);
    EXPECT_EQ("headpose", made->DefaultProducer);
    EXPECT_TRUE(made->Mixer.empty());
    EXPECT_TRUE(made->MixerSettings.empty());
    EXPECT_FALSE(made->Resizable);
    EXPECT_TRUE(made->UserVisible);
    EXPECT_TRUE(log.Contains("Adding channel descriptor for channel head to the ChannelFactory"));

    // A second call for an existing name returns the same pointer and ignores the new type and
    // default producer.
    EXPECT_EQ(made, factory.CreateChannelDescriptor("head", "Vec3", "other"));
    EXPECT_EQ("Transform", made->ChannelType) << "an existing descriptor is returned unchanged";
    EXPECT_EQ("headpose", made->DefaultProducer);
    EXPECT_EQ(made, factory.FindChannelDescriptor("head"));
}

// AddChannelDescriptors takes over the whole list and empties it. A later descriptor with a name
// already present is dropped with one log line, and the first is kept.
TEST(ChannelFactoryTest, AddChannelDescriptorsKeepsTheFirstOfAName) {
    TestContext test;
    ChannelFactory factory(&test.Context(), nullptr, nullptr);
    LogCapture log(4);
    std::vector<std::unique_ptr<ChannelDescriptor>> list;
    list.push_back(std::make_unique<ChannelDescriptor>("eyes", "Eyes", "Eye Tracking State", "a", false, true));
    list.push_back(std::make_unique<ChannelDescriptor>("eyes", "Other", "Vec3", "b", true, false));
    list.push_back(std::make_unique<ChannelDescriptor>("mic", "Mic", "Audio Buffer Data", "", false, true));
    ChannelDescriptor* first = list[0].get();
    factory.AddChannelDescriptors(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(first, factory.FindChannelDescriptor("eyes"));
    EXPECT_EQ("Eyes", first->ChannelLabel);
    EXPECT_NE(nullptr, factory.FindChannelDescriptor("mic"));
    EXPECT_EQ(1, log.Count("Attempting to add channel descriptor for channel eyes which already exists - ignoring "
                           "this descriptor"));
    // CreateChannelDescriptor also returns the kept descriptor for that name.
    EXPECT_EQ(first, factory.CreateChannelDescriptor("eyes", "Vec3", ""));
}

// Each case creates nothing and logs its reason once. Type names match exactly, so "undefined",
// another case, a trailing blank and the empty name all fail. A factory without a sender makes no
// producers (role 0), one without a listener makes no observers (role 1), and role 2 is invalid
// and logs two lines.
TEST(ChannelFactoryTest, RefusedChannelsAreNullWithTheirReason) {
    TestContext test;
    AMessagePipeEventSender* sender = test.Provider().GetEventSender(UniqueLoopback(), "s", false);
    AMessagePipeEventListener* listener = test.Provider().GetEventListener(sender->GetAddress(), "l", true);
    ChannelFactory factory(&test.Context(), sender, listener);
    ChannelFactory serverFactory(&test.Context(), nullptr, nullptr);
    factory.CreateChannelDescriptor("good", "Vec3", "");
    serverFactory.CreateChannelDescriptor("good", "Vec3", "");
    for (const char* type : {"undefined", "vec3", "Vec3 ", ""}) {
        // The descriptor name is "bad " followed by the type, so the empty type gives "bad ".
        factory.CreateChannelDescriptor(std::string("bad ") + type, type, "");
    }

    struct Case {
        std::string label;
        ChannelFactory* factory;
        std::string channel;
        int role;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"no descriptor", &factory, "missing", 0,
         {"Failed to create channel for missing - undefined channel descriptor"}},
        {"server factory, producer", &serverFactory, "good", 0,
         {"Warning: ChannelFactory not configured for Producer production - no senderPipe available"}},
        {"server factory, observer", &serverFactory, "good", 1,
         {"Warning: ChannelFactory not configured for Observer production - no listenerPipe available"}},
        {"type undefined", &factory, "bad undefined", 0, {"Failed to create channel - bad undefined"}},
        {"type in other case", &factory, "bad vec3", 1, {"Failed to create channel - bad vec3"}},
        {"type with a trailing blank", &factory, "bad Vec3 ", 0, {"Failed to create channel - bad Vec3 "}},
        {"empty type", &factory, "bad ", 1, {"Failed to create channel - bad "}},
        {"role 2", &factory, "good", 2,
         {"Failed to create channel for good - invalid channel role", "Failed to create channel - good"}},
    };
    for (const Case& c : cases) {
        LogCapture log(4);
        // The role is cast from int, so that 2, which matches neither role used here, can be
        // passed.
        EXPECT_EQ(nullptr, c.factory->CreateChannel(c.channel, static_cast<ChannelRole>(c.role))) << c.label;
        for (const std::string& text : c.logged) {
            EXPECT_EQ(1, log.Count(text)) << c.label << ": " << text;
        }
    }
    // The same factory makes both roles for the good descriptor, so each refusal above comes from
    // its case and not from the setup.
    EXPECT_NE(nullptr, factory.CreateChannel("good", qz::ch::CHANNEL_ROLE_PRODUCER));
    EXPECT_NE(nullptr, factory.CreateChannel("good", qz::ch::CHANNEL_ROLE_OBSERVER));
}
