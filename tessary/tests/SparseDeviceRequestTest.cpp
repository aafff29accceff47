// Sparse devices against the real server: the life of a device as subscribers see it, requests
// for devices the server does not know, duplicates, and the one-producer rule of the mappings.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "FileUtils.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsy.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using google::protobuf::MessageLite;
using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;
using testclient::TestSparseDevice;

// Hello events reach the event stream on their own schedule, so this type is skipped by every
// collection below and also serves in SetUp as the sign that the subscription receives.
const char kHello[] = "qz.tsy.HelloEvent";

// Each test gets its own server, started with pruning off, one client of it and one subscriber to
// the server's events under the "qz.tsy." prefix. Marker devices pile up in `markers` and live as
// long as the fixture.
class SparseDeviceRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test devices send no heartbeats: pruning is off, so a slow run does not lose them.
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        // The client can only be made after Start, since it needs the server's address text.
        client = std::make_unique<TestClient>(server.GetAddressText());
        events = std::make_unique<EventSubscriber>(client->GetContext(), client->GetServerEventAddress(), "qz.tsy.");
        // Waits for a hello to arrive, so the subscription is known to be receiving before a test
        // acts; without it the first events a test causes could go unseen.
        ASSERT_TRUE(events->WaitUntilLive(kHello));
    }

    // Every event published so far, hellos left out: a device registered now marks the end, since
    // the server publishes its events in order on one socket.
    std::vector<std::unique_ptr<AChannelMessage>> CollectSoFar() {
        // Each call registers a new, uniquely named marker; it is kept in the fixture, so it is
        // not destroyed when the call returns.
        markers.push_back(std::make_unique<TestSparseDevice>(*client, testsupport::UniqueName("marker")));
        EXPECT_TRUE(markers.back()->Register());
        std::vector<std::unique_ptr<AChannelMessage>> messages;
        // CollectUntil stops at the first DeviceRegisteredEvent, which may be a device the test
        // itself registered rather than the marker, so collection repeats until the marker's own
        // event is the last one.
        while (true) {
            std::vector<std::unique_ptr<AChannelMessage>> more;
            // An empty result means no registration event came within the subscriber's wait; the
            // failure is reported and whatever was gathered is returned.
            if (events->CollectUntil("qz.tsy.DeviceRegisteredEvent", kHello, &more).empty()) {
                ADD_FAILURE() << "the marker's event did not come";
                return messages;
            }
            qz::tsy::DeviceRegisteredEvent registered;
            // `more.back()` is the registration event that ended this round; only one naming the
            // current marker ends the loop.
            bool isMarker = events->Decode(more.back().get(), registered) && registered.name() == markers.back()->GetName();
            if (isMarker) {
                // The marker's event is dropped, so callers see only what came before it; an empty
                // result means the test caused no events at all.
                more.pop_back();
            }
            for (auto& message : more) {
                messages.push_back(std::move(message));
            }
            if (isMarker) {
                return messages;
            }
        }
    }

    // Decodes the message at `index` as `Event`, and checks that events about devices carry no
    // channel name and channel id 0. A default `Event` comes back when the index is out of range
    // or decoding fails, so the caller's field checks fail instead of crashing.
    template <typename Event>
    Event DecodeAt(const std::vector<std::unique_ptr<AChannelMessage>>& messages, size_t index) {
        Event event;
        EXPECT_LT(index, messages.size());
        if (index < messages.size()) {
            EXPECT_TRUE(events->Decode(messages[index].get(), event)) << messages[index]->GetTypeName();
            EXPECT_EQ(messages[index]->GetChannelName(), "");
            EXPECT_EQ(messages[index]->GetChannelId(), 0);
        }
        return event;
    }

    TestServer server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<EventSubscriber> events;
    std::vector<std::unique_ptr<TestSparseDevice>> markers;
};

