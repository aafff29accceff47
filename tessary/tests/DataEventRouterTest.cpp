// The data road inside one process: a real server state with registered devices, real in-process
// sockets for a producer, the router's listener and the broadcast address, and an observer on it.
// The cases here are those the real program cannot be brought into from outside (batches built
// by hand, as the absolute-data requests build them) or that look at the router's own records.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AMessagePipeProvider.h"
#include "ChannelFactory.h"
#include "DataEventRouter.h"
#include "LogCapture.h"
#include "MessageUtils.h"
#include "ProtoMessageDataTemplate.h"
#include "ProxyChannel.h"
#include "ProxySparseDevice.h"
#include "TSYState.h"
#include "TestSupport.h"
#include "ZMQMessageManager.h"
#include "channels.pb.h"

namespace {

const char* const kMultipleProducers = "from multiple producers, but no channel mixer is established -- tossing data";
const char* const kNotMapped = "which is not mapped as a producer";

std::shared_ptr<IData> IntegerData(int32_t value) {
    qz::ch::IntegerChannelDataEvent event;
    event.set_value(value);
    return std::make_shared<ProtoMessageDataTemplate<qz::ch::IntegerChannelDataEvent>>(event);
}

class DataEventRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        address = MessageAddress(MessageAddressKind::LOOPBACK, testsupport::UniqueName("router"));
        context = ZMQMessageManager::GetInstance().GetOrCreateContext(address);
        AMessagePipeProvider* provider = context->GetPipeProvider();
        MessageAddress broadcast = address.WithLogicalName("dataEvents");
        sender = provider->GetEventSender(broadcast, "", false);
        observer = provider->GetEventListener(broadcast, "observer", true);
        ASSERT_NE(sender, nullptr);
        ASSERT_NE(observer, nullptr);
        observer->Subscribe("");
        // A subscription reaches the publisher some time after it is made: wait until it carries.
        qz::ch::HelloDataEvent probe;
        probe.set_body("probe");
        ASSERT_TRUE(testsupport::WaitFor([&] {
            MessageUtils::SendEvent(sender, 0, "", probe, kNoWait);
            return observer->ReceiveNext(5, nullptr) != nullptr;
        }));
        while (observer->ReceiveNext(kNoWait, nullptr)) {
        }
        factory = std::make_unique<ChannelFactory>(context, nullptr, nullptr);
        router = std::make_unique<DataEventRouter>(&state);
        router->SetTransport(context, factory.get(), sender);
    }

    void TearDown() override {
        router.reset();
        context->GetPipeProvider()->Cleanup();
    }

    // Registers a device with one producer channel; the channel's id.
    int32_t AddProducer(const std::string& deviceName, const std::string& channelName) {
        auto descriptor = std::make_unique<SparseDeviceDescriptor>();
        descriptor->name = deviceName;
        auto device = std::make_unique<ProxySparseDevice>(descriptor.get(), nullptr, "");
        descriptors.push_back(std::move(descriptor));
        qz::descriptors::data::ChannelDescription description;
        description.set_name(channelName);
        description.set_type("Integer");
        description.set_role(qz::ch::CHANNEL_ROLE_PRODUCER);
        Channel* channel = (device->GetProducerChannels()[channelName] = std::make_unique<ProxyChannel>(description)).get();
        state.RegisterSparseDevice(std::move(device));
        return channel->GetChannelId();
    }

    // Every Integer event that reached the observer within the wait: (channel id, value).
    std::vector<std::pair<int32_t, int32_t>> Observed(int64_t waitMs) {
        std::vector<std::pair<int32_t, int32_t>> seen;
        while (auto message = observer->ReceiveNext(waitMs, nullptr)) {
            auto event = dynamic_cast<AChannelMessage*>(message.get());
            qz::ch::IntegerChannelDataEvent value;
            if (event != nullptr && context->DecodeMessage(event, value)) {
                EXPECT_EQ(event->GetChannelName(), "Counter");
                seen.emplace_back(event->GetChannelId(), value.value());
            }
            waitMs = 50;
        }
        return seen;
    }

    MessageAddress address;
    AMessageContext* context = nullptr;
    AMessagePipeEventSender* sender = nullptr;
    AMessagePipeEventListener* observer = nullptr;
    std::unique_ptr<ChannelFactory> factory;
    // The devices point at their descriptors, so these outlive the state.
    std::vector<std::unique_ptr<SparseDeviceDescriptor>> descriptors;
    TSYState state;
    std::unique_ptr<DataEventRouter> router;
};

