// The data and the channels of the shared-buffer channel type, without a server: the data class
// and its event, and the channels the factory makes for the type, which reach the block named
// after the channel.
#include <gtest/gtest.h>

#include "ChannelDescriptor.h"
#include "ChannelFactory.h"
#include "LogCapture.h"
#include "SharedBufferChannelObserverTemplate.h"
#include "SharedBufferChannelProducerTemplate.h"
#include "SharedBufferDataChannelData.h"
#include "TestPipes.h"
#include "TestSupport.h"

using namespace testpipes;

namespace {

using Event = qz::ch::SharedBufferChannelDataUpdatedEvent;
using Observer = SharedBufferChannelObserverTemplate<Event, SharedBufferDataChannelData>;

TEST(SharedBufferDataTest, DataTurnsIntoAnEqualEventAndNamesNoBlockOfItsOwn) {
    SharedBufferDataChannelData empty;
    EXPECT_NE(dynamic_cast<ISharedMemoryData*>(&empty), nullptr);
    EXPECT_EQ(empty.GetTypeName(), "Shared Buffer Data");
    EXPECT_EQ(empty.ToString(), "Shared Buffer Data");
    EXPECT_EQ(empty.GetSharedMemoryName(), "");
    auto message = empty.ToMessage();
    auto* event = dynamic_cast<Event*>(message.get());
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(event->has_name() && event->has_buffer_descriptor() && event->has_generation() &&
                event->has_updated_offset() && event->has_updated_size());
    EXPECT_EQ(event->buffer_descriptor().SerializePartialAsString(), "");

    Event sent;
    sent.set_name("camera");
    sent.set_generation(9);
    sent.set_updated_offset(1000);
    sent.set_updated_size(3096);
    SharedBufferDataChannelData withoutDescriptor(sent);
    EXPECT_EQ(withoutDescriptor.ToMessage()->SerializePartialAsString(),
              [&] {
                  Event expected = sent;
                  expected.mutable_buffer_descriptor();
                  return expected.SerializePartialAsString();
              }());
    sent.mutable_buffer_descriptor()->set_value(5);
    SharedBufferDataChannelData data(sent);
    EXPECT_EQ(data.ToMessage()->SerializeAsString(), sent.SerializeAsString());
    EXPECT_EQ(data.GetSharedMemoryName(), "");
}

TEST(SharedBufferDataTest, TheFactorysChannelsReachTheBlockNamedAfterTheChannel) {
    TestContext test;
    AMessagePipeEventSender* sender = test.Provider().GetEventSender(UniqueLoopback(), "s", false);
    AMessagePipeEventListener* listener = test.Provider().GetEventListener(sender->GetAddress(), "l", true);
    ChannelFactory factory(&test.Context(), sender, listener);
    const std::string name = testsupport::UniqueName("frames");
    ChannelDescriptor descriptor(name, name, "Shared Buffer Data", "", true, true);
    LogCapture log(2);
    std::unique_ptr<Channel> producerChannel = factory.CreateChannel(&descriptor, qz::ch::CHANNEL_ROLE_PRODUCER);
    std::unique_ptr<Channel> observerChannel = factory.CreateChannel(&descriptor, qz::ch::CHANNEL_ROLE_OBSERVER);
    auto* producer = dynamic_cast<SharedBufferChannelProducer*>(producerChannel.get());
    auto* observer = dynamic_cast<Observer*>(observerChannel.get());
    ASSERT_NE(producer, nullptr);
    ASSERT_NE(observer, nullptr);
    EXPECT_EQ(producer->GetAccessor().GetName(), name);
    EXPECT_TRUE(producer->GetAccessor().IsResizable());
    EXPECT_EQ(observer->GetAccessor().GetName(), name);
    // No server runs: the channels work on, without modified-range events.
    EXPECT_TRUE(log.Contains("Did not find server for shared memory event sending!"));
    EXPECT_EQ(producer->GetAccessor().GetEventSender(), nullptr);
    // Channels of one name share one pipe to the server, whatever their ids.
    producer->SetChannelId(41);
    EXPECT_EQ(SharedMemoryAccessor::GetChannelPipe(name), SharedMemoryAccessor::GetChannelPipe(name));
    EXPECT_NE(SharedMemoryAccessor::GetChannelPipe(name), SharedMemoryAccessor::GetChannelPipe(name + "x"));

    // Without a block, or with a descriptor that cannot go on the wire, nothing is published.
    qz::bd::BufferDescriptor layout;
    EXPECT_FALSE(producer->SetDataFromSharedMemory(layout, 1, 0, 1));
    EXPECT_TRUE(log.Contains("has no shared memory block"));
    EXPECT_EQ(producer->GetLatestData(), nullptr);
}

}  // namespace
