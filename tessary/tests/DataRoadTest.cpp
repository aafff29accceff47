// Channel data through the real server program: producer devices publish, an observer on the
// data-event broadcast address receives, and a front-end client maps channels and reads or
// resends the latest data. Everything goes over real sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "channels.pb.h"
#include "tsyevents.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;
using testclient::TestSparseDevice;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kHelloType = qz::ch::HelloDataEvent().GetTypeName();

class DataRoadTest : public ::testing::Test {
protected:
    // A void helper: callers wrap it in ASSERT_NO_FATAL_FAILURE, so that a failed start ends the
    // test instead of going on without a client.
    void StartServer(const std::vector<std::string>& arguments) {
        ASSERT_TRUE(server.Start(arguments)) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddress());
        observer = std::make_unique<EventSubscriber>(client->GetContext(),
                                                     client->GetServerDataEventBroadcastAddress(), "");
        ASSERT_TRUE(observer->WaitUntilLive("qz.tsy.HelloEvent"));
    }

    // A registered device with the given channels (their ids in `ids`) and its data publisher.
    std::unique_ptr<TestSparseDevice> AddDevice(const std::string& name,
                                                const std::vector<qz::descriptors::data::ChannelDescription>& channels,
                                                bool autoMap, std::vector<int32_t>* ids = nullptr) {
        auto device = std::make_unique<TestSparseDevice>(*client, name);
        EXPECT_TRUE(device->Register());
        if (!channels.empty()) {
            EXPECT_TRUE(device->RegisterChannels(channels, autoMap, ids));
        }
        EXPECT_TRUE(device->OpenDataEventSender());
        return device;
    }

    // Publishes hellos from the device until the observer sees one, twice. A hello is passed on
    // as soon as it is received, ahead of the data of the same pass; the second one was sent
    // after the first was seen, so everything the device sent before the call is through (or
    // dropped) when it arrives. Channel data seen meanwhile is appended to `data`.
    bool Sync(TestSparseDevice& device, std::vector<std::unique_ptr<AChannelMessage>>* data = nullptr,
              bool withDeviceId = true) {
        for (int round = 0; round < 2; ++round) {
            qz::ch::HelloDataEvent hello;
            hello.set_body(testsupport::UniqueName("sync"));
            if (withDeviceId) {
                hello.set_device_id(device.GetId());
            }
            bool seen = testsupport::WaitFor(
                [&] {
                    device.Publish("", 0, hello);
                    while (auto message = observer->Next(20)) {
                        qz::ch::HelloDataEvent received;
                        if (message->GetTypeName() == kHelloType) {
                            if (observer->Decode(message.get(), received) && received.body() == hello.body()) {
                                EXPECT_EQ(received.has_device_id(), withDeviceId);
                                return true;
                            }
                        } else if (data != nullptr && message->GetTypeName().rfind("qz.ch.", 0) == 0) {
                            data->push_back(std::move(message));
                        }
                    }
                    return false;
                },
                std::chrono::seconds(20), std::chrono::milliseconds(1));
            if (!seen) {
                return false;
            }
        }
        return true;
    }

    TestServer server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<EventSubscriber> observer;
};

// One channel data event of a type, as a producer sends it.
struct DataCase {
    std::string channel;
    std::string type;
    std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
};

std::vector<DataCase> DataCases() {
    return {
        {"Counter", "Integer",
         [] {
             auto event = std::make_unique<qz::ch::IntegerChannelDataEvent>();
             event->set_value(42);
             return event;
         }},
        {"Position", "Vec3",
         [] {
             auto event = std::make_unique<qz::ch::Vec3ChannelDataEvent>();
             event->set_x(1.5f);
             event->set_y(-2);
             event->set_z(3);
             event->set_flag(false);
             return event;
         }},
        {"AudioInput", "Audio Buffer Data",
         [] {
             auto event = std::make_unique<qz::ch::AudioBufferChannelDataEvent>();
             std::string frames(64 * 1024, '\0');
             for (size_t i = 0; i < frames.size(); ++i) {
                 frames[i] = static_cast<char>(i * 7);
             }
             event->set_frames(frames);
             return event;
         }},
        {"Keys", "Keyboard Data",
         [] {
             auto event = std::make_unique<qz::ch::KeyboardDataEvent>();
             event->set_character('k');
             return event;
         }},
    };
}