TEST_F(SparseDeviceRequestTest, TheLifeOfADeviceReachesSubscribersInOrder) {
    TestSparseDevice device(*client, "pose", "Headpose");
    qz::tsy::RegisterSparseDevice::Reply registered;
    ASSERT_TRUE(device.Register(&registered));
    EXPECT_GT(registered.device_id(), 0);
    // The fixture's server runs with automatic statistics off; the duplicate test depends on the
    // same default.
    EXPECT_FALSE(registered.auto_stats_enabled());

    std::vector<int32_t> ids;
    // With `true` the producer is mapped at registration, which is why one
    // ChannelMappingChangedEvent follows the two registrations below; the observer gets none.
    ASSERT_TRUE(device.RegisterChannels(
        {TestSparseDevice::Producer("Counter", "Integer"), TestSparseDevice::Observer("Position", "Vec3")}, true, &ids));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    // Channel ids must not repeat the device's id.
    EXPECT_NE(ids[0], registered.device_id());
    ASSERT_TRUE(device.ReportInitialized());
    // The length is passed explicitly because the bytes contain a zero byte, at which a plain
    // C-string constructor would stop.
    ASSERT_TRUE(device.SendEvent("tap", std::string("\x01\x00\x02", 3)));
    ASSERT_TRUE(device.Unregister());

    std::vector<std::unique_ptr<AChannelMessage>> messages;
    // Collects event types in arrival order, hellos skipped, up to and including the device's
    // unregistration.
    std::vector<std::string> types = events->CollectUntil("qz.tsy.DeviceUnregisteredEvent", kHello, &messages);
    // Unregistering the device first unmaps its producer, then clears the channel's absolute data,
    // then removes both channels, and only then removes the device.
    const std::vector<std::string> expected = {
        "qz.tsy.DeviceRegisteredEvent",
        "qz.tsy.ChannelRegisteredEvent",
        "qz.tsy.ChannelRegisteredEvent",
        "qz.tsy.ChannelMappingChangedEvent",
        "qz.tsy.DeviceInitializedEvent",
        "qz.tsy.DeviceEvent",
        "qz.tsy.ChannelMappingChangedEvent",
        "qz.tsy.ChannelAbsoluteDataChangedEvent",
        "qz.tsy.ChannelUnregisteredEvent",
        "qz.tsy.ChannelUnregisteredEvent",
        "qz.tsy.DeviceUnregisteredEvent",
    };
    ASSERT_EQ(types, expected);

    auto deviceRegistered = DecodeAt<qz::tsy::DeviceRegisteredEvent>(messages, 0);
    EXPECT_EQ(deviceRegistered.name(), "pose");
    EXPECT_EQ(deviceRegistered.type(), "Headpose");
    EXPECT_EQ(deviceRegistered.id(), static_cast<uint32_t>(registered.device_id()));
    auto producer = DecodeAt<qz::tsy::ChannelRegisteredEvent>(messages, 1);
    EXPECT_EQ(producer.device_name(), "pose");
    EXPECT_EQ(producer.channel_name(), "Counter");
    EXPECT_EQ(producer.role(), qz::ch::CHANNEL_ROLE_PRODUCER);
    auto observer = DecodeAt<qz::tsy::ChannelRegisteredEvent>(messages, 2);
    EXPECT_EQ(observer.channel_name(), "Position");
    EXPECT_EQ(observer.role(), qz::ch::CHANNEL_ROLE_OBSERVER);
    auto mapped = DecodeAt<qz::tsy::ChannelMappingChangedEvent>(messages, 3);
    EXPECT_EQ(mapped.channel_name(), "Counter");
    EXPECT_EQ(mapped.old_devices_size(), 0);
    ASSERT_EQ(mapped.new_devices_size(), 1);
    EXPECT_EQ(mapped.new_devices(0), "pose");
    auto initialized = DecodeAt<qz::tsy::DeviceInitializedEvent>(messages, 4);
    EXPECT_EQ(initialized.name(), "pose");
    EXPECT_EQ(initialized.type(), "Headpose");
    auto deviceEvent = DecodeAt<qz::tsy::DeviceEvent>(messages, 5);
    EXPECT_EQ(deviceEvent.device_name(), "pose");
    EXPECT_EQ(deviceEvent.event_type(), "tap");
    EXPECT_EQ(deviceEvent.data(), std::string("\x01\x00\x02", 3));
    // Index 6 is the unmapping caused by Unregister: the producer's device moves from new to old.
    auto unmapped = DecodeAt<qz::tsy::ChannelMappingChangedEvent>(messages, 6);
    ASSERT_EQ(unmapped.old_devices_size(), 1);
    EXPECT_EQ(unmapped.old_devices(0), "pose");
    EXPECT_EQ(unmapped.new_devices_size(), 0);
    // The absolute data event carries no data: the channel's value is cleared rather than
    // replaced.
    auto absolute = DecodeAt<qz::tsy::ChannelAbsoluteDataChangedEvent>(messages, 7);
    EXPECT_EQ(absolute.data().channel_name(), "Counter");
    EXPECT_FALSE(absolute.data().has_data());
    // Indexes 8 and 9, the two channel unregistrations, are checked only by type above.
    auto gone = DecodeAt<qz::tsy::DeviceUnregisteredEvent>(messages, 10);
    EXPECT_EQ(gone.name(), "pose");
    EXPECT_EQ(gone.id(), static_cast<uint32_t>(registered.device_id()));
}

