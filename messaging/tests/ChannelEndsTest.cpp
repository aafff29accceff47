// Producer and observer channels over real ZeroMQ sockets: what a producer publishes and when it
// refuses, what an observer subscribes to, accepts and queues, and hellos.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ChannelFactory.h"
#include "ChannelObserver.h"
#include "ChannelObserverTemplate.h"
#include "ChannelProducer.h"
#include "ChannelProducerTemplate.h"
#include "LogCapture.h"
#include "MessageUtils.h"
#include "ProtoMessageDataTemplate.h"
#include "TestPipes.h"

using namespace testpipes;

namespace {

using Vec3Data = ProtoMessageDataTemplate<qz::ch::Vec3ChannelDataEvent>;
using Vec3Producer = ChannelProducerTemplate<qz::ch::Vec3ChannelDataEvent, Vec3Data>;
using Vec3Observer = ChannelObserverTemplate<qz::ch::Vec3ChannelDataEvent, Vec3Data>;

// Builds a Vec3 event with the given x and fixed y and z; the tests tell events apart by x alone.
qz::ch::Vec3ChannelDataEvent Vec3(float x) {
    qz::ch::Vec3ChannelDataEvent event;
    event.set_x(x);
    event.set_y(2);
    event.set_z(3);
    return event;
}

// A dynamic_cast to a reference throws std::bad_cast when the data is not Vec3Data, so a wrong
// type fails the test instead of being read.
float XOf(const std::shared_ptr<IData>& data) {
    return dynamic_cast<const Vec3Data&>(*data).GetEvent().x();
}

// A producer and an observer of one Vec3 channel, connected through real sockets.
class ChannelEndsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sender = test.Provider().GetEventSender(UniqueLoopback(), "data", false);
        ASSERT_NE(nullptr, sender);
        // The listener is built on the sender's own address, so it listens to exactly this
        // producer's pipe.
        listener = test.Provider().GetEventListener(sender->GetAddress(), "in", true);
        ASSERT_NE(nullptr, listener);
        producer = std::make_unique<Vec3Producer>(&test.Context(), &descriptor);
        producer->SetEventSender(sender);
        observer = std::make_unique<Vec3Observer>(&test.Context(), listener, &descriptor);
        // Every test below expects published events to arrive, so the pair must be connected
        // before any test body runs.
        ASSERT_TRUE(ConnectEvents(*sender, *listener));
    }

    // The next event on the listener, or null after the deadline.
    std::unique_ptr<AChannelMessage> Next(int64_t timeoutMs = 10000) {
        // ReceiveNext hands over ownership. A message that is not a channel message is destroyed
        // when message leaves scope, and null is returned.
        std::unique_ptr<AMessage> message = listener->ReceiveNext(timeoutMs, nullptr);
        auto* channelMessage = dynamic_cast<AChannelMessage*>(message.get());
        if (channelMessage == nullptr) {
            return nullptr;
        }
        // Ownership moves to the downcast pointer without a double delete: the AMessage pointer is
        // released first, then the same object is wrapped again.
        message.release();
        return std::unique_ptr<AChannelMessage>(channelMessage);
    }

    // test is declared first, so it is destroyed last, after the producer and observer that use
    // its context and its pipes.
    TestContext test;
    // The channel name "pointer" is what every published message must carry as its channel name.
    ChannelDescriptor descriptor{"pointer", "Pointer", "Vec3", "", false, true};
    AMessagePipeEventSender* sender = nullptr;
    AMessagePipeEventListener* listener = nullptr;
    std::unique_ptr<Vec3Producer> producer;
    std::unique_ptr<Vec3Observer> observer;
};

}  // namespace

// A default channel, a producer without a descriptor and a base observer. All have id 0, and the
// default role is observer. The producer is ready but not active, and the observer's queue has
// capacity 20, no items and no hello yet.
TEST(ChannelStartTest, NewChannelsStartEmpty) {
    Channel plain;
    EXPECT_EQ(qz::ch::CHANNEL_ROLE_OBSERVER, plain.GetRole());
    EXPECT_EQ(0, plain.GetChannelId());
    EXPECT_EQ(nullptr, plain.GetDescriptor());

    TestContext test;
    Vec3Producer producer(&test.Context(), nullptr);
    EXPECT_TRUE(producer.IsReady());
    EXPECT_FALSE(producer.IsActive());
    EXPECT_EQ(qz::ch::CHANNEL_ROLE_PRODUCER, producer.GetRole());
    EXPECT_EQ(0, producer.GetChannelId());
    EXPECT_EQ(nullptr, producer.GetLatestData());

    ChannelObserver observer(&test.Context(), nullptr);
    EXPECT_EQ(qz::ch::CHANNEL_ROLE_OBSERVER, observer.GetRole());
    EXPECT_EQ(0, observer.GetChannelId());
    EXPECT_EQ(20u, observer.GetDataQueue().GetCapacity());
    EXPECT_EQ(0u, observer.GetDataQueue().GetCount());
    EXPECT_FALSE(observer.HelloReceived());
}