TEST_F(DataRoadTest, DeliversDataOfSeveralChannelTypesAndKeepsTheLatest) {
    ASSERT_NO_FATAL_FAILURE(StartServer({"--prune-threshold", "0"}));
    const std::vector<DataCase> cases = DataCases();
    std::vector<qz::descriptors::data::ChannelDescription> channels;
    for (const DataCase& c : cases) {
        channels.push_back(TestSparseDevice::Producer(c.channel, c.type));
    }
    std::vector<int32_t> ids;
    auto producer = AddDevice("Producer", channels, true, &ids);
    ASSERT_EQ(ids.size(), cases.size());
    ASSERT_TRUE(Sync(*producer));

    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(producer->Publish(cases[i].channel, ids[i], *cases[i].make()));
    }
    std::vector<std::unique_ptr<AChannelMessage>> data;
    ASSERT_TRUE(Sync(*producer, &data));
    ASSERT_EQ(data.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].channel);
        std::unique_ptr<google::protobuf::MessageLite> sent = cases[i].make();
        auto received = std::find_if(data.begin(), data.end(),
                                     [&](const auto& m) { return m->GetChannelName() == cases[i].channel; });
        ASSERT_NE(received, data.end());
        EXPECT_EQ((*received)->GetTypeName(), sent->GetTypeName());
        EXPECT_EQ((*received)->GetChannelId(), ids[i]);
        std::unique_ptr<google::protobuf::MessageLite> decoded(sent->New());
        ASSERT_TRUE(observer->Decode(received->get(), *decoded));
        EXPECT_EQ(decoded->SerializeAsString(), sent->SerializeAsString());
    }

    // The latest data of each channel, in request order; a channel without data has no entry and
    // a name given twice is answered twice.
    qz::tsy::GetLatestChannelData latest;
    for (const DataCase& c : cases) {
        latest.add_channel_names(c.channel);
    }
    latest.add_channel_names("NeverSent");
    latest.add_channel_names("Counter");
    qz::tsy::GetLatestChannelData::Reply latestReply;
    ASSERT_TRUE(client->Request(latest, latestReply));
    ASSERT_EQ(latestReply.channel_data_size(), static_cast<int>(cases.size()) + 1);
    for (int i = 0; i < latestReply.channel_data_size(); ++i) {
        const DataCase& c = cases[static_cast<size_t>(i) % cases.size()];
        const qz::ch::NamedChannelData& entry = latestReply.channel_data(i);
        EXPECT_EQ(entry.channel_name(), c.channel);
        EXPECT_EQ(entry.type_name(), c.make()->GetTypeName());
        EXPECT_EQ(entry.data(), c.make()->SerializeAsString());
    }

    // A burst from one producer arrives whole and in order; the last one is the latest.
    for (int32_t value : {1, 2, 3}) {
        qz::ch::IntegerChannelDataEvent event;
        event.set_value(value);
        ASSERT_TRUE(producer->Publish("Counter", ids[0], event));
    }
    data.clear();
    ASSERT_TRUE(Sync(*producer, &data));
    std::vector<int32_t> values;
    for (const auto& message : data) {
        qz::ch::IntegerChannelDataEvent event;
        ASSERT_TRUE(observer->Decode(message.get(), event));
        values.push_back(event.value());
    }
    EXPECT_EQ(values, (std::vector<int32_t>{1, 2, 3}));
    qz::tsy::GetLatestChannelData counter;
    counter.add_channel_names("Counter");
    ASSERT_TRUE(client->Request(counter, latestReply));
    ASSERT_EQ(latestReply.channel_data_size(), 1);
    qz::ch::IntegerChannelDataEvent last;
    ASSERT_TRUE(last.ParseFromString(latestReply.channel_data(0).data()));
    EXPECT_EQ(last.value(), 3);

    // Resending publishes the latest data of every channel again, under the producer's ids.
    qz::tsy::ResendLatestChannelData::Reply resent;
    ASSERT_TRUE(client->Request(qz::tsy::ResendLatestChannelData(), resent));
    data.clear();
    ASSERT_TRUE(Sync(*producer, &data));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].channel);
        std::vector<const AChannelMessage*> ofChannel;
        for (const auto& message : data) {
            if (message->GetChannelName() == cases[i].channel) {
                ofChannel.push_back(message.get());
            }
        }
        ASSERT_FALSE(ofChannel.empty());
        EXPECT_EQ(ofChannel.back()->GetChannelId(), ids[i]);
        if (i == 0) {
            ASSERT_TRUE(observer->Decode(ofChannel.back(), last));
            EXPECT_EQ(last.value(), 3);
        } else {
            EXPECT_EQ(ofChannel.size(), 1u);
        }
    }
    EXPECT_EQ(server.ReadStderr().find("not mapped as a producer"), std::string::npos);
}