// Every request names device id 999, which no device has; what the server answers differs by
// request type, as does the error text.
TEST_F(SparseDeviceRequestTest, RequestsForUnknownDevicesAreRefusedAndChangeNothing) {
    struct Case {
        std::unique_ptr<MessageLite> request;
        std::string answerType;
        std::string text;
    };
    // The parameter is taken by value, so `decltype(request)` is the concrete message type;
    // copying it to the heap lets requests of different types share one vector.
    auto make = [](auto request) { return std::unique_ptr<MessageLite>(new decltype(request)(request)); };
    qz::tsy::RegisterSparseDeviceChannels channels;
    channels.set_device_id(999);
    qz::tsy::UnregisterSparseDeviceChannels unchannels;
    unchannels.set_device_id(999);
    unchannels.add_channel_ids(5);
    qz::tsy::UnregisterSparseDevice unregister;
    unregister.set_device_id(999);
    unregister.set_device_name("ghost");
    qz::tsy::SendSparseDeviceEvent event;
    event.set_device_id(999);
    event.set_event_type("tap");
    event.set_data("x");
    qz::tsy::SparseDeviceStatsUpdate stats;
    stats.set_device_id(999);
    stats.set_device_name("ghost");
    // Creates the empty stats submessage, so the field is present in the request.
    stats.mutable_stats();
    qz::tsy::ReportSparseDeviceInitialized initialized;
    initialized.set_device_id(999);

    std::vector<Case> cases;
    cases.push_back({make(channels), "qz.tsy.Error", "OnRegisterSparseDeviceChannels: no sparse device with id 999"});
    cases.push_back(
        {make(unchannels), "qz.tsy.Error", "OnUnregisterSparseDeviceChannels: no sparse device with id 999"});
    cases.push_back({make(unregister), "qz.tsy.Error", "OnUnregisterSparseDevice: no sparse device with id 999 (ghost)"});
    cases.push_back({make(event), "qz.tsy.SendSparseDeviceEvent.Error", "no sparse device with id 999"});
    cases.push_back({make(stats), "qz.tsy.SparseDeviceStatsUpdate.Error", "no sparse device with id 999"});
    // An initialization report for an unknown device still gets a plain Reply; the empty text
    // means no error text is checked for it.
    cases.push_back({make(initialized), "qz.tsy.ReportSparseDeviceInitialized.Reply", ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request->GetTypeName());
        // Exchange returns whatever message the server answered with, error or reply, so its type
        // can be compared.
        std::unique_ptr<AMessage> answer = client->Exchange(*c.request);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->GetTypeName(), c.answerType);
        if (!c.text.empty()) {
            qz::tsy::Error error;  // every error message here has the one text field
            ASSERT_TRUE(error.ParseFromString(testclient::PayloadOf(answer.get())));
            EXPECT_EQ(error.message(), c.text);
        }
    }
    // None of them published anything.
    EXPECT_TRUE(CollectSoFar().empty());
}

