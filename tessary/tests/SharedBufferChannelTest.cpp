// A shared-buffer channel end to end through the real server program: the producer writes into
// the channel's block and unlocks; the update goes through the server's data road; an observer
// receives it and reads the same bytes from the block, after checking it against its block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ChannelDescriptor.h"
#include "SharedBufferChannelObserverTemplate.h"
#include "SharedBufferChannelProducerTemplate.h"
#include "SharedBufferDataChannelData.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "channels.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;
using testclient::TestSparseDevice;
using Event = qz::ch::SharedBufferChannelDataUpdatedEvent;
using Observer = SharedBufferChannelObserverTemplate<Event, SharedBufferDataChannelData>;

const uint64_t kBlockSize = 65536;

class SharedBufferChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        // The channels reach the server that client code is pointed at.
        setenv("QZ_TSY_ADDRESS", server.GetAddressText().c_str(), 1);
        client = std::make_unique<TestClient>(server.GetAddressText());
        subscriber = std::make_unique<EventSubscriber>(client->GetContext(),
                                                       client->GetServerDataEventBroadcastAddress());
        ASSERT_TRUE(subscriber->WaitUntilLive("qz.tsy.HelloEvent"));
        device = std::make_unique<TestSparseDevice>(*client, testsupport::UniqueName("camera"));
        ASSERT_TRUE(device->Register());
        std::vector<int32_t> ids;
        ASSERT_TRUE(device->RegisterChannels({TestSparseDevice::Producer(channel, "Shared Buffer Data")}, true, &ids));
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_TRUE(device->OpenDataEventSender());
        producer = std::make_unique<SharedBufferChannelProducer>(client->GetContext(), &descriptor);
        producer->SetEventSender(device->GetDataSender());
        producer->SetChannelId(ids[0]);
        observer = std::make_unique<Observer>(client->GetContext(), nullptr, &descriptor);
    }

    void TearDown() override { unsetenv("QZ_TSY_ADDRESS"); }

    // Writes the block (bytes made from `seed`), unlocks with the producer and returns the
    // generation of the write.
    uint64_t Write(uint8_t seed, uint64_t offset, uint64_t size) {
        SharedMemoryAccessor& accessor = producer->GetAccessor();
        auto* bytes = static_cast<uint8_t*>(accessor.Lock(SharedMemory::Access::ReadWrite, 1000));
        EXPECT_NE(bytes, nullptr);
        if (bytes == nullptr) {
            return 0;
        }
        for (uint64_t i = 0; i < accessor.GetSize(); ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7 + seed);
        }
        uint64_t generation = accessor.NextGeneration();
        qz::bd::BufferDescriptor layout;
        layout.set_value(seed);
        layout.mutable_raw_buffer();
        EXPECT_TRUE(accessor.Unlock(producer.get(), layout, offset, size));
        return generation;
    }

    // The next update the observer queues, of at least `generation`; null when none came in time.
    std::shared_ptr<SharedBufferDataChannelData> NextUpdate(uint64_t generation, int64_t timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::unique_ptr<AChannelMessage> message = subscriber->Next(20);
            if (!message || message->GetTypeName() != Event().GetTypeName() || !observer->HandleMessage(message.get())) {
                continue;
            }
            auto update = std::dynamic_pointer_cast<SharedBufferDataChannelData>(observer->PopNewestData());
            if (update && update->GetGeneration() >= generation) {
                return update;
            }
        }
        return nullptr;
    }

    const std::string channel = testsupport::UniqueName("frames");
    ChannelDescriptor descriptor{channel, channel, "Shared Buffer Data", "", false, true};
    TestServer server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<EventSubscriber> subscriber;
    std::unique_ptr<TestSparseDevice> device;
    std::unique_ptr<SharedBufferChannelProducer> producer;
    std::unique_ptr<Observer> observer;
};

TEST_F(SharedBufferChannelTest, AnObserverReadsWhatTheProducerWrote) {
    // Without its block the producer publishes nothing.
    EXPECT_FALSE(producer->SetDataFromSharedMemory(qz::bd::BufferDescriptor(), 1, 0, 1));
    ASSERT_TRUE(producer->GetAccessor().Create(kBlockSize));

    // The device's publisher connects in the background: write until an update comes through.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Write(1, 0, 1) != 0 && NextUpdate(0, 200) != nullptr; },
                                     std::chrono::seconds(20), std::chrono::milliseconds(1)));

    uint64_t generation = Write(3, 1000, SharedMemoryAccessor::kToEnd);
    std::shared_ptr<SharedBufferDataChannelData> update = NextUpdate(generation, 20000);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->GetBlockName(), channel);
    EXPECT_EQ(update->GetGeneration(), generation);
    EXPECT_EQ(update->GetOffset(), 1000u);
    EXPECT_EQ(update->GetSize(), kBlockSize - 1000);
    EXPECT_EQ(update->GetBufferDescriptor().value(), 3u);
    EXPECT_TRUE(update->GetBufferDescriptor().has_raw_buffer());
    EXPECT_EQ(update->GetSharedMemoryName(), "");

    std::vector<uint8_t> read(kBlockSize);
    ASSERT_TRUE(observer->ReadUpdate(*update, read.data(), read.size(), 5000));
    EXPECT_TRUE(observer->GetAccessor().IsOpened());
    for (uint64_t i = 0; i < update->GetSize(); ++i) {
        ASSERT_EQ(read[i], static_cast<uint8_t>((i + 1000) * 7 + 3)) << i;
    }

    // Updates that do not fit the observer's block are refused before anything is read.
    struct Case {
        const char* what;
        std::string block;
        uint64_t offset;
        uint64_t size;
        uint64_t capacity;
    };
    const Case cases[] = {
        {"another block", channel + "-other", 0, 16, kBlockSize},
        {"past the end", channel, kBlockSize - 8, 16, kBlockSize},
        {"wrapping around", channel, 16, UINT64_MAX - 8, kBlockSize},
        {"more than the buffer", channel, 0, 64, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedBufferDataChannelData bad(c.block, qz::bd::BufferDescriptor(), generation, c.offset, c.size);
        EXPECT_FALSE(observer->ReadUpdate(bad, read.data(), c.capacity, 1000));
        EXPECT_FALSE(observer->GetAccessor().IsLocked());
    }

    // A refused unlock publishes nothing; two writes publish consecutive generations.
    ASSERT_NE(producer->GetAccessor().Lock(SharedMemory::Access::Write, 1000), nullptr);
    qz::bd::BufferDescriptor layout;
    layout.set_value(1);
    EXPECT_FALSE(producer->GetAccessor().Unlock(producer.get(), layout, kBlockSize, 1));
    EXPECT_TRUE(producer->GetAccessor().Unlock());
    uint64_t first = Write(4, 0, 16);
    uint64_t second = Write(5, 16, 16);
    EXPECT_EQ(second, first + 1);
    update = NextUpdate(first, 20000);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->GetGeneration(), first);
    update = NextUpdate(second, 20000);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->GetGeneration(), second);
    EXPECT_EQ(update->GetOffset(), 16u);
}

}  // namespace
