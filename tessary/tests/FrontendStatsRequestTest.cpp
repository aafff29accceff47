// Front-end requests on statistics and pruning, against the real server: statistics fetched from
// devices all or nothing, automatic statistics switched for the server and every device, the prune
// settings read and written, and a device pruned on request with its events.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "sparsedevicerequests.pb.h"
#include "tsy.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;
using testclient::TestSparseDevice;

// Builds a stats collection holding one counter named after the device. Only "good" answers with
// it, and each entry in a successful reply is compared with it byte for byte.
qz::st::StatsCollection StatsOf(const std::string& name) {
    qz::st::StatsCollection stats;
    qz::st::CounterData* counter = stats.add_counters();
    counter->set_name(name + "-frames");
    counter->set_id(1);
    counter->set_total(42);
    counter->set_count(6);
    counter->set_min(3);
    counter->set_max(11);
    counter->set_last(7);
    return stats;
}

// The names between the quotes of "...: 'a,b'", in any order.
std::set<std::string> NamedIn(const std::string& text) {
    // Takes the text between the first and last single quote and splits it on commas. For example,
    // "Failed to toggle auto stats for: 'refusing,confused'" gives {"refusing", "confused"}.
    // Spaces are not trimmed, so "a, b" would keep " b".
    std::set<std::string> names;
    size_t open = text.find('\'');
    size_t close = text.rfind('\'');
    // With one quote, find and rfind return the same index, so close <= open also catches that
    // case. It returns an empty set, just as when there is no quote at all.
    if (open == std::string::npos || close <= open) {
        return names;
    }
    std::stringstream list(text.substr(open + 1, close - open - 1));
    std::string name;
    while (std::getline(list, name, ',')) {
        names.insert(name);
    }
    return names;
}

// The server starts without "-P", so the first read shows its default spinup of 7500 and threshold
// of 5000.
TEST(FrontendStatsRequestTest, PruneSettingsAreReadAndWritten) {
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.ReadStderr();
    TestClient client(server.GetAddressText());

    qz::tsy::GetDevicePruneSettings::Reply settings;
    ASSERT_TRUE(client.Request(qz::tsy::GetDevicePruneSettings(), settings));
    EXPECT_EQ(settings.prune_spinup(), 7500u);
    EXPECT_EQ(settings.prune_threshold(), 5000u);

    struct Case {
        uint32_t spinup;
        uint32_t threshold;
        uint32_t expectedSpinup;
        uint32_t expectedThreshold;
    };
    // Values of 2^31 ms or more leave their setting as it is; 0 turns pruning off.
    const Case cases[] = {
        {1000, 0, 1000, 0},
        {4294967295u, 4294967295u, 1000, 0},
        {2147483648u, 3000, 1000, 3000},
        {0, 2147483647u, 0, 2147483647u},
    };
    // The cases run in order, and a refused value keeps what the case before it set. In the second
    // case both values are 4294967295, which is at least 2^31, so spinup stays 1000 and threshold
    // stays 0. In the third case, 2147483648 is exactly 2^31 and is refused, while 3000 is taken.
    // In the last case, 2147483647 is the largest value accepted.
    for (const Case& c : cases) {
        qz::tsy::SetDevicePruneSettings set;
        set.set_prune_spinup(c.spinup);
        set.set_prune_threshold(c.threshold);
        qz::tsy::SetDevicePruneSettings::Reply done;
        ASSERT_TRUE(client.Request(set, done));
        ASSERT_TRUE(client.Request(qz::tsy::GetDevicePruneSettings(), settings));
        EXPECT_EQ(settings.prune_spinup(), c.expectedSpinup) << c.spinup;
        EXPECT_EQ(settings.prune_threshold(), c.expectedThreshold) << c.threshold;
    }
}

