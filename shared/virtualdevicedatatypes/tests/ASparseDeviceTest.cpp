// The sparse-device base: start values, the message filter and the picking of one observed
// channel's messages out of a polled batch.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ASparseDevice.h"
#include "ChannelObserverTemplate.h"
#include "ProtoMessageDataTemplate.h"
#include "ZMQChannelMessage.h"
#include "ZMQMessage.h"

namespace {

// A listener that only records its subscriptions; the filter never reads from it.
class RecordingListener : public AMessagePipeEventListener {
public:
    // The base gets a null first argument and a default address. ReceiveNext always returns null,
    // so this listener never delivers a message and serves only as a reader identity and a record
    // of subscriptions.
    RecordingListener() : AMessagePipeEventListener(nullptr, MessageAddress()) {}
    // Appends each prefix in call order, so a test can check both which message types an observer
    // subscribed to and the order of those subscriptions.
    void Subscribe(const std::string& prefix) override { subscriptions.push_back(prefix); }
    std::unique_ptr<AMessage> ReceiveNext(int64_t, bool*) override { return nullptr; }
    std::vector<std::string> subscriptions;
};

// The smallest concrete subclass: the two overrides do nothing of note, and Queue and Consume give
// tests direct access to the base's queued-message list and consumed-type set, so they can be
// filled before the base's own methods run.
class TestDevice : public ASparseDevice {
public:
    using ASparseDevice::ASparseDevice;
    bool ProcessesOwnMessages() override { return false; }
    void ClearChannels() override {}
    void Queue(std::unique_ptr<AMessage> message) { queuedMessages.push_back(std::move(message)); }
    // consumedMessageTypes takes insert, so consuming the same type twice leaves one entry.
    void Consume(const std::string& type) { consumedMessageTypes.insert(type); }
};

using Vec3Data = ProtoMessageDataTemplate<qz::ch::Vec3ChannelDataEvent>;
using Vec3Observer = ChannelObserverTemplate<qz::ch::Vec3ChannelDataEvent, Vec3Data>;

// Returned as the base AMessage type so it can go straight into a ReceivedMessages entry or into
// Queue.
std::unique_ptr<AMessage> Event(const std::string& type, const std::string& channel) {
    auto message = std::make_unique<ZMQChannelMessage>();
    message->SetTypeName(type);
    message->SetChannelName(channel);
    return message;
}

// Each ReceivedMessages entry pairs a reader with an owned message. This returns that message's
// raw pointer without releasing it, for comparison by identity.
const AMessage* Raw(const ReceivedMessages& list, size_t i) { return list[i].second.get(); }

}  // namespace

TEST(ASparseDeviceTest, StartValues) {
    SparseDeviceDescriptor descriptor;
    // Steady-clock nanosecond readings taken just before and just after construction bracket the
    // device's creation time. The checks below assume GetCreationTime uses the same clock and
    // unit.
    int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    TestDevice device(&descriptor);
    int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    EXPECT_EQ(&descriptor, device.GetDescriptor());
    EXPECT_EQ(0, device.GetDeviceId());
    EXPECT_TRUE(device.GetHost().empty());
    EXPECT_EQ(nullptr, device.GetMessageManager());
    EXPECT_EQ(nullptr, device.GetMessageContext());
    EXPECT_EQ(nullptr, device.GetRequestReplyPipe());
    EXPECT_TRUE(device.GetAutoMapping());
    EXPECT_FALSE(device.GetStateFlag());
    EXPECT_FALSE(device.IsInitialized());
    EXPECT_LE(before, device.GetCreationTime());
    EXPECT_GE(after, device.GetCreationTime());
    EXPECT_TRUE(device.GetConsumedMessageTypes().empty());

    // Each call here changes the flag from its previous value, and each returns true in this
    // sequence.
    EXPECT_TRUE(device.SetStateFlag());
    EXPECT_TRUE(device.GetStateFlag());
    EXPECT_TRUE(device.ClearStateFlag());
    EXPECT_FALSE(device.GetStateFlag());

    // Built from a type alone, the device supplies its own descriptor with placeholder name and
    // label, the given type and zero application ids.
    TestDevice typed(SparseDeviceType::Meshing);
    ASSERT_NE(nullptr, typed.GetDescriptor());
    EXPECT_EQ("UnknownSparseDevice", typed.GetDescriptor()->name);
    EXPECT_EQ("Unknown Device", typed.GetDescriptor()->label);
    EXPECT_EQ(SparseDeviceType::Meshing, typed.GetDescriptor()->type);
    EXPECT_EQ(0u, typed.GetDescriptor()->deviceApplicationId);
    EXPECT_EQ(0u, typed.GetDescriptor()->sdkApplicationId);
}

