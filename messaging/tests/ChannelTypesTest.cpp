// Every built-in channel type, end to end: the factory decodes each type's event into data of the
// type, and a producer and an observer of each type made by the factory carry an event over real
// ZeroMQ sockets.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "ChannelFactory.h"
#include "ChannelObserver.h"
#include "ChannelProducer.h"
#include "ChannelTypeRows.h"
#include "TestPipes.h"

using channeltest::ChannelTypeRow;
using channeltest::ChannelTypeRows;
using namespace testpipes;

namespace {

// Uses EXPECT rather than ASSERT, so a failed serialization marks the test failed but still
// returns the bytes written and lets the following comparison run. The failure message names the
// type.
std::string Serialized(const google::protobuf::MessageLite& message) {
    std::string bytes;
    EXPECT_TRUE(message.SerializeToString(&bytes)) << message.GetTypeName();
    return bytes;
}

// Wraps an event the way a sender would: a ZMQChannelMessage with the event's full protobuf type
// name, the fixed channel name "channel" and the encoded bytes. The decoding test hands this
// straight to the factory, so no pipe is involved.
std::unique_ptr<AChannelMessage> Encode(AMessageContext& context, const google::protobuf::MessageLite& event) {
    auto message = std::make_unique<ZMQChannelMessage>();
    message->SetTypeName(event.GetTypeName());
    message->SetChannelName("channel");
    EXPECT_TRUE(context.EncodeMessage(event, message.get())) << event.GetTypeName();
    return message;
}

}  // namespace

// Three counts are checked against 25, so a registered type without a row, or a row without a
// registration, fails here first.
TEST(ChannelTypesTest, TheRowsAreTheRegisteredTypes) {
    TestContext test;
    ChannelFactory factory(&test.Context(), nullptr, nullptr);
    ChannelFactory::Registrar& registrar = ChannelFactory::Registrar::GetInstance();
    EXPECT_EQ(25u, ChannelTypeRows().size());
    EXPECT_EQ(25u, registrar.GetChannelTypeCount());
    EXPECT_EQ(25u, registrar.GetDataCreators().size());
    std::set<std::string> eventTypes;
    for (const ChannelTypeRow& row : ChannelTypeRows()) {
        EXPECT_TRUE(static_cast<bool>(registrar.GetChannelCreator(row.displayName))) << row.displayName;
        std::unique_ptr<google::protobuf::MessageLite> event = row.makeEvent();
        // An event missing a required field would fail SerializeToString later; checking here
        // names the row at fault.
        EXPECT_TRUE(event->IsInitialized()) << "the test's event of " << row.displayName << " is complete";
        eventTypes.insert(event->GetTypeName());
    }
    // A set of 25 distinct full type names shows that no two rows build events of the same type.
    EXPECT_EQ(25u, eventTypes.size()) << "one event type per row";
    // Subscriptions are by prefix, so no event type may be the prefix of another one.
    eventTypes.insert("qz.ch.HelloDataEvent");
    for (const std::string& a : eventTypes) {
        for (const std::string& b : eventTypes) {
            // b.compare(0, a.size(), a) is zero only when b starts with a; for a shorter b it
            // compares all of b against a and is non-zero. Example: a "qz.ch.Vec3ChannelData"
            // against b "qz.ch.Vec3ChannelDataEvent" gives zero, so the check fails.
            EXPECT_TRUE(a == b || b.compare(0, a.size(), a) != 0) << a << " is a prefix of " << b;
        }
    }
}