TEST(FrontendStatsRequestTest, ADeviceIsPrunedOnRequestWithItsEvents) {
    TestServer server;
    // With pruning off, "doomed" can only leave through the PruneDevice request, not by missing
    // heartbeats.
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    TestSparseDevice doomed(client, "doomed");
    ASSERT_TRUE(doomed.Register());
    ASSERT_TRUE(doomed.RegisterChannels({TestSparseDevice::Producer("doomed-data", "Integer")}, false));
    TestSparseDevice kept(client, "kept");
    ASSERT_TRUE(kept.Register());
    EventSubscriber events(client.GetContext(), client.GetServerEventAddress(), "qz.tsy.");
    // The subscriber waits until it receives a HelloEvent before the prune is sent. This way the
    // events caused by the prune reach a subscription that is already live.
    ASSERT_TRUE(events.WaitUntilLive(qz::tsy::HelloEvent().GetTypeName()));

    qz::tsy::PruneDevice prune;
    prune.set_device_name("doomed");
    qz::tsy::PruneDevice::Reply pruned;
    ASSERT_TRUE(client.Request(prune, pruned));
    std::vector<std::unique_ptr<AChannelMessage>> seen;
    // The channel's unregistration must arrive before the device's unregistration. The collection
    // stops at DeviceUnregisteredEvent.
    EXPECT_EQ(events.CollectUntil(qz::tsy::DeviceUnregisteredEvent().GetTypeName(),
                                  qz::tsy::HelloEvent().GetTypeName(), &seen),
              (std::vector<std::string>{qz::tsy::ChannelUnregisteredEvent().GetTypeName(),
                                        qz::tsy::DeviceUnregisteredEvent().GetTypeName()}));
    ASSERT_EQ(seen.size(), 2u);
    qz::tsy::ChannelUnregisteredEvent channelGone;
    ASSERT_TRUE(events.Decode(seen[0].get(), channelGone));
    EXPECT_EQ(channelGone.device_name(), "doomed");
    EXPECT_EQ(channelGone.channel_name(), "doomed-data");
    qz::tsy::DeviceUnregisteredEvent deviceGone;
    ASSERT_TRUE(events.Decode(seen[1].get(), deviceGone));
    EXPECT_EQ(deviceGone.name(), "doomed");
    EXPECT_EQ(static_cast<int32_t>(deviceGone.id()), doomed.GetId());

    // Only "kept" remains, so the prune removed exactly the named device.
    qz::tsy::GetDeviceInfos::Reply infos;
    ASSERT_TRUE(client.Request(qz::tsy::GetDeviceInfos(), infos));
    ASSERT_EQ(infos.devices_size(), 1);
    EXPECT_EQ(infos.devices(0).name(), "kept");

    qz::tsy::PruneDevice::Error unknown;
    // Pruning the same name a second time is answered with PruneDevice::Error, not with a reply.
    ASSERT_TRUE(client.Request(prune, unknown));
    EXPECT_EQ(unknown.message(), "No device with name doomed");
}

TEST(FrontendStatsRequestTest, DeviceStatisticsComeAllOrNothing) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    // "ghost" is never registered; it only appears as a requested name.
    TestSparseDevice good(client, "good");
    qz::sd::RequestStats::Reply goodStats;
    *goodStats.mutable_stats() = StatsOf("good");
    good.SetAnswer("qz.sd.RequestStats", goodStats);
    TestSparseDevice refusing(client, "refusing");
    qz::sd::RequestStats::Error refusal;
    refusal.set_error("not collecting");
    refusing.SetAnswer("qz.sd.RequestStats", refusal);
    TestSparseDevice confused(client, "confused");
    qz::tsy::Error generic;
    generic.set_message("what stats?");
    confused.SetAnswer("qz.sd.RequestStats", generic);
    for (TestSparseDevice* device : {&good, &refusing, &confused}) {
        ASSERT_TRUE(device->Register());
    }

    struct Case {
        std::vector<std::string> names;
        // Empty for a reply with one entry per name.
        std::string error;
    };
    // An empty name list gives a reply with no entries. A repeated name gives one entry per
    // occurrence. The names are handled in their given order: with "good, confused, ghost", the
    // error names "confused" even though "ghost" is unknown. So unknown names are not all checked
    // before the stats are fetched.
    const Case cases[] = {
        {{}, ""},
        {{"good", "good"}, ""},
        {{"good", "ghost"}, "sparse device not found: 'ghost'"},
        {{"ghost", "refusing"}, "sparse device not found: 'ghost'"},
        {{"refusing"}, "failed to retrieve stats from sparse device 'refusing'"},
        {{"confused"}, "failed to retrieve stats from sparse device 'confused'"},
        // The first failure in the order of the names decides.
        {{"good", "confused", "ghost"}, "failed to retrieve stats from sparse device 'confused'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        qz::tsy::GetDeviceStats request;
        for (const std::string& name : c.names) {
            request.add_device_names(name);
        }
        // Exchange returns the raw answer, so either GetDeviceStats::Error or
        // GetDeviceStats::Reply can be decoded from it. A failed decode prints the type that
        // actually came back.
        std::unique_ptr<AMessage> answer = client.Exchange(request);
        ASSERT_TRUE(answer != nullptr);
        if (!c.error.empty()) {
            qz::tsy::GetDeviceStats::Error error;
            ASSERT_TRUE(client.Decode(answer.get(), error)) << answer->GetTypeName();
            EXPECT_EQ(error.message(), c.error);
            continue;
        }
        qz::tsy::GetDeviceStats::Reply reply;
        ASSERT_TRUE(client.Decode(answer.get(), reply)) << client.ErrorText(answer.get());
        ASSERT_EQ(reply.entries_size(), static_cast<int>(c.names.size()));
        for (int i = 0; i < reply.entries_size(); ++i) {
            EXPECT_EQ(reply.entries(i).device_name(), c.names[i]);
            // Serialized bytes are compared, so every counter field must come back unchanged.
            EXPECT_EQ(reply.entries(i).stats().SerializeAsString(), goodStats.stats().SerializeAsString());
        }
    }
}