TEST_F(DataEventRouterTest, BatchOfOneProducerIsPublishedInOrderAndKeptWhole) {
    int32_t producer = AddProducer("A", "Counter");
    ProducerDataBatch batch{{producer, 7, IntegerData(1)}, {producer, 7, IntegerData(2)}, {producer, 7, IntegerData(3)}};

    EXPECT_TRUE(router->HandleProducerData("Counter", batch));

    std::vector<std::pair<int32_t, int32_t>> expected{{producer, 1}, {producer, 2}, {producer, 3}};
    EXPECT_EQ(Observed(2000), expected);
    auto latest = router->GetLatestProducerChannelData();
    ASSERT_EQ(latest.count("Counter"), 1u);
    EXPECT_EQ(latest["Counter"], batch.back().data);

    // Resending publishes the whole stored batch again.
    router->ResendLatestProducerChannelData("Counter");
    EXPECT_EQ(Observed(2000), expected);
}

TEST_F(DataEventRouterTest, BatchOfTwoProducersWithoutMixerIsDroppedWithWarning) {
    int32_t first = AddProducer("A", "Counter");
    int32_t second = AddProducer("B", "Other");
    ProducerDataBatch earlier{{first, 1, IntegerData(10)}};
    ASSERT_TRUE(router->HandleProducerData("Counter", earlier));
    ASSERT_EQ(Observed(2000).size(), 1u);

    LogCapture log;
    // The producers alternate: only neighbours are compared, so a, a, b is already two producers.
    ProducerDataBatch mixed{{first, 1, IntegerData(11)}, {first, 1, IntegerData(12)}, {second, 2, IntegerData(13)}};
    EXPECT_FALSE(router->HandleProducerData("Counter", mixed));

    EXPECT_EQ(log.Count(std::string("Received Counter ") + kMultipleProducers), 1);
    EXPECT_TRUE(Observed(200).empty());
    // The channel keeps what it had.
    EXPECT_EQ(router->GetLatestProducerChannelData()["Counter"], earlier.front().data);
}

TEST_F(DataEventRouterTest, RemovingADevicesDataKeepsTheOthersAndForgetsEmptyChannels) {
    // One producer channel whose entries name two devices, as a mixer may leave a batch.
    ProducerDataBatch batch{{5, 1, IntegerData(1)}, {5, 2, IntegerData(2)}, {5, 1, IntegerData(3)}};
    ASSERT_TRUE(router->HandleProducerData("Counter", batch));

    router->RemoveProducerData("Counter", 1);
    EXPECT_EQ(router->GetLatestProducerChannelData()["Counter"], batch[1].data);
    router->RemoveProducerData("Counter", 2);
    EXPECT_EQ(router->GetLatestProducerChannelData().count("Counter"), 0u);
    router->RemoveProducerData("Nothing", 1);
    EXPECT_TRUE(router->GetLatestProducerChannelData().empty());
}

TEST_F(DataEventRouterTest, AnEmptyBatchIsStoredAndPublishesNothing) {
    ProducerDataBatch batch{{5, 1, IntegerData(1)}};
    ASSERT_TRUE(router->HandleProducerData("Counter", batch));
    ASSERT_EQ(Observed(2000).size(), 1u);

    ProducerDataBatch empty;
    EXPECT_TRUE(router->HandleProducerData("Counter", empty));
    EXPECT_TRUE(Observed(200).empty());
    auto latest = router->GetLatestProducerChannelData();
    ASSERT_EQ(latest.count("Counter"), 1u);
    EXPECT_EQ(latest["Counter"], nullptr);
}