// Activation does not gate publishing. In each of the three states the event reaches the listener
// with the producer's type, channel name and id 12, and the observer decodes x as set, that is 0,
// then 1, then 0.
TEST_F(ChannelEndsTest, ProducerPublishesWhetherActiveOrNot) {
    producer->SetChannelId(12);
    for (bool active : {false, true, false}) {
        active ? producer->Activate() : producer->Deactivate();
        EXPECT_EQ(active, producer->IsActive());
        ASSERT_TRUE(producer->SetDataFromMessage(Vec3(active ? 1.0f : 0.0f)));
        std::unique_ptr<AChannelMessage> message = Next();
        ASSERT_NE(nullptr, message) << "active " << active;
        EXPECT_EQ("qz.ch.Vec3ChannelDataEvent", message->GetTypeName());
        EXPECT_EQ("pointer", message->GetChannelName());
        EXPECT_EQ(12, message->GetChannelId());
        ASSERT_TRUE(observer->HandleMessage(message.get()));
        // Each round pushes one item and PopNewestData takes it, so every round starts with an
        // empty queue.
        EXPECT_EQ(active ? 1.0f : 0.0f, XOf(observer->PopNewestData()));
    }
}

TEST_F(ChannelEndsTest, DataFromBytes) {
    // The serialized bytes of a complete event; SetDataFromBytes both keeps them as the latest
    // data and publishes them.
    const std::string whole = Vec3(7).SerializeAsString();
    ASSERT_TRUE(producer->SetDataFromBytes(whole.data(), static_cast<int32_t>(whole.size())));
    std::shared_ptr<IData> kept = producer->GetLatestData();
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(7.0f, XOf(kept));
    std::unique_ptr<AChannelMessage> message = Next();
    ASSERT_NE(nullptr, message);
    ASSERT_TRUE(observer->HandleMessage(message.get()));
    EXPECT_EQ(7.0f, XOf(observer->PopOldestData()));

    struct Case {
        std::string label;
        std::string bytes;
        int32_t size;
    };
    // Each refused input makes the call fail, leaves the earlier good event as the latest data,
    // and logs at least one line at level 1.
    const Case refused[] = {
        {"garbage", "\xff\xff\xff", 3},
        {"cut before the last required field", whole, static_cast<int32_t>(whole.size()) - 5},
        {"nothing, for a type with required fields", "", 0},
        {"negative size", whole, -1},
    };
    for (const Case& c : refused) {
        LogCapture log;
        EXPECT_FALSE(producer->SetDataFromBytes(c.bytes.data(), c.size)) << c.label;
        EXPECT_EQ(kept, producer->GetLatestData()) << c.label << ": the latest data stays";
        EXPECT_GE(log.CountAtLevel(1), 1) << c.label;
    }
    // A null pointer with a nonzero size is refused too.
    EXPECT_FALSE(producer->SetDataFromBytes(nullptr, 4));
    // 100 ms is enough to see that none of the refusals above sent an event.
    EXPECT_EQ(nullptr, Next(100)) << "nothing refused was published";
}

TEST_F(ChannelEndsTest, MessageOfAnotherTypeIsRefused) {
    ASSERT_TRUE(producer->SetDataFromMessage(Vec3(1)));
    std::shared_ptr<IData> kept = producer->GetLatestData();
    // The first event is drained here, so the later Next(100) can only see what the refused call
    // might have sent.
    ASSERT_NE(nullptr, Next());

    LogCapture log;
    qz::ch::QuatChannelDataEvent quat;
    EXPECT_FALSE(producer->SetDataFromMessage(quat));
    EXPECT_EQ(1, log.Count("Unexpected data type: qz.ch.QuatChannelDataEvent != qz.ch.Vec3ChannelDataEvent"));
    EXPECT_EQ(kept, producer->GetLatestData());
    EXPECT_EQ(nullptr, Next(100));
}

// An event with only x set still becomes the latest data, but sending it fails. The call returns
// true, and only the log line shows the failure, with the sender's address in it.
TEST_F(ChannelEndsTest, FailedSendKeepsTheDataAndSaysWhere) {
    qz::ch::Vec3ChannelDataEvent incomplete;
    incomplete.set_x(1);
    LogCapture log;
    EXPECT_TRUE(producer->SetDataFromMessage(incomplete)) << "the failure of the publication is only logged";
    ASSERT_NE(nullptr, producer->GetLatestData());
    EXPECT_EQ(1.0f, XOf(producer->GetLatestData()));
    const std::string expected =
        "FAILED to send event qz.ch.Vec3ChannelDataEvent to " + sender->GetAddress().ToString();
    EXPECT_EQ(1, log.Count(expected)) << expected;
    EXPECT_EQ(nullptr, Next(100));
}

// Without an event sender, all three sending calls return false and the producer stays usable. The
// log names the channel at least twice.
TEST(ChannelProducerTest, ProducerWithoutSenderFailsTheCallAndLives) {
    TestContext test;
    ChannelDescriptor descriptor("lonely", "Lonely", "Vec3", "", false, true);
    Vec3Producer producer(&test.Context(), &descriptor);
    LogCapture log;
    EXPECT_FALSE(producer.SetDataFromMessage(Vec3(1)));
    EXPECT_FALSE(producer.SendDataChangedMessage());
    EXPECT_FALSE(producer.SendHelloData());
    EXPECT_GE(log.Count("lonely has no event sender"), 2);
}