TEST(FrontendStatsRequestTest, AutomaticStatisticsAreSwitchedAcrossDevices) {
    TestServer server;
    // A home of its own: the statistics directories are made below it.
    testsupport::TempDir home;
    server.SetEnvironment("HOME", home.Path());
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    TestSparseDevice first(client, "first");
    TestSparseDevice second(client, "second");
    TestSparseDevice refusing(client, "refusing");
    qz::sd::EnableAutomaticStatsCollection::Error refusal;
    refusal.set_message("cannot");
    refusing.SetAnswer("qz.sd.EnableAutomaticStatsCollection", refusal);
    TestSparseDevice confused(client, "confused");
    qz::tsy::Error generic;
    generic.set_message("no such request");
    confused.SetAnswer("qz.sd.EnableAutomaticStatsCollection", generic);
    std::vector<TestSparseDevice*> devices = {&first, &second, &refusing, &confused};
    for (TestSparseDevice* device : devices) {
        ASSERT_TRUE(device->Register());
    }
    const std::string kForwarded = "qz.sd.EnableAutomaticStatsCollection";
    auto told = [&](TestSparseDevice& device) { return device.CountRequests(kForwarded); };

    // The setting the server has already: nobody is asked.
    qz::tsy::EnableAutomaticStatsCollection request;
    // Off matches the server's starting state, so no device is asked. The counts of 1 checked
    // after the next request show that this call forwarded nothing.
    request.set_enable(false);
    qz::tsy::EnableAutomaticStatsCollection::Reply done;
    ASSERT_TRUE(client.Request(request, done));

    // Every device is asked; those that refuse or fail are named together.
    request.set_enable(true);
    qz::tsy::EnableAutomaticStatsCollection::Error failed;
    // All four devices are asked, even though two of them fail. The request as a whole is answered
    // with an Error that names the failing devices.
    ASSERT_TRUE(client.Request(request, failed));
    // rfind with position 0 can only match at the start, so comparing its result to 0 tests that
    // the message starts with this prefix.
    EXPECT_EQ(failed.message().rfind("Failed to toggle auto stats for: '", 0), 0u) << failed.message();
    // The names are compared as a set because the message does not fix their order.
    EXPECT_EQ(NamedIn(failed.message()), (std::set<std::string>{"refusing", "confused"})) << failed.message();
    for (TestSparseDevice* device : devices) {
        ASSERT_EQ(told(*device), 1u) << device->GetName();
        qz::sd::EnableAutomaticStatsCollection forwarded;
        ASSERT_TRUE(forwarded.ParseFromString(device->GetReceivedRequests().back().payload));
        EXPECT_TRUE(forwarded.enable());
    }
    struct stat info;
    EXPECT_EQ(stat((home.Path() + "/.config/qztsy/stats").c_str(), &info), 0);
    // The server's own setting changed all the same.
    ASSERT_TRUE(client.Request(request, done));
    EXPECT_EQ(told(first), 1u);

    // Once they all take it, switching off is a plain reply.
    refusing.SetAnswer(kForwarded, qz::sd::EnableAutomaticStatsCollection::Reply());
    confused.SetAnswer(kForwarded, qz::sd::EnableAutomaticStatsCollection::Reply());
    request.set_enable(false);
    ASSERT_TRUE(client.Request(request, done));
    for (TestSparseDevice* device : devices) {
        EXPECT_EQ(told(*device), 2u) << device->GetName();
    }
}

TEST(FrontendStatsRequestTest, StatisticsStayOffWhenTheirDirectoriesCannotBeMade) {
    TestServer server;
    testsupport::TempDir home;
    server.SetEnvironment("HOME", home.Path());
    ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    TestSparseDevice device(client, "device");
    ASSERT_TRUE(device.Register());
    // A file where the statistics directory should go.
    const std::string statsPath = home.Path() + "/.config/qztsy/stats";
    // std::system returns -1 only when the shell cannot be run. The stat and S_ISREG checks after
    // it confirm that a regular file now sits where the stats directory should go.
    ASSERT_NE(std::system(("mkdir -p '" + home.Path() + "/.config/qztsy' && touch '" + statsPath + "'").c_str()), -1);
    struct stat info;
    ASSERT_EQ(stat(statsPath.c_str(), &info), 0);
    ASSERT_TRUE(S_ISREG(info.st_mode));

    qz::tsy::EnableAutomaticStatsCollection request;
    request.set_enable(true);
    qz::tsy::EnableAutomaticStatsCollection::Error refused;
    ASSERT_TRUE(client.Request(request, refused));
    // The server refuses before it forwards anything, so the device counts zero requests.
    EXPECT_EQ(refused.message(), "Server couldn't toggle stats state.");
    EXPECT_TRUE(server.WaitForStderr("Unable to create stats directories. Automatic stats collection disabled."));
    EXPECT_EQ(device.CountRequests("qz.sd.EnableAutomaticStatsCollection"), 0u);
    // Still off: asking for off again needs nobody.
    request.set_enable(false);
    qz::tsy::EnableAutomaticStatsCollection::Reply done;
    // A plain Reply with still no forwarding shows that the failed switch left the setting off.
    ASSERT_TRUE(client.Request(request, done));
    EXPECT_EQ(device.CountRequests("qz.sd.EnableAutomaticStatsCollection"), 0u);
}

}  // namespace