TEST_F(DataRoadTest, DropsDataOfUnmappedProducersAndReportsEachOnce) {
    ASSERT_NO_FATAL_FAILURE(StartServer({"--prune-threshold", "0", "--verbosity", "4"}));
    std::vector<int32_t> mappedIds;
    std::vector<int32_t> unmappedIds;
    auto mapped = AddDevice("Mapped", {TestSparseDevice::Producer("Counter", "Integer")}, true, &mappedIds);
    auto unmapped = AddDevice("Stranger", {TestSparseDevice::Producer("Counter", "Integer")}, false, &unmappedIds);
    ASSERT_EQ(mappedIds.size(), 1u);
    ASSERT_EQ(unmappedIds.size(), 1u);
    ASSERT_TRUE(Sync(*mapped));
    ASSERT_TRUE(Sync(*unmapped));

    qz::ch::IntegerChannelDataEvent event;
    event.set_value(7);
    ASSERT_TRUE(unmapped->Publish("Counter", unmappedIds[0], event));
    ASSERT_TRUE(unmapped->Publish("Counter", unmappedIds[0], event));
    // A mapped id sent for another channel is not mapped there either.
    ASSERT_TRUE(mapped->Publish("Position", mappedIds[0], event));
    event.set_value(8);
    ASSERT_TRUE(mapped->Publish("Counter", mappedIds[0], event));

    std::vector<std::unique_ptr<AChannelMessage>> data;
    ASSERT_TRUE(Sync(*unmapped, &data));
    ASSERT_TRUE(Sync(*mapped, &data));
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]->GetChannelId(), mappedIds[0]);
    EXPECT_EQ(data[0]->GetChannelName(), "Counter");

    // Each is reported once: wait for both reports, then see that the second event of the same
    // producer, handled before the syncs above ended, added no other.
    const std::string strangerReport = "Received data packet from device " + std::to_string(unmappedIds[0]) +
                                       ":Counter, which is not mapped as a producer";
    const std::string otherChannelReport = "Received data packet from device " + std::to_string(mappedIds[0]) +
                                           ":Counter, which is not mapped as a producer";
    EXPECT_TRUE(server.WaitForStderr(strangerReport)) << server.ReadStderr();
    EXPECT_TRUE(server.WaitForStderr(otherChannelReport)) << server.ReadStderr();
    const std::string stderrText = server.ReadStderr();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = stderrText.find(text); at != std::string::npos; at = stderrText.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(strangerReport), 1u);
    EXPECT_EQ(count(otherChannelReport), 1u);
}

TEST_F(DataRoadTest, HellosWithADeviceIdKeepTheDeviceFromBeingPruned) {
    // Silence prunes a device after 1500 ms, or 3000 ms after its registration before any hello:
    // long enough that a test process starved by a busy machine still sends its hellos in time.
    ASSERT_NO_FATAL_FAILURE(StartServer({"--prune-threshold", "1500", "--prune-spinup", "3000"}));
    EventSubscriber events(client->GetContext(), client->GetServerEventAddress(), "qz.tsy.");
    ASSERT_TRUE(events.WaitUntilLive("qz.tsy.HelloEvent"));
    auto alive = AddDevice("Alive", {}, false);
    // Its hellos carry no device id: passed on to observers, but no heartbeat.
    auto anonymous = AddDevice("Anonymous", {}, false);
    ASSERT_TRUE(Sync(*anonymous, nullptr, false));

    std::set<int32_t> pruned;
    auto collectPruned = [&] {
        while (auto message = events.Next(1)) {
            qz::tsy::DeviceUnregisteredEvent gone;
            if (events.Decode(message.get(), gone)) {
                pruned.insert(gone.id());
            }
        }
    };
    qz::ch::HelloDataEvent anonymousHello;
    anonymousHello.set_body("no id");
    // Hellos flow from both until the anonymous one is pruned, and from the other for three
    // thresholds more.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            EXPECT_TRUE(Sync(*alive));
            anonymous->Publish("", 0, anonymousHello);
            collectPruned();
            return pruned.count(anonymous->GetId()) == 1;
        },
        std::chrono::seconds(20)));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(Sync(*alive));
        collectPruned();
    }
    EXPECT_EQ(pruned.count(alive->GetId()), 0u);

    // Once its hellos stop, it goes too.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            collectPruned();
            return pruned.count(alive->GetId()) == 1;
        },
        std::chrono::seconds(20)));
}

qz::tsy::DeviceAndChannel Pair(const std::string& device, const std::string& channel) {
    qz::tsy::DeviceAndChannel pair;
    pair.set_device_name(device);
    pair.set_channel_name(channel);
    return pair;
}