TEST(ASparseDeviceTest, ResetMessageFilterLeavesOnlyHellos) {
    TestDevice device(SparseDeviceType::Generic);
    device.Queue(Event("qz.ch.Vec3ChannelDataEvent", "a"));
    device.Consume("qz.ch.Vec3ChannelDataEvent");
    device.Consume("qz.ch.QuatChannelDataEvent");
    // Resetting twice shows the reset is repeatable. After either round the queue is empty, and
    // only the hello type remains consumed, whatever had been consumed before.
    for (int round = 0; round < 2; ++round) {
        device.ResetMessageFilter();
        EXPECT_TRUE(device.GetQueuedMessages().empty());
        ASSERT_EQ(1u, device.GetConsumedMessageTypes().size());
        EXPECT_EQ(1u, device.GetConsumedMessageTypes().count("qz.ch.HelloDataEvent"));
    }
}

TEST(ASparseDeviceTest, FilterTakesTheObserversOwnMessagesInOrder) {
    RecordingListener own;
    RecordingListener other;
    ChannelDescriptor descriptor("pointer", "Pointer", "Vec3", "", false, true);
    // Constructing the observer subscribes its listener to hello events first and then to its own
    // Vec3 event type, as the next check records.
    Vec3Observer observer(nullptr, &own, &descriptor);
    EXPECT_EQ((std::vector<std::string>{"qz.ch.HelloDataEvent", "qz.ch.Vec3ChannelDataEvent"}), own.subscriptions);
    TestDevice device(SparseDeviceType::Generic);

    ReceivedMessages list;
    // Appends an entry and returns the raw pointer of the message the list now owns, so the test
    // can later find it by identity after the filter moves entries around.
    auto add = [&](AMessageReader* reader, std::unique_ptr<AMessage> message) {
        list.emplace_back(reader, std::move(message));
        return list.back().second.get();
    };
    // A plain ZMQMessage rather than a channel message: its type name matches, but it has no
    // channel, so the filter must leave it.
    auto plainMessage = std::make_unique<ZMQMessage>();
    plainMessage->SetTypeName("qz.ch.Vec3ChannelDataEvent");
    const AMessage* notChannel = add(&own, std::move(plainMessage));
    // Of these eight entries, only first, hello and second match. The others differ by another
    // reader, another channel, an unaccepted type, or a channel name differing only in case, which
    // shows the channel match is case-sensitive.
    const AMessage* first = add(&own, Event("qz.ch.Vec3ChannelDataEvent", "pointer"));
    const AMessage* otherReader = add(&other, Event("qz.ch.Vec3ChannelDataEvent", "pointer"));
    const AMessage* otherChannel = add(&own, Event("qz.ch.Vec3ChannelDataEvent", "pointer2"));
    const AMessage* notAccepted = add(&own, Event("qz.ch.QuatChannelDataEvent", "pointer"));
    const AMessage* hello = add(&own, Event("qz.ch.HelloDataEvent", "pointer"));
    const AMessage* caseDiffers = add(&own, Event("qz.ch.Vec3ChannelDataEvent", "Pointer"));
    const AMessage* second = add(&own, Event("qz.ch.Vec3ChannelDataEvent", "pointer"));

    // Matching messages are moved out of the list into the returned vector. The taken pointers
    // equal the originals, so ownership moves without a new message being made.
    std::vector<std::unique_ptr<AChannelMessage>> taken = device.FilterChannelMessages(observer, list);
    ASSERT_EQ(3u, taken.size());
    EXPECT_EQ(first, taken[0].get());
    // A hello event on the observed channel is taken as well, keeping its place between the two
    // data events.
    EXPECT_EQ(hello, taken[1].get());
    EXPECT_EQ(second, taken[2].get());

    ASSERT_EQ(5u, list.size()) << "what was skipped stays, in its order";
    const AMessage* expected[] = {notChannel, otherReader, otherChannel, notAccepted, caseDiffers};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(expected[i], Raw(list, i)) << i;
    }
    // Running the filter again on the leftovers takes nothing and leaves all five entries in
    // place.
    EXPECT_TRUE(device.FilterChannelMessages(observer, list).empty()) << "nothing left to take";
    EXPECT_EQ(5u, list.size());
}

// The type and channel match, but the reader is not the observer's own listener, so nothing is
// taken.
TEST(ASparseDeviceTest, FilterOfAnotherReadersMessagesTakesNothing) {
    RecordingListener own;
    RecordingListener other;
    ChannelDescriptor descriptor("pointer", "Pointer", "Vec3", "", false, true);
    Vec3Observer observer(nullptr, &own, &descriptor);
    TestDevice device(SparseDeviceType::Generic);
    ReceivedMessages list;
    list.emplace_back(&other, Event("qz.ch.Vec3ChannelDataEvent", "pointer"));
    const AMessage* kept = list.back().second.get();
    EXPECT_TRUE(device.FilterChannelMessages(observer, list).empty());
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(kept, Raw(list, 0));
}