TEST_F(SparseDeviceRequestTest, DuplicateNamesChannelsAndDisabledStatistics) {
    TestSparseDevice first(*client, "dup");
    ASSERT_TRUE(first.Register());
    // A device of the name without an owning application is always in the way.
    TestSparseDevice second(*client, "dup");
    // Built by hand rather than through `second.Register()`, so the server's error text can be
    // read; both application ids are 0 and the name matches the registered device.
    qz::tsy::RegisterSparseDevice request;
    request.mutable_description()->set_name("dup");
    request.mutable_description()->set_label("");
    request.mutable_description()->set_type("Generic");
    request.mutable_description()->set_device_application_id(0);
    request.mutable_description()->set_sdk_application_id(0);
    // The second device's own address, so only the name collides.
    request.set_address(second.GetAddressText());
    EXPECT_EQ(client->RequestError(request), "there is already a sparse device with dup");

    // Registering the same producer twice must return the same ids, with the server logging that
    // it reused the original.
    std::vector<int32_t> once;
    std::vector<int32_t> twice;
    ASSERT_TRUE(first.RegisterChannels({TestSparseDevice::Producer("Counter", "Integer")}, false, &once));
    ASSERT_TRUE(first.RegisterChannels({TestSparseDevice::Producer("Counter", "Integer")}, false, &twice));
    EXPECT_EQ(once, twice);
    EXPECT_TRUE(server.WaitForStderr(
        "Producer channel being registered already exists for device dup - returning original channel id"));
    // Withdrawing channels the device does not have is fine.
    EXPECT_TRUE(first.UnregisterChannels({once[0] + 1000}));

    // Statistics are refused while automatic collection is off, and nothing is written.
    qz::tsy::SparseDeviceStatsUpdate stats;
    // The first device's real id and name, so the refusal can only come from statistics being off,
    // not from an unknown device.
    stats.set_device_id(first.GetId());
    stats.set_device_name("dup");
    stats.mutable_stats();
    std::unique_ptr<AMessage> answer = client->Exchange(stats);
    ASSERT_NE(answer, nullptr);
    qz::tsy::SparseDeviceStatsUpdate::Error refused;
    ASSERT_TRUE(client->Decode(answer.get(), refused));
    EXPECT_EQ(refused.message(), "auto stats are currently disabled");
    // A refused update must not create the server's statistics directory.
    EXPECT_FALSE(IsDirectory(server.GetStatsDirectory()));
}

TEST_F(SparseDeviceRequestTest, AChannelHasOneProducerUnlessItHasAMixer) {
    TestSparseDevice first(*client, "first");
    TestSparseDevice second(*client, "second");
    ASSERT_TRUE(first.Register());
    ASSERT_TRUE(second.Register());
    std::vector<int32_t> firstIds;
    std::vector<int32_t> secondIds;
    // The first device's producer is mapped automatically and becomes the channel's only producer.
    ASSERT_TRUE(first.RegisterChannels({TestSparseDevice::Producer("Counter", "Integer")}, true, &firstIds));
    // The second producer's automatic mapping is refused: the channel has no mixer.
    ASSERT_TRUE(second.RegisterChannels({TestSparseDevice::Producer("Counter", "Integer")}, true, &secondIds));
    // Removing the first producer unmaps it, which frees the channel for the second device.
    ASSERT_TRUE(first.UnregisterChannels(firstIds));
    EXPECT_TRUE(server.WaitForStderr("Unregistering an active producer - unmapping producer for channel Counter"));
    // Now the second one may feed the channel.
    ASSERT_TRUE(second.RegisterChannels({TestSparseDevice::Producer("Counter", "Integer")}, true));

    // Every event of this test up to the marker; only the mapping changes are kept, each reduced
    // to its old and new device lists.
    std::vector<std::unique_ptr<AChannelMessage>> messages = CollectSoFar();
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> changes;
    for (const auto& message : messages) {
        qz::tsy::ChannelMappingChangedEvent change;
        if (events->Decode(message.get(), change)) {
            changes.push_back({{change.old_devices().begin(), change.old_devices().end()},
                               {change.new_devices().begin(), change.new_devices().end()}});
        }
    }
    using Names = std::vector<std::string>;
    // Three changes: first mapped, first unmapped, second mapped. The refused automatic mapping of
    // the second device produces no event.
    const std::vector<std::pair<Names, Names>> expected = {
        {{}, {"first"}},
        {{"first"}, {}},
        {{}, {"second"}},
    };
    EXPECT_EQ(changes, expected);
}

// One line per event of the kinds a device's channels cause: its type and what it names.
std::string Describe(EventSubscriber& events, const AChannelMessage* message) {
    // Joins names as "[a,b]", giving "[]" for none; for example ["first"] gives "[first]".
    auto join = [](const google::protobuf::RepeatedPtrField<std::string>& names) {
        std::string text;
        for (const std::string& name : names) {
            text += (text.empty() ? "" : ",") + name;
        }
        return "[" + text + "]";
    };
    qz::tsy::DeviceRegisteredEvent deviceRegistered;
    qz::tsy::DeviceUnregisteredEvent deviceUnregistered;
    qz::tsy::ChannelRegisteredEvent channelRegistered;
    qz::tsy::ChannelUnregisteredEvent channelUnregistered;
    qz::tsy::ChannelMappingChangedEvent mappingChanged;
    qz::tsy::ChannelAbsoluteDataChangedEvent absoluteChanged;
    // The first decode that succeeds chooses the line. Roles are printed as numbers, which the
    // bulk test expects as 0 for producers and 1 for observers.
    if (events.Decode(message, deviceRegistered)) {
        return "device+ " + deviceRegistered.name();
    }
    if (events.Decode(message, deviceUnregistered)) {
        return "device- " + deviceUnregistered.name();
    }
    if (events.Decode(message, channelRegistered)) {
        return "channel+ " + channelRegistered.device_name() + "/" + channelRegistered.channel_name() + " " +
               std::to_string(channelRegistered.role());
    }
    if (events.Decode(message, channelUnregistered)) {
        return "channel- " + channelUnregistered.device_name() + "/" + channelUnregistered.channel_name() + " " +
               std::to_string(channelUnregistered.role());
    }
    if (events.Decode(message, mappingChanged)) {
        return "mapping " + mappingChanged.channel_name() + " " + join(mappingChanged.old_devices()) + "->" +
               join(mappingChanged.new_devices());
    }
    if (events.Decode(message, absoluteChanged)) {
        return "absolute " + absoluteChanged.data().channel_name();
    }
    // Any other event is described by its type name alone.
    return message->GetTypeName();
}