// Decoding alone, without sockets: each row's event is encoded into a channel message and given to
// the factory, which must pick the data class from the type name and rebuild an equal event.
TEST(ChannelTypesTest, FactoryDecodesEveryTypeIntoItsData) {
    TestContext test;
    ChannelFactory factory(&test.Context(), nullptr, nullptr);
    for (const ChannelTypeRow& row : ChannelTypeRows()) {
        SCOPED_TRACE(row.displayName);
        std::unique_ptr<google::protobuf::MessageLite> event = row.makeEvent();
        std::unique_ptr<AChannelMessage> message = Encode(test.Context(), *event);

        std::shared_ptr<IData> data = factory.CreateChannelData(message.get());
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(row.displayName, data->GetTypeName());
        EXPECT_EQ(row.displayName, data->ToString());

        std::unique_ptr<google::protobuf::MessageLite> first = data->ToMessage();
        std::unique_ptr<google::protobuf::MessageLite> second = data->ToMessage();
        ASSERT_NE(nullptr, first);
        // Two calls must give two distinct objects. Comparing bytes afterwards, with the first
        // copy destroyed, shows the second does not share storage with it or with the data.
        ASSERT_NE(first.get(), second.get()) << "each call makes a new copy";
        EXPECT_EQ(event->GetTypeName(), first->GetTypeName());
        // Events are compared through their serialized bytes, since MessageLite has no equality
        // operator.
        EXPECT_EQ(Serialized(*event), Serialized(*first));
        first.reset();
        EXPECT_EQ(Serialized(*event), Serialized(*second)) << "copies are independent of each other";
        EXPECT_EQ(Serialized(*event), Serialized(*data->ToMessage())) << "and of the data";
    }
}

TEST(ChannelTypesTest, UnknownTypesAndUnparseableBytesGiveNoData) {
    TestContext test;
    ChannelFactory factory(&test.Context(), nullptr, nullptr);
    qz::ch::Vec3ChannelDataEvent vec3;
    vec3.set_x(1);
    vec3.set_y(2);
    vec3.set_z(3);
    // One valid Vec3 payload is reused by the cases that vary only the type name.
    const std::string bytes = Serialized(vec3);
    struct Case {
        std::string label;
        std::string type;
        std::string payload;
    };
    // A display name, a bare prefix of a real type name and the hello type all give null, so only
    // full type names of channel-data types decode. The payload cases show that bytes that do not
    // parse, or that leave a required field unset, count as failure.
    const Case cases[] = {
        {"unknown type name", "qz.ch.NoSuchChannelDataEvent", bytes},
        {"hello is not channel data", "qz.ch.HelloDataEvent", bytes},
        {"display name instead of type name", "Vec3", bytes},
        {"prefix of a type name", "qz.ch.Vec3ChannelData", bytes},
        {"payload cut before the last required field", "qz.ch.Vec3ChannelDataEvent", bytes.substr(0, bytes.size() - 5)},
        {"garbage payload", "qz.ch.Vec3ChannelDataEvent", std::string("\xff\xff\xff\xff", 4)},
        {"empty payload of a type with required fields", "qz.ch.Vec3ChannelDataEvent", ""},
    };
    for (const Case& c : cases) {
        auto message = MakeEvent(c.type, "channel", 1, c.payload);
        EXPECT_EQ(nullptr, factory.CreateChannelData(message.get())) << c.label;
    }
    // A null message gives null data.
    EXPECT_EQ(nullptr, factory.CreateChannelData(nullptr));

    // This contrasts with the last case above: an empty payload is refused for Vec3 but accepted
    // for Feature, which has no required field.
    auto empty = MakeEvent("qz.ch.FeatureChannelDataEvent", "channel", 1, "");
    std::unique_ptr<IData> feature = factory.CreateChannelData(empty.get());
    ASSERT_NE(nullptr, feature) << "an empty payload is a whole event of a type without fields";
    EXPECT_EQ("Feature", feature->GetTypeName());
}

