// SDK applications against the real server: one at a time registers (a repeat from the same
// process gets the same id), is listed with its sparse devices, unregisters, and is purged with
// its devices when its process ends.
#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "Process.h"
#include "ProcessFactory.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "tsy.pb.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::EventSubscriber;
using testclient::TestClient;
using testclient::TestServer;
using testclient::TestSparseDevice;

const char kHello[] = "qz.tsy.HelloEvent";

class QZSDKApplicationRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test devices send no heartbeats: pruning is off, so a slow run does not lose them.
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddressText());
        events = std::make_unique<EventSubscriber>(client->GetContext(), client->GetServerEventAddress(), "qz.tsy.");
        ASSERT_TRUE(events->WaitUntilLive(kHello));
    }

    // The id of the reply, or 0 with the text of the typed error in `error`.
    uint32_t Register(const std::string& name, uint64_t pid, std::string* error = nullptr) {
        qz::tsy::RegisterQZSDKApplication request;
        request.set_application_name(name);
        request.set_pid(pid);
        qz::tsy::RegisterQZSDKApplication::Reply reply;
        std::string refusal;
        if (client->RequestOrRefusal<qz::tsy::RegisterQZSDKApplication::Error>(request, reply, refusal)) {
            return reply.application_id();
        }
        EXPECT_NE(refusal, "<no answer>");
        if (error != nullptr) {
            *error = refusal;
        }
        return 0;
    }

    qz::tsy::GetQZSDKApplicationInfos::Reply Infos() {
        qz::tsy::GetQZSDKApplicationInfos::Reply reply;
        EXPECT_TRUE(client->Request(qz::tsy::GetQZSDKApplicationInfos(), reply));
        return reply;
    }

    // The types of the events up to the first of `lastType`, hellos left out.
    std::vector<std::string> TypesUntil(const std::string& lastType,
                                        std::vector<std::unique_ptr<AChannelMessage>>* messages = nullptr) {
        return events->CollectUntil(lastType, kHello, messages);
    }

    TestServer server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<EventSubscriber> events;
};

TEST_F(QZSDKApplicationRequestTest, OneApplicationAtATimeWithItsDevicesUntilItsProcessEnds) {
    Process viewer = ProcessFactory({"/bin/sleep", "60"}).Spawn();
    Process other = ProcessFactory({"/bin/sleep", "60"}).Spawn();

    const uint32_t id = Register("viewer", viewer.GetPid());
    EXPECT_EQ(id, viewer.GetPid());
    qz::tsy::QZSDKApplicationRegisteredEvent registered;
    ASSERT_TRUE(events->WaitFor(registered));
    EXPECT_EQ(registered.application_id(), id);
    EXPECT_EQ(registered.description().name(), "viewer");
    EXPECT_EQ(registered.description().pid(), viewer.GetPid());
    // The same process again: the same id, nothing new published.
    EXPECT_EQ(Register("viewer", viewer.GetPid()), id);

    std::string error;
    EXPECT_EQ(Register("other", other.GetPid(), &error), 0u);
    EXPECT_EQ(error, "Another QZSDK application is running.  Please terminate it first.");
    EXPECT_TRUE(server.WaitForStderr("Another QZSDK application is running."));

    TestSparseDevice owned(*client, testsupport::UniqueName("sdkdevice"));
    owned.sdkApplicationId = id;
    ASSERT_TRUE(owned.Register());
    TestSparseDevice unowned(*client, testsupport::UniqueName("free"));
    ASSERT_TRUE(unowned.Register());
    qz::tsy::GetQZSDKApplicationInfos::Reply infos = Infos();
    ASSERT_EQ(infos.applications_size(), 1);
    EXPECT_EQ(infos.applications(0).application_id(), id);
    EXPECT_EQ(infos.applications(0).description().name(), "viewer");
    ASSERT_EQ(infos.applications(0).sparse_device_ids_size(), 1);
    EXPECT_EQ(infos.applications(0).sparse_device_ids(0), owned.GetId());

    // Its process ends: its device goes, then the application, and another may come.
    ASSERT_EQ(kill(static_cast<pid_t>(viewer.GetPid()), SIGKILL), 0);
    std::vector<std::unique_ptr<AChannelMessage>> messages;
    std::vector<std::string> types = TypesUntil("qz.tsy.QZSDKApplicationUnregisteredEvent", &messages);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(std::count(types.begin(), types.end(), "qz.tsy.QZSDKApplicationRegisteredEvent"), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "qz.tsy.DeviceUnregisteredEvent"), 1);
    qz::tsy::QZSDKApplicationUnregisteredEvent unregistered;
    ASSERT_TRUE(events->Decode(messages.back().get(), unregistered));
    EXPECT_EQ(unregistered.application_id(), id);
    EXPECT_EQ(Infos().applications_size(), 0);

    const uint32_t otherId = Register("other", other.GetPid());
    EXPECT_EQ(otherId, other.GetPid());
    qz::tsy::UnregisterQZSDKApplication unregister;
    unregister.set_application_id(otherId);
    qz::tsy::UnregisterQZSDKApplication::Reply done;
    ASSERT_TRUE(client->Request(unregister, done));
    types = TypesUntil("qz.tsy.QZSDKApplicationUnregisteredEvent");
    EXPECT_EQ(std::count(types.begin(), types.end(), "qz.tsy.QZSDKApplicationRegisteredEvent"), 1);
    // An id that is not registered is answered all the same, and nothing is published: the next
    // event is that of the next registration.
    ASSERT_TRUE(client->Request(unregister, done));
    EXPECT_EQ(Infos().applications_size(), 0);
    EXPECT_EQ(Register("other", other.GetPid()), otherId);
    types = TypesUntil("qz.tsy.QZSDKApplicationRegisteredEvent");
    EXPECT_EQ(types, std::vector<std::string>{"qz.tsy.QZSDKApplicationRegisteredEvent"});
    other.Kill();
}

}  // namespace