TEST_F(SparseDeviceRequestTest, ThousandsOfChannelsRegisterAndUnregisterInOneRequestEach) {
    // Half producers, half observers. The server's event socket drops what does not fit its queue
    // (ZeroMQ's default of 1000 messages), so the events are compared one by one only where all of
    // them fit in it (about 700 for 100 of each); the larger case checks the replies and the
    // mappings.
    struct Case {
        // `each` is the number of producers and also of observers, so a case registers twice that
        // many channels.
        int each;
        bool compareEvents;
    };
    const std::vector<Case> cases = {{100, true}, {3000, false}};

    // Events come in bursts: a reader of their own takes them as they come, so that no queue on
    // the way overflows while the test waits for a reply. It only keeps them; they are decoded at
    // the end.
    const std::string deviceGone = qz::tsy::DeviceUnregisteredEvent().GetTypeName();
    // Filled only by the reader thread and read only after it is joined.
    std::vector<std::unique_ptr<AChannelMessage>> received;
    std::atomic<bool> ended{false};
    std::atomic<bool> stop{false};
    // Keeps everything but hellos, up to and including the first DeviceUnregisteredEvent. That is
    // the 100 case's device, so the 3000 case's events are never stored, matching `expected`,
    // which holds only the compared case.
    std::thread reader([&] {
        while (!stop) {
            std::unique_ptr<AChannelMessage> message = events->Next(50);
            if (message && message->GetTypeName() != kHello && !ended) {
                ended = message->GetTypeName() == deviceGone;
                received.push_back(std::move(message));
            }
        }
    });

    std::vector<std::string> expected;
    for (const Case& c : cases) {
        // The name includes the count, so the channel names of the two cases never collide.
        const std::string name = "bulk" + std::to_string(c.each);
        SCOPED_TRACE(name);
        TestSparseDevice device(*client, name);
        ASSERT_TRUE(device.Register());
        std::vector<qz::descriptors::data::ChannelDescription> channels;
        // The expected Describe lines for this case, in the order the server must publish them.
        std::vector<std::string> lines = {"device+ " + name};
        std::vector<std::string> observers;
        for (int i = 0; i < c.each; ++i) {
            const std::string producer = name + ".p" + std::to_string(i);
            const std::string observer = name + ".o" + std::to_string(i);
            channels.push_back(TestSparseDevice::Producer(producer, "Transform"));
            channels.push_back(TestSparseDevice::Observer(observer, "Transform"));
            lines.push_back("channel+ " + name + "/" + producer + " 0");
            lines.push_back("channel+ " + name + "/" + observer + " 1");
            observers.push_back(observer);
        }
        std::vector<int32_t> ids;
        // All channels go in one request with automatic mapping, so every producer is mapped at
        // once.
        ASSERT_TRUE(device.RegisterChannels(channels, true, &ids));
        // One id per channel, in request order, from the server's one counter.
        ASSERT_EQ(ids.size(), channels.size());
        // Sorted with no two neighbours equal means strictly increasing ids.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
        EXPECT_GT(ids.front(), 0);
        // All mapping events follow all channel registrations, one per producer, in request order.
        for (int i = 0; i < c.each; ++i) {
            lines.push_back("mapping " + name + ".p" + std::to_string(i) + " []->[" + name + "]");
        }

        // How many of the device's producers are mapped and observers listed.
        auto mappings = [&]() {
            qz::tsy::GetChannelMappings::Reply reply;
            EXPECT_TRUE(client->Request(qz::tsy::GetChannelMappings(), reply));
            std::pair<int, int> counts{0, 0};
            for (const qz::tsy::DeviceAndChannel& pair : reply.mappings()) {
                counts.first += pair.device_name() == name && pair.channel_name().rfind(name + ".p", 0) == 0 ? 1 : 0;
            }
            for (const qz::tsy::DeviceAndChannel& pair : reply.observers()) {
                counts.second += pair.device_name() == name && pair.channel_name().rfind(name + ".o", 0) == 0 ? 1 : 0;
            }
            return counts;
        };
        EXPECT_EQ(mappings(), std::make_pair(c.each, c.each));

        // The producers leave by id in one request: each is unmapped before it goes.
        std::vector<int32_t> producerIds;
        // Channels were pushed in producer/observer pairs, so even indexes hold producers and
        // index i belongs to producer i/2; for example ids[4] is "bulk100.p2". Each producer
        // yields an unmapping, an absolute data change and a removal, in that order.
        for (size_t i = 0; i < ids.size(); i += 2) {
            producerIds.push_back(ids[i]);
            const std::string producer = name + ".p" + std::to_string(i / 2);
            lines.push_back("mapping " + producer + " [" + name + "]->[]");
            lines.push_back("absolute " + producer);
            lines.push_back("channel- " + name + "/" + producer + " 0");
        }
        ASSERT_TRUE(device.UnregisterChannels(producerIds));
        EXPECT_EQ(mappings(), std::make_pair(0, c.each));

        // The observers go with their device, in channel-name order, before the device itself.
        std::sort(observers.begin(), observers.end());
        for (const std::string& observer : observers) {
            lines.push_back("channel- " + name + "/" + observer + " 1");
        }
        lines.push_back("device- " + name);
        ASSERT_TRUE(device.Unregister());
        EXPECT_EQ(mappings(), std::make_pair(0, 0));
        // Only cases whose events all fit in the socket's queue add to the list that is compared.
        if (c.compareEvents) {
            expected.insert(expected.end(), lines.begin(), lines.end());
        }
    }

    // Waits until the reader has kept the compared case's last event, then stops it; joining it
    // before reading `received` keeps the two threads off that vector at the same time.
    EXPECT_TRUE(testsupport::WaitFor([&] { return ended.load(); }, std::chrono::seconds(30)));
    stop = true;
    reader.join();
    std::vector<std::string> seen;
    for (const auto& message : received) {
        seen.push_back(Describe(*events, message.get()));
    }
    // Compares line by line so the first difference is named with its index, then compares the
    // counts.
    for (size_t i = 0; i < std::min(seen.size(), expected.size()); ++i) {
        ASSERT_EQ(seen[i], expected[i]) << "event " << i;
    }
    EXPECT_EQ(seen.size(), expected.size());
}

