// Channels with a mixer, through the real server program and the test mixer plug-in built beside
// it: two producers merged by the mixer's rule, its settings and listeners, the absolute-data
// requests with their events, a mixer that fails, and a server whose plug-in cannot be used.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "channels.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;
using testclient::TestSparseDevice;
using Lines = std::vector<std::string>;

// Type name of the integer event; observed messages are matched against it, and absolute data is
// sent and expected under it.
const std::string kIntegerType = qz::ch::IntegerChannelDataEvent().GetTypeName();

// Serialized bytes of one integer event, used both to send absolute data and to compare the bytes
// the server announces, so equal values must give equal bytes here.
std::string IntegerBytes(int32_t value) {
    qz::ch::IntegerChannelDataEvent event;
    event.set_value(value);
    return event.SerializeAsString();
}

// Mixer manifest with a single mixer "blend" whose plug-in is `sharedObject`; its settings gain 1
// and mode max are the defaults that the "mixed" channel overrides, and the start test passes
// unusable plug-in names through here.
std::string MixerManifest(const std::string& sharedObject) {
    return R"({"ManifestType": "TSYChannelMixer", "Mixers": [{"Name": "blend", "SharedObject": ")" + sharedObject +
           R"(", "Settings": {"gain": 1, "mode": "max"}}]})";
}