// The full path for every row: a producer publishes on one shared sender, the event is read off
// one shared listener, and the row's observer turns it back into data.
TEST(ChannelTypesTest, EveryTypeTravelsFromProducerToObserver) {
    TestContext test;
    AMessagePipeEventSender* sender = test.Provider().GetEventSender(UniqueLoopback(), "data", false);
    ASSERT_NE(nullptr, sender);
    AMessagePipeEventListener* listener = test.Provider().GetEventListener(sender->GetAddress(), "in", true);
    ASSERT_NE(nullptr, listener);
    ChannelFactory factory(&test.Context(), sender, listener);

    struct Ends {
        std::unique_ptr<ChannelProducer> producer;
        std::unique_ptr<ChannelObserver> observer;
    };
    std::vector<Ends> ends;
    for (const ChannelTypeRow& row : ChannelTypeRows()) {
        // The channel name is "ch " plus the display name, and the display name also serves as the
        // channel type.
        ChannelDescriptor* descriptor = factory.CreateChannelDescriptor("ch " + row.displayName, row.displayName, "");
        std::unique_ptr<Channel> producer = factory.CreateChannel(descriptor, qz::ch::CHANNEL_ROLE_PRODUCER);
        // The observer is created from the channel name alone, so the factory must find the
        // descriptor just made; both channels then report that same descriptor pointer.
        std::unique_ptr<Channel> observer = factory.CreateChannel(descriptor->ChannelName, qz::ch::CHANNEL_ROLE_OBSERVER);
        ASSERT_NE(nullptr, producer) << row.displayName;
        ASSERT_NE(nullptr, observer) << row.displayName;
        EXPECT_EQ(qz::ch::CHANNEL_ROLE_PRODUCER, producer->GetRole());
        EXPECT_EQ(qz::ch::CHANNEL_ROLE_OBSERVER, observer->GetRole());
        EXPECT_EQ(descriptor, producer->GetDescriptor());
        EXPECT_EQ(descriptor, observer->GetDescriptor());
        // A new producer's id is 0 until SetChannelId is called in the second loop.
        EXPECT_EQ(0, producer->GetChannelId());
        // release hands ownership to the concrete types; the ASSERTs below check that both casts
        // succeeded.
        Ends pair{std::unique_ptr<ChannelProducer>(dynamic_cast<ChannelProducer*>(producer.release())),
                  std::unique_ptr<ChannelObserver>(dynamic_cast<ChannelObserver*>(observer.release()))};
        ASSERT_NE(nullptr, pair.producer);
        ASSERT_NE(nullptr, pair.observer);
        EXPECT_EQ(sender, pair.producer->GetEventSender());
        EXPECT_EQ(listener, pair.observer->GetEventListener());
        ends.push_back(std::move(pair));
    }
    // The sender and listener are connected only after every channel exists; ConnectEvents reports
    // whether the listener was reached.
    ASSERT_TRUE(ConnectEvents(*sender, *listener));

    for (size_t i = 0; i < ends.size(); ++i) {
        const ChannelTypeRow& row = ChannelTypeRows()[i];
        SCOPED_TRACE(row.displayName);
        Ends& pair = ends[i];
        // A different id per row (100, 101, ...) shows that the id set on the producer is the one
        // carried by the received message.
        pair.producer->SetChannelId(static_cast<int32_t>(100 + i));
        std::unique_ptr<google::protobuf::MessageLite> event = row.makeEvent();
        ASSERT_TRUE(pair.producer->SetDataFromMessage(*event));
        ASSERT_NE(nullptr, pair.producer->GetLatestData());

        // One event is sent per iteration and read before the next is sent, so the message
        // received belongs to row i; the 10-second wait allows for a slow delivery.
        std::unique_ptr<AMessage> received = listener->ReceiveNext(10000, nullptr);
        ASSERT_NE(nullptr, received);
        auto* channelMessage = dynamic_cast<AChannelMessage*>(received.get());
        ASSERT_NE(nullptr, channelMessage);
        EXPECT_EQ(event->GetTypeName(), channelMessage->GetTypeName());
        EXPECT_EQ("ch " + row.displayName, channelMessage->GetChannelName());
        EXPECT_EQ(static_cast<int32_t>(100 + i), channelMessage->GetChannelId());

        // Only the observer of the row takes the event.
        for (size_t j = 0; j < ends.size(); ++j) {
            // AcceptsMessageType decides on the type name alone; no channel name or id is passed
            // to it.
            EXPECT_EQ(i == j, ends[j].observer->AcceptsMessageType(channelMessage->GetTypeName()))
                << ChannelTypeRows()[j].displayName;
        }
        ASSERT_TRUE(pair.observer->HandleMessage(channelMessage));
        std::shared_ptr<IData> data = pair.observer->PopOldestData();
        ASSERT_NE(nullptr, data);
        // A second pop returns null, which shows HandleMessage queued exactly one item.
        EXPECT_EQ(nullptr, pair.observer->PopOldestData()) << "one event queues one data item";
        EXPECT_EQ(row.displayName, data->GetTypeName());
        EXPECT_EQ(Serialized(*event), Serialized(*data->ToMessage()));
    }
}