TEST_F(DataEventRouterTest, AListenerRemovedAfterAPollFoundItReadyIsNotRead) {
    AMessagePipeEventListener* listener =
        context->GetPipeProvider()->GetEventListener(address.WithLogicalName("eventListener.data.7"), "", true);
    ASSERT_NE(listener, nullptr);
    router->AddDataEventListener(7, listener);
    router->AddDataEventListener(7, listener);
    ASSERT_EQ(router->GetDataEventListeners().size(), 1u);

    // A request between the loop's poll and the data step unregisters the device.
    router->SetReadyListeners({listener});
    router->RemoveDataEventListeners(7);
    EXPECT_TRUE(router->GetDataEventListeners().empty());
    EXPECT_FALSE(router->ListenForDataEvents(kNoWait));
    EXPECT_EQ(router->GetEventsHandled(), 0u);
}

TEST_F(DataEventRouterTest, UnmappedProducerIsReportedOncePerIdAndOnlyWhenVerbose) {
    int32_t producer = AddProducer("Sensor", "Counter");
    struct Case {
        int verbosity;
        int32_t id;
        std::string expected;  // empty: nothing logged
    };
    const std::vector<Case> cases{
        {kLogLevelVerbose, producer, std::to_string(producer) + ":Counter"},
        {kLogLevelVerbose, producer, ""},  // already reported
        {kLogLevelVerbose, 999, "999:<Unknown>"},
        {kLogLevelInfo, 1000, ""},
        {kLogLevelVerbose, 1000, ""},  // recorded above although nothing was logged
    };
    for (const Case& c : cases) {
        LogCapture log(c.verbosity);
        router->WarnUnmappedProducer(c.id);
        if (c.expected.empty()) {
            EXPECT_EQ(log.Count(kNotMapped), 0) << c.id;
        } else {
            EXPECT_EQ(log.Count("Received data packet from device " + c.expected + ", " + kNotMapped), 1) << c.id;
        }
    }
    router->ForgetWarnedProducer(producer);
    LogCapture log(kLogLevelVerbose);
    router->WarnUnmappedProducer(producer);
    EXPECT_EQ(log.Count(kNotMapped), 1);
}

TEST_F(DataEventRouterTest, APassGathersABoundedShareAndLaterPassesDeliverTheRestInOrder) {
    // More events than the broadcast socket queues for one observer wait on one listener: a pass
    // that published them all at once would overflow the observer's queue and lose data unseen.
    int32_t producer = AddProducer("A", "Counter");
    ASSERT_TRUE(state.SetChannelProducers("Counter", {producer}));
    const MessageAddress producerAddress = address.WithLogicalName("eventListener.data.7");
    AMessagePipeEventSender* producerSender = context->GetPipeProvider()->GetEventSender(producerAddress, "", false);
    AMessagePipeEventListener* listener = context->GetPipeProvider()->GetEventListener(producerAddress, "", true);
    ASSERT_NE(producerSender, nullptr);
    ASSERT_NE(listener, nullptr);
    listener->Subscribe("");
    router->AddDataEventListener(7, listener);
    // Wait until the producer's events reach the listener, then drop the probes.
    qz::ch::IntegerChannelDataEvent probe;
    probe.set_value(-1);
    ASSERT_TRUE(testsupport::WaitFor([&] {
        MessageUtils::SendEvent(producerSender, producer + 1000, "Counter", probe, kNoWait);
        return listener->ReceiveNext(5, nullptr) != nullptr;
    }));
    while (listener->ReceiveNext(20, nullptr)) {
    }

    constexpr int kEvents = 900;
    for (int i = 0; i < kEvents; ++i) {
        qz::ch::IntegerChannelDataEvent event;
        event.set_value(i);
        ASSERT_TRUE(MessageUtils::SendEvent(producerSender, producer, "Counter", event, kWaitForever));
    }

    std::vector<std::pair<int32_t, int32_t>> seen;
    uint64_t handled = router->GetEventsHandled();
    size_t largestPass = 0;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        router->SetReadyListeners({listener});
        router->ListenForDataEvents(kNoWait);
        largestPass = std::max<size_t>(largestPass, router->GetEventsHandled() - handled);
        handled = router->GetEventsHandled();
        // The observer reads between passes, as one that keeps up does.
        while (auto message = observer->ReceiveNext(kNoWait, nullptr)) {
            auto event = dynamic_cast<AChannelMessage*>(message.get());
            qz::ch::IntegerChannelDataEvent value;
            if (event != nullptr && context->DecodeMessage(event, value)) {
                seen.emplace_back(event->GetChannelId(), value.value());
            }
        }
        return seen.size() >= static_cast<size_t>(kEvents);
    }));
    EXPECT_EQ(largestPass, DataEventRouter::kMaxEventsPerPass);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
        EXPECT_EQ(seen[i], std::make_pair(producer, i)) << i;
    }
    // Nothing was dropped on the way (a late probe under its unmapped id at most).
    EXPECT_EQ(router->GetDroppedEvents().Total(), router->GetDroppedEvents().notMapped);
    std::shared_ptr<IData> latest = router->GetLatestProducerChannelData()["Counter"];
    ASSERT_NE(latest, nullptr);
    std::unique_ptr<google::protobuf::MessageLite> last = latest->ToMessage();
    auto lastValue = dynamic_cast<qz::ch::IntegerChannelDataEvent*>(last.get());
    ASSERT_NE(lastValue, nullptr);
    EXPECT_EQ(lastValue->value(), kEvents - 1);
}