class MixedChannelTest : public ::testing::Test {
protected:
    // Both manifests are written before the server starts; a bad mixer manifest stops the start,
    // as the last test shows. "mixed" journals to a file, "plain" has no mixer, "faulty" sets
    // fail=throw, and "noabsolute" sets absolute=none.
    void SetUp() override {
        // The journal path goes into the "mixed" channel's settings only, so the file records that
        // channel's mixer calls and nothing from "faulty" or "noabsolute".
        journal = server.GetEnvironment().Scratch() / "journal.txt";
        server.GetEnvironment().WriteDataFile("ChannelMixerManifest.json", MixerManifest("TestMixer"));
        server.GetEnvironment().WriteDataFile("ChannelManifest.json", R"({"ManifestType": "TSYChannel", "Channels": [
            {"ChannelName": "mixed", "ChannelType": "Integer", "Mixer": "blend",
             "MixerSettings": {"gain": 2, "mode": "sum", "journal": ")" + journal + R"("}},
            {"ChannelName": "plain", "ChannelType": "Integer"},
            {"ChannelName": "faulty", "ChannelType": "Integer", "Mixer": "blend", "MixerSettings": {"fail": "throw"}},
            {"ChannelName": "noabsolute", "ChannelType": "Integer", "Mixer": "blend",
             "MixerSettings": {"absolute": "none"}}]})");
        // Test devices send no heartbeats: pruning is off.
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        // The client is built only after a successful start, because it needs the server's
        // address.
        client = std::make_unique<TestClient>(server.GetAddress());
        // `observer` takes the data broadcast unfiltered, while `events` below subscribes to the
        // event address with the "qz.tsy." prefix.
        observer = std::make_unique<EventSubscriber>(client->GetContext(), client->GetServerDataEventBroadcastAddress());
        events = std::make_unique<EventSubscriber>(client->GetContext(), client->GetServerEventAddress(), "qz.tsy.");
        // Each subscriber must receive a HelloEvent before any test runs, so later waits are not
        // racing a subscription still being set up.
        ASSERT_TRUE(observer->WaitUntilLive("qz.tsy.HelloEvent"));
        ASSERT_TRUE(events->WaitUntilLive("qz.tsy.HelloEvent"));
    }

    // A registered device producing `channel`, mapped to it, with its data publisher; `id` is the
    // id of its producer channel.
    std::unique_ptr<TestSparseDevice> AddProducer(const std::string& name, const std::string& channel, int32_t& id) {
        // Failures here are EXPECTs, not ASSERTs, so the helper still returns a device.
        auto device = std::make_unique<TestSparseDevice>(*client, name);
        std::vector<int32_t> ids;
        EXPECT_TRUE(device->Register());
        EXPECT_TRUE(device->RegisterChannels({TestSparseDevice::Producer(channel, "Integer")}, false, &ids));
        EXPECT_TRUE(device->OpenDataEventSender());
        // If registration returned no ids, `id` stays 0, and the later publishes carry that id.
        id = ids.empty() ? 0 : ids[0];
        // Maps the device to the channel; the journal's "added #N of N" line appears only after
        // this mapping.
        qz::tsy::AddChannelMappings map;
        qz::tsy::DeviceAndChannel* pair = map.add_mappings();
        pair->set_device_name(name);
        pair->set_channel_name(channel);
        qz::tsy::AddChannelMappings::Reply mapped;
        EXPECT_TRUE(client->Request(map, mapped));
        return device;
    }

    // Waits until the observer receives the value on the channel, calling `publish` between looks
    // (a publisher's first events may go before the server's subscription is through).
    bool WaitForValue(const std::string& channel, int32_t value, const std::function<void()>& publish = nullptr,
                      int32_t* channelId = nullptr) {
        // On each poll the lambda publishes, then drains every queued message with a 20 ms wait
        // each, discarding non-matching ones. A stale value left from an earlier wait is therefore
        // consumed rather than matched later. Polls run every 1 ms for up to 20 s.
        return testsupport::WaitFor(
            [&] {
                if (publish) publish();
                while (auto message = observer->Next(20)) {
                    qz::ch::IntegerChannelDataEvent event;
                    if (message->GetTypeName() == kIntegerType && message->GetChannelName() == channel &&
                        observer->Decode(message.get(), event) && event.value() == value) {
                        // The id comes from the matching message, so a test can check which
                        // channel id the server stamped on mixed output.
                        if (channelId != nullptr) *channelId = message->GetChannelId();
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1));
    }

    // The next absolute-data event.
    qz::ch::NamedChannelData NextAbsoluteEvent() {
        // On timeout the failure is recorded, and the returned data is that of a default event.
        qz::tsy::ChannelAbsoluteDataChangedEvent event;
        EXPECT_TRUE(events->WaitFor(event));
        return event.data();
    }

    // Waits until the journal holds `expected` after the lines already taken, and takes them.
    bool WaitForJournal(const Lines& expected) {
        // `fresh` lives outside the lambda, so after a timeout it still holds the last read and
        // the EXPECT shows what the journal actually had.
        Lines fresh;
        bool complete = testsupport::WaitFor(
            [&] {
                // The whole file is reread on every poll. A missing file reads as zero lines,
                // which is what the min below relies on.
                std::ifstream in(journal);
                Lines lines;
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                fresh.assign(lines.begin() + static_cast<long>(std::min(taken, lines.size())), lines.end());
                // Stops as soon as enough lines exist, so any extra lines make the comparison
                // fail.
                return fresh.size() >= expected.size();
            },
            std::chrono::seconds(20));
        EXPECT_EQ(fresh, expected);
        // `taken` advances by every fresh line, extra ones included, so one mismatch does not
        // shift the next call's window.
        taken += fresh.size();
        return complete && fresh == expected;
    }

    // Checks the reply's name and type on every call, then parses the data; empty data parses to
    // value 0, the value the tests expect after a reset.
    int32_t GetAbsolute(const std::string& channel) {
        qz::tsy::GetAbsoluteChannelData request;
        request.set_channel_name(channel);
        qz::tsy::GetAbsoluteChannelData::Reply reply;
        EXPECT_TRUE(client->Request(request, reply));
        EXPECT_EQ(reply.data().channel_name(), channel);
        EXPECT_EQ(reply.data().type_name(), kIntegerType);
        qz::ch::IntegerChannelDataEvent event;
        EXPECT_TRUE(event.ParseFromString(reply.data().data()));
        return event.value();
    }

    // merge=false replaces the held value; merge=true hands the new value to the mixer, which with
    // mode "sum" gives 100 merged with 5 = 105.
    bool SetAbsolute(const std::string& channel, int32_t value, bool merge) {
        qz::tsy::SetAbsoluteChannelData request;
        request.mutable_data()->set_channel_name(channel);
        request.mutable_data()->set_type_name(kIntegerType);
        request.mutable_data()->set_data(IntegerBytes(value));
        request.set_merge(merge);
        qz::tsy::SetAbsoluteChannelData::Reply reply;
        return client->Request(request, reply);
    }

    TestServer server;
    std::string journal;
    // Count of journal lines already matched; only WaitForJournal reads and advances it.
    size_t taken = 0;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<EventSubscriber> observer;
    std::unique_ptr<EventSubscriber> events;
};

TEST_F(MixedChannelTest, TwoProducersMergedWithAbsoluteDataUntilTheLastLeaves) {
    int32_t idA = 0;
    int32_t idB = 0;
    // The first producer creates the mixer: the journal shows creation, the overriding settings,
    // initialization, then the producer's arrival, in that order.
    auto a = AddProducer("A", "mixed", idA);
    // The channel's settings override the mixer's, and every setting names itself.
    ASSERT_TRUE(WaitForJournal({"create blend mixed", "setting gain name=gain value=2", "setting mode name=mode value=sum",
                                "initialize", "added #1 of 1"}));
    auto b = AddProducer("B", "mixed", idB);
    ASSERT_TRUE(WaitForJournal({"added #2 of 2"}));

    // 2 * (10 + 5), published as one event.
    qz::ch::IntegerChannelDataEvent ten;
    ten.set_value(10);
    qz::ch::IntegerChannelDataEvent five;
    five.set_value(5);
    // Both producers publish on every poll, because either one's early events may be lost. The
    // value 30 only appears once one batch holds both events.
    EXPECT_TRUE(WaitForValue("mixed", 30, [&] {
        a->Publish("mixed", idA, ten);
        b->Publish("mixed", idB, five);
    }));

    // Absolute data replaced, then merged: each change is announced and published mixed.
    ASSERT_TRUE(SetAbsolute("mixed", 100, false));
    qz::ch::NamedChannelData changed = NextAbsoluteEvent();
    EXPECT_EQ(changed.channel_name(), "mixed");
    EXPECT_EQ(changed.type_name(), kIntegerType);
    EXPECT_EQ(changed.data(), IntegerBytes(100));
    int32_t publishedId = 0;
    EXPECT_TRUE(WaitForValue("mixed", 130, nullptr, &publishedId));
    EXPECT_EQ(publishedId, 999999);
    // Merging 5 onto 100 gives 105, so the next published value is 105 + 30 = 135.
    ASSERT_TRUE(SetAbsolute("mixed", 5, true));
    EXPECT_EQ(NextAbsoluteEvent().data(), IntegerBytes(105));
    EXPECT_TRUE(WaitForValue("mixed", 135));
    EXPECT_EQ(GetAbsolute("mixed"), 105);
    ASSERT_TRUE(WaitForJournal({"absolute 100 replaced", "absolute 105 merged"}));

    // Reset: announced without data; a second reset has nothing to reset and announces nothing.
    qz::tsy::ResetAbsoluteChannelData reset;
    reset.set_channel_name("mixed");
    qz::tsy::ResetAbsoluteChannelData::Reply resetReply;
    ASSERT_TRUE(client->Request(reset, resetReply));
    changed = NextAbsoluteEvent();
    EXPECT_EQ(changed.channel_name(), "mixed");
    EXPECT_FALSE(changed.has_type_name());
    EXPECT_EQ(GetAbsolute("mixed"), 0);
    // The second reset still reaches the mixer, which journals "reset" again, yet no event is
    // announced, so the next NextAbsoluteEvent call takes the later SetAbsolute event.
    ASSERT_TRUE(client->Request(reset, resetReply));
    ASSERT_TRUE(WaitForJournal({"reset", "reset"}));

    // Producers leave: the listener hears each (and each device's unregistration); the last one
    // leaving resets the absolute data and tells the mixer its producers are gone.
    ASSERT_TRUE(SetAbsolute("mixed", 7, false));
    EXPECT_EQ(NextAbsoluteEvent().data(), IntegerBytes(7));
    ASSERT_TRUE(WaitForJournal({"absolute 7 replaced"}));
    ASSERT_TRUE(b->Unregister());
    ASSERT_TRUE(WaitForJournal({"removed #2 of 1", "removed #2 of 1"}));
    ASSERT_TRUE(a->Unregister());
    // When the last producer leaves, the server resets the absolute data before the mixer hears
    // "producers gone". That reset is announced, without a type name, by the event read next.
    ASSERT_TRUE(WaitForJournal({"removed #1 of 0", "reset", "producers gone", "removed #1 of 0"}));
    changed = NextAbsoluteEvent();
    EXPECT_EQ(changed.channel_name(), "mixed");
    EXPECT_FALSE(changed.has_type_name());
    EXPECT_EQ(GetAbsolute("mixed"), 0);
}

TEST_F(MixedChannelTest, AbsoluteDataNeedsAMixerThatSupportsIt) {
    // An empty `setError` means set and reset must succeed; reset is expected to fail with the
    // same message as set.
    struct Case {
        std::string channel;
        std::string setError;  // also the reset's
        std::string getError;
    } cases[] = {
        {"plain", "no mixer is registered for channel plain", "no mixer is registered for channel plain"},
        {"unknown", "no mixer is registered for channel unknown", "no mixer is registered for channel unknown"},
        {"noabsolute", "", "no support for absolute data on channel noabsolute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        qz::tsy::SetAbsoluteChannelData set;
        set.mutable_data()->set_channel_name(c.channel);
        set.mutable_data()->set_type_name(kIntegerType);
        set.mutable_data()->set_data(IntegerBytes(1));
        qz::tsy::ResetAbsoluteChannelData reset;
        reset.set_channel_name(c.channel);
        qz::tsy::GetAbsoluteChannelData get;
        get.set_channel_name(c.channel);
        if (c.setError.empty()) {
            qz::tsy::SetAbsoluteChannelData::Reply setReply;
            EXPECT_TRUE(client->Request(set, setReply));
            // Announced with what the mixer holds, which is nothing, yet with both fields.
            qz::ch::NamedChannelData changed = NextAbsoluteEvent();
            EXPECT_EQ(changed.channel_name(), c.channel);
            EXPECT_TRUE(changed.has_type_name() && changed.has_data());
            // Concatenating checks both fields are empty at once, after has_* confirmed they are
            // present.
            EXPECT_EQ(changed.type_name() + changed.data(), "");
            qz::tsy::ResetAbsoluteChannelData::Reply resetReply;
            EXPECT_TRUE(client->Request(reset, resetReply));
        } else {
            qz::tsy::SetAbsoluteChannelData::Error setError;
            ASSERT_TRUE(client->Request(set, setError));
            EXPECT_EQ(setError.message(), c.setError);
            qz::tsy::ResetAbsoluteChannelData::Error resetError;
            ASSERT_TRUE(client->Request(reset, resetError));
            EXPECT_EQ(resetError.message(), c.setError);
        }
        qz::tsy::GetAbsoluteChannelData::Error getError;
        ASSERT_TRUE(client->Request(get, getError));
        EXPECT_EQ(getError.message(), c.getError);
    }
}

// Publishes every 20 ms until the server's stderr names the failing mixer call; the ping and the
// latest-data query then show the server runs and kept nothing from the failed batch.
TEST_F(MixedChannelTest, MixerThatThrowsLosesItsBatchAndTheServerRuns) {
    int32_t id = 0;
    auto device = AddProducer("C", "faulty", id);
    qz::ch::IntegerChannelDataEvent event;
    event.set_value(1);
    // Message the server writes to stderr when the mixer throws from MixProducerData.
    const std::string failure = "Channel mixer of channel faulty failed in MixProducerData: test mixer failure";
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            device->Publish("faulty", id, event);
            return server.ReadStderr().find(failure) != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    qz::tsy::Ping::Reply pong;
    EXPECT_TRUE(client->Request(qz::tsy::Ping(), pong));
    EXPECT_TRUE(server.IsRunning());
    // Nothing was kept as the channel's latest data.
    qz::tsy::GetLatestChannelData latest;
    latest.add_channel_names("faulty");
    qz::tsy::GetLatestChannelData::Reply reply;
    ASSERT_TRUE(client->Request(latest, reply));
    EXPECT_EQ(reply.channel_data_size(), 0);
}

// Each case uses its own server holding only the mixer manifest. Launch is followed by
// WaitForExit, because the start must end with exit code -1 and both the case's message and the
// general mixer failure in stderr.
TEST(MixedChannelStartTest, AnUnusablePluginStopsTheStart) {
    struct Case {
        std::string sharedObject;
        std::string message;
    } cases[] = {
        {"TestMixerWrongVersion", "implements a different plugin version (2) than expected (1); ignoring"},
        {"../tessary/TestMixer", "Channel mixer blend: refusing SharedObject '../tessary/TestMixer'"},
        {"NoSuchMixer", "Failed to initialize ChannelMixerPlugin blend due to missing library NoSuchMixer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sharedObject);
        TestServer server;
        server.GetEnvironment().WriteDataFile("ChannelMixerManifest.json", MixerManifest(c.sharedObject));
        ASSERT_TRUE(server.Launch());
        int exitCode = 0;
        ASSERT_TRUE(server.WaitForExit(exitCode));
        EXPECT_EQ(exitCode, -1);
        EXPECT_NE(server.ReadStderr().find(c.message), std::string::npos) << server.ReadStderr();
        EXPECT_NE(server.ReadStderr().find("Failed to initialize mixer plugin for blend"), std::string::npos);
    }
}

}  // namespace