Pairs ToPairs(const google::protobuf::RepeatedPtrField<qz::tsy::DeviceAndChannel>& list) {
    Pairs pairs;
    for (const auto& pair : list) {
        pairs.emplace_back(pair.device_name(), pair.channel_name());
    }
    return pairs;
}

TEST_F(DataRoadTest, MappingsAreReadAddedRemovedAndCleared) {
    ASSERT_NO_FATAL_FAILURE(StartServer({"--prune-threshold", "0"}));
    auto a = AddDevice("A", {TestSparseDevice::Producer("Counter", "Integer"), TestSparseDevice::Producer("Position", "Vec3")},
                       false);
    auto b = AddDevice("B", {TestSparseDevice::Producer("Counter", "Integer")}, false);
    auto o = AddDevice("O", {TestSparseDevice::Observer("Counter", "Integer")}, false);

    enum Kind { kAdd, kRemove, kClear };
    struct Step {
        Kind kind;
        Pairs pairs;
        Pairs failed;  // empty: the request succeeds
        std::set<std::pair<std::string, std::string>> mappings;
    };
    const std::set<std::pair<std::string, std::string>> none;
    const std::set<std::pair<std::string, std::string>> aCounter{{"A", "Counter"}};
    const std::vector<Step> steps{
        {kAdd, {}, {}, none},
        {kAdd, {{"A", "Counter"}}, {}, aCounter},
        {kAdd, {{"A", "Counter"}}, {}, aCounter},
        // A second producer on a channel without mixer: refused, both owners reported.
        {kAdd, {{"B", "Counter"}}, {{"A", "Counter"}, {"B", "Counter"}}, aCounter},
        // One bad pair fails the whole request; the good one is not applied.
        {kAdd, {{"A", "Position"}, {"Unmapped", "Counter"}}, {{"Unmapped", "Counter"}}, aCounter},
        {kAdd, {{"Nobody", "Counter"}, {"O", "Counter"}}, {{"Nobody", "Counter"}, {"O", "Counter"}}, aCounter},
        {kRemove, {{"B", "Counter"}}, {}, aCounter},
        {kRemove, {{"Unmapped", "Counter"}}, {{"Unmapped", "Counter"}}, aCounter},
        {kAdd, {{"A", "Position"}}, {}, {{"A", "Counter"}, {"A", "Position"}}},
        {kRemove, {{"A", "Counter"}}, {}, {{"A", "Position"}}},
        {kClear, {}, {}, none},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        if (step.kind == kClear) {
            qz::tsy::ClearChannelMappings::Reply cleared;
            ASSERT_TRUE(client->Request(qz::tsy::ClearChannelMappings(), cleared));
        } else if (step.kind == kAdd) {
            qz::tsy::AddChannelMappings request;
            for (const auto& pair : step.pairs) {
                *request.add_mappings() = Pair(pair.first, pair.second);
            }
            qz::tsy::AddChannelMappings::Reply reply;
            qz::tsy::AddChannelMappings::Error error;
            std::unique_ptr<AMessage> answer = client->Exchange(request);
            ASSERT_NE(answer, nullptr);
            if (step.failed.empty()) {
                EXPECT_TRUE(client->Decode(answer.get(), reply)) << answer->GetTypeName();
            } else {
                ASSERT_TRUE(client->Decode(answer.get(), error)) << answer->GetTypeName();
                EXPECT_EQ(ToPairs(error.failed_mappings()), step.failed);
            }
        } else {
            qz::tsy::RemoveChannelMappings request;
            for (const auto& pair : step.pairs) {
                *request.add_mappings() = Pair(pair.first, pair.second);
            }
            qz::tsy::RemoveChannelMappings::Reply reply;
            qz::tsy::RemoveChannelMappings::Error error;
            std::unique_ptr<AMessage> answer = client->Exchange(request);
            ASSERT_NE(answer, nullptr);
            if (step.failed.empty()) {
                EXPECT_TRUE(client->Decode(answer.get(), reply)) << answer->GetTypeName();
            } else {
                ASSERT_TRUE(client->Decode(answer.get(), error)) << answer->GetTypeName();
                EXPECT_EQ(ToPairs(error.failed_mappings()), step.failed);
            }
        }
        qz::tsy::GetChannelMappings::Reply mappings;
        ASSERT_TRUE(client->Request(qz::tsy::GetChannelMappings(), mappings));
        Pairs listed = ToPairs(mappings.mappings());
        EXPECT_EQ((std::set<std::pair<std::string, std::string>>(listed.begin(), listed.end())), step.mappings);
        EXPECT_EQ(listed.size(), step.mappings.size());
        EXPECT_EQ(ToPairs(mappings.observers()), (Pairs{{"O", "Counter"}}));
    }
}

}  // namespace