TEST_F(DataEventRouterTest, DroppedEventsAreCountedByCauseAndUnpublishedOnesWarnedAtMostOncePerPeriod) {
    int32_t first = AddProducer("A", "Counter");
    int32_t second = AddProducer("B", "Other");
    LogCapture log;
    ProducerDataBatch mixed{{first, 1, IntegerData(1)}, {second, 2, IntegerData(2)}};
    EXPECT_FALSE(router->HandleProducerData("Counter", mixed));
    EXPECT_EQ(router->GetDroppedEvents().severalProducers, 2u);

    // A broadcast socket that takes nothing more: every entry of these batches is dropped.
    context->GetPipeProvider()->AbortAllPipes();
    ProducerDataBatch three{{first, 1, IntegerData(3)}, {first, 1, IntegerData(4)}, {first, 1, IntegerData(5)}};
    EXPECT_FALSE(router->HandleProducerData("Counter", three));
    EXPECT_FALSE(router->HandleProducerData("Counter", three));
    const DataEventRouter::DroppedEvents& dropped = router->GetDroppedEvents();
    EXPECT_EQ(dropped.notPublished, 6u);
    EXPECT_EQ(dropped.Total(), 8u);
    // The first drop is warned at once with its count; the second batch within the period is
    // only counted.
    EXPECT_EQ(log.Count("Dropped 3 data events that could not be published (the latest for Counter); 3 dropped in all"),
              1);
    EXPECT_EQ(log.Count("that could not be published"), 1);
    // The latest data is kept all the same.
    EXPECT_EQ(router->GetLatestProducerChannelData()["Counter"], three.back().data);
}

TEST_F(DataEventRouterTest, MadeUpProducerIdsAreRememberedOnlyUpToABound) {
    int32_t producer = AddProducer("Sensor", "Counter");
    LogCapture log(kLogLevelVerbose);
    const int32_t kMadeUp = static_cast<int32_t>(DataEventRouter::kMaxUnknownProducersWarned) * 3;
    for (int32_t id = 100000; id < 100000 + kMadeUp; ++id) {
        router->WarnUnmappedProducer(id);
    }
    EXPECT_EQ(router->GetWarnedProducerCount(), DataEventRouter::kMaxUnknownProducersWarned);
    EXPECT_EQ(log.Count(kNotMapped), static_cast<int>(DataEventRouter::kMaxUnknownProducersWarned));
    // A registered channel is still reported, once.
    router->WarnUnmappedProducer(producer);
    router->WarnUnmappedProducer(producer);
    EXPECT_EQ(log.Count(std::to_string(producer) + ":Counter, " + kNotMapped), 1);
}

}  // namespace