// The observer accepts its exact type name and hellos. A prefix, a longer name, the bare namespace
// and the empty name are all refused. A base observer accepts hellos only.
TEST_F(ChannelEndsTest, ObserverTakesItsTypeAndHellosOnly) {
    for (const char* type : {"qz.ch.Vec3ChannelDataEvent", "qz.ch.HelloDataEvent"}) {
        EXPECT_TRUE(observer->AcceptsMessageType(type)) << type;
    }
    for (const char* type : {"qz.ch.QuatChannelDataEvent", "qz.ch.Vec3ChannelData", "qz.ch.", "",
                             "qz.ch.Vec3ChannelDataEventX"}) {
        EXPECT_FALSE(observer->AcceptsMessageType(type)) << type;
    }
    ChannelObserver base(&test.Context(), nullptr);
    EXPECT_TRUE(base.AcceptsMessageType("qz.ch.HelloDataEvent"));
    EXPECT_FALSE(base.AcceptsMessageType("qz.ch.Vec3ChannelDataEvent"));

    // The listener was subscribed to the observer's type only: a Quat event never arrives.
    qz::ch::QuatChannelDataEvent quat;
    quat.set_x(0);
    quat.set_y(0);
    quat.set_z(0);
    quat.set_w(1);
    // Sent straight through the sender with channel id 1, bypassing the producer. The listener's
    // subscription keeps it from arriving, so the first event Next returns is the Vec3 sent after
    // it.
    ASSERT_TRUE(MessageUtils::SendEvent(sender, 1, "pointer", quat, 1000));
    ASSERT_TRUE(producer->SetDataFromMessage(Vec3(4)));
    std::unique_ptr<AChannelMessage> message = Next();
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("qz.ch.Vec3ChannelDataEvent", message->GetTypeName());

    // Built by hand, since the listener would never deliver it. HandleMessage refuses a type it
    // does not accept, a body that does not decode, and null.
    auto quatMessage = MakeEvent("qz.ch.QuatChannelDataEvent", "pointer", 1, quat.SerializeAsString());
    EXPECT_FALSE(observer->HandleMessage(quatMessage.get()));
    auto broken = MakeEvent("qz.ch.Vec3ChannelDataEvent", "pointer", 1, "\xff");
    EXPECT_FALSE(observer->HandleMessage(broken.get()));
    EXPECT_FALSE(observer->HandleMessage(nullptr));
    EXPECT_EQ(0u, observer->GetDataQueue().GetCount()) << "nothing queued for what does not decode";
    EXPECT_FALSE(observer->HelloReceived());

    // An empty batch counts as success. A batch holding one refused message still returns true,
    // and only its two Vec3 entries are queued.
    EXPECT_TRUE(observer->HandleMessages({}));
    std::vector<AChannelMessage*> batch{message.get(), quatMessage.get(), message.get()};
    EXPECT_TRUE(observer->HandleMessages(batch));
    EXPECT_EQ(2u, observer->GetDataQueue().GetCount());
}

TEST_F(ChannelEndsTest, HelloTravelsAndIsNoted) {
    producer->SetChannelId(3);
    ASSERT_TRUE(producer->SendHelloData());
    std::unique_ptr<AChannelMessage> message = Next();
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("qz.ch.HelloDataEvent", message->GetTypeName());
    EXPECT_EQ("pointer", message->GetChannelName());
    EXPECT_EQ(3, message->GetChannelId());
    qz::ch::HelloDataEvent hello;
    ASSERT_TRUE(test.Context().DecodeMessage(message.get(), hello));
    // The hello body is 74 bytes long, and the producer sets no device id.
    EXPECT_EQ(74u, hello.body().size());
    EXPECT_FALSE(hello.has_device_id());

    // A hello is noted by HelloReceived and is not queued as data.
    EXPECT_TRUE(observer->HandleMessage(message.get()));
    EXPECT_TRUE(observer->HelloReceived());
    EXPECT_EQ(0u, observer->GetDataQueue().GetCount());

    ASSERT_TRUE(producer->SendHelloData());
    std::unique_ptr<AChannelMessage> second = Next();
    ASSERT_NE(nullptr, second);
    qz::ch::HelloDataEvent again;
    ASSERT_TRUE(test.Context().DecodeMessage(second.get(), again));
    EXPECT_EQ(hello.body(), again.body()) << "every hello carries the same phrase";
}

// RequestInitialDataState does nothing but log one line, at level 2.
TEST(ChannelObserverTest, RequestInitialDataStateOnlyWarns) {
    TestContext test;
    ChannelObserver observer(&test.Context(), nullptr);
    LogCapture log;
    observer.RequestInitialDataState();
    EXPECT_EQ(1, log.Count("ChannelObserver::RequestInitialDataState() Not Implemented"));
    EXPECT_EQ(1, log.CountAtLevel(2));
}