// Twenty-five pairs that all name unregistered devices: the whole request fails, and every pair
// comes back in the error in request order.
TEST_F(SparseDeviceRequestTest, AMappingRequestOfManyBadPairsFailsWholeAndLogsABoundedCount) {
    qz::tsy::AddChannelMappings request;
    constexpr int kPairs = 25;
    for (int p = 0; p < kPairs; ++p) {
        qz::tsy::DeviceAndChannel* pair = request.add_mappings();
        pair->set_device_name("ghost" + std::to_string(p));
        pair->set_channel_name("Counter");
    }
    std::unique_ptr<AMessage> answer = client->Exchange(request);
    qz::tsy::AddChannelMappings::Error error;
    ASSERT_TRUE(client->Decode(answer.get(), error));
    ASSERT_EQ(error.failed_mappings_size(), kPairs);
    for (int p = 0; p < kPairs; ++p) {
        EXPECT_EQ(error.failed_mappings(p).device_name(), "ghost" + std::to_string(p));
        EXPECT_EQ(error.failed_mappings(p).channel_name(), "Counter");
    }
    // The first ten bad pairs are logged one by one, the rest counted in one line.
    ASSERT_TRUE(server.WaitForStderr("15 more invalid mapping pairs in the request were not logged"));
    const std::string log = server.ReadStderr();
    // The pairs ghost0 to ghost9 are logged individually; ghost10 must not be.
    EXPECT_NE(log.find("Device ghost9 is not registered"), std::string::npos);
    EXPECT_EQ(log.find("Device ghost10 is not registered"), std::string::npos);
}

}  // namespace
