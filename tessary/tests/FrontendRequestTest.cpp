// Front-end requests against the real server: versions, data path, the SDK compatibility version,
// logging parameters (also forwarded to the sparse devices) and stopping the server; and the
// dispatch around them: unknown types, undecodable payloads, malformed requests.
#include <gtest/gtest.h>

#include <zmq.hpp>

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

class FrontendRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test devices send no heartbeats: pruning is off, so slow exchanges do not lose them.
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddressText());
    }

    TestServer server;
    std::unique_ptr<TestClient> client;
};

TEST_F(FrontendRequestTest, VersionsAndDataPath) {
    qz::tsy::GetVersion::Reply version;
    ASSERT_TRUE(client->Request(qz::tsy::GetVersion(), version));
    ASSERT_TRUE(version.has_major() && version.has_minor() && version.has_patch());
    EXPECT_EQ(version.protocol_version(), 12);
    EXPECT_EQ(version.major(), 0);
    EXPECT_EQ(version.minor(), 23);
    EXPECT_EQ(version.patch(), 0);
    EXPECT_TRUE(server.WaitForStderr("Client is using deprecated command"));

    qz::tsy::GetProtocolVersion::Reply protocol;
    ASSERT_TRUE(client->Request(qz::tsy::GetProtocolVersion(), protocol));
    EXPECT_EQ(protocol.protocol_version(), 12);
    EXPECT_EQ(protocol.minimum_protocol_version(), 12);

    qz::tsy::GetDataPath::Reply path;
    ASSERT_TRUE(client->Request(qz::tsy::GetDataPath(), path));
    EXPECT_EQ(path.path(), server.GetDataDirectory() + "/");
}

TEST_F(FrontendRequestTest, CompatibilityVersionIsStoredWithAbsentFieldsAsZero) {
    qz::tsy::GetQZSDKCompatibilityVersion::Reply initial;
    ASSERT_TRUE(client->Request(qz::tsy::GetQZSDKCompatibilityVersion(), initial));
    EXPECT_EQ(initial.major(), 0);
    EXPECT_EQ(initial.minor(), 23);
    EXPECT_EQ(initial.patch(), 0);
    EXPECT_EQ(initial.build(), 7);

    qz::tsy::SetQZSDKCompatibilityVersion set;
    set.set_major(3);
    qz::tsy::SetQZSDKCompatibilityVersion::Reply done;
    ASSERT_TRUE(client->Request(set, done));
    qz::tsy::GetQZSDKCompatibilityVersion::Reply after;
    ASSERT_TRUE(client->Request(qz::tsy::GetQZSDKCompatibilityVersion(), after));
    ASSERT_TRUE(after.has_major() && after.has_minor() && after.has_patch() && after.has_build());
    EXPECT_EQ(after.major(), 3);
    EXPECT_EQ(after.minor(), 0);
    EXPECT_EQ(after.patch(), 0);
    EXPECT_EQ(after.build(), 0);
}

TEST_F(FrontendRequestTest, UnknownAndUndecodableRequestsGetErrorsAndChangeNothing) {
    EXPECT_EQ(client->RequestError(qz::tsy::Empty()), "unhandled request: qz.tsy.Empty");
    std::unique_ptr<AMessage> answer = client->ExchangeRaw("qz.tsy.NoSuchRequest", "");
    EXPECT_EQ(client->ErrorText(answer.get()), "unhandled request: qz.tsy.NoSuchRequest");

    // Bytes that are no message at all: refused, the stored version stays.
    answer = client->ExchangeRaw("qz.tsy.SetQZSDKCompatibilityVersion", "\xff\xff\xff");
    EXPECT_EQ(client->ErrorText(answer.get()), "failed to decode qz.tsy.SetQZSDKCompatibilityVersion");
    qz::tsy::GetQZSDKCompatibilityVersion::Reply version;
    ASSERT_TRUE(client->Request(qz::tsy::GetQZSDKCompatibilityVersion(), version));
    EXPECT_EQ(version.minor(), 23);

    // A payload that parses but lacks a required field is served with its defaults.
    qz::tsy::RegisterSparseDeviceChannels noDevice;
    std::unique_ptr<AMessage> partial =
        client->ExchangeRaw(noDevice.GetTypeName(), noDevice.SerializePartialAsString());
    EXPECT_EQ(client->ErrorText(partial.get()), "OnRegisterSparseDeviceChannels: no sparse device with id 0");

    qz::tsy::Ping::Reply pong;
    EXPECT_TRUE(client->Request(qz::tsy::Ping(), pong));
}

TEST_F(FrontendRequestTest, AMalformedRequestDoesNotStopTheServerFromServingTheNext) {
    zmq::context_t context(1);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(server.GetPort());
    struct Case {
        const char* what;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"two frames", {"", "qz.tsy.Ping"}},
        {"four frames", {"", "qz.tsy.Ping", "", "extra"}},
        {"one frame", {"qz.tsy.Ping"}},
        {"empty frames", {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zmq::socket_t raw(context, zmq::socket_type::req);
        raw.set(zmq::sockopt::linger, 0);
        raw.set(zmq::sockopt::rcvtimeo, 5000);
        raw.connect(endpoint);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            raw.send(zmq::buffer(c.frames[i]), i + 1 < c.frames.size() ? zmq::send_flags::sndmore
                                                                       : zmq::send_flags::none);
        }
        // The request is answered with an error, and the next client is served.
        std::vector<std::string> answer;
        zmq::message_t frame;
        while (raw.recv(frame, zmq::recv_flags::none)) {
            answer.push_back(frame.to_string());
            if (!frame.more()) {
                break;
            }
        }
        ASSERT_EQ(answer.size(), 3u);
        EXPECT_EQ(answer[1], "qz.tsy.Error");

        TestClient next(server.GetAddressText());
        qz::tsy::Ping::Reply pong;
        EXPECT_TRUE(next.Request(qz::tsy::Ping(), pong, 10000));
    }
}

TEST_F(FrontendRequestTest, LogParametersAreReadChangedAndForwardedOncePerApplication) {
    qz::tsy::GetLogParameters::Reply before;
    ASSERT_TRUE(client->Request(qz::tsy::GetLogParameters(), before));
    bool namesLogFile = false;
    for (int i = 0; i + 1 < before.parameters_size(); ++i) {
        namesLogFile = namesLogFile || before.parameters(i) == "--logfile";
    }
    EXPECT_TRUE(namesLogFile);

    // Three devices of one device application, two of two SDK applications, one of neither.
    struct Owner {
        const char* name;
        uint32_t deviceApplication;
        uint32_t sdkApplication;
    };
    const Owner owners[] = {{"app-a", 500, 0}, {"app-b", 500, 0}, {"app-c", 500, 0},
                            {"sdk-a", 0, 600}, {"sdk-b", 0, 601}, {"lone", 0, 0}};
    std::vector<std::unique_ptr<TestSparseDevice>> devices;
    for (const Owner& owner : owners) {
        devices.push_back(std::make_unique<TestSparseDevice>(*client, owner.name));
        devices.back()->deviceApplicationId = owner.deviceApplication;
        devices.back()->sdkApplicationId = owner.sdkApplication;
        ASSERT_TRUE(devices.back()->Register());
    }
    auto countForwarded = [&] {
        size_t total = 0;
        for (const auto& device : devices) {
            total += device->CountRequests("qz.sd.SetLogParameters");
        }
        return total;
    };

    // Words the server refuses reach nobody.
    qz::tsy::SetLogParameters bad;
    bad.add_parameters("--verbosity");
    bad.add_parameters("loud");
    std::string complaint = client->RequestError(bad);
    ASSERT_FALSE(complaint.empty());
    EXPECT_NE(complaint[0], '<') << complaint;
    EXPECT_EQ(countForwarded(), 0u);

    qz::tsy::SetLogParameters good;
    good.add_parameters("-V4");
    qz::tsy::SetLogParameters::Reply reply;
    ASSERT_TRUE(client->Request(good, reply));
    // The server answered before it told the devices; once they all heard it, one more request
    // shows that the server finished that walk.
    qz::tsy::Ping::Reply pong;
    ASSERT_TRUE(client->Request(qz::tsy::Ping(), pong));
    EXPECT_EQ(countForwarded(), 4u);
    size_t ofApplication = 0;
    for (size_t i = 0; i < 3; ++i) {
        ofApplication += devices[i]->CountRequests("qz.sd.SetLogParameters");
    }
    EXPECT_EQ(ofApplication, 1u);
    for (size_t i = 3; i < devices.size(); ++i) {
        ASSERT_EQ(devices[i]->CountRequests("qz.sd.SetLogParameters"), 1u) << owners[i].name;
        qz::sd::SetLogParameters forwarded;
        ASSERT_TRUE(forwarded.ParseFromString(devices[i]->GetReceivedRequests().back().payload));
        ASSERT_EQ(forwarded.parameters_size(), 1);
        EXPECT_EQ(forwarded.parameters(0), "-V4");
    }

    qz::tsy::GetLogParameters::Reply after;
    ASSERT_TRUE(client->Request(qz::tsy::GetLogParameters(), after));
    // Exactly the words of before (verbosity 3, the default, has no word), led by the verbosity.
    std::vector<std::string> expected(before.parameters().begin(), before.parameters().end());
    expected.insert(expected.begin(), "-V4");
    EXPECT_EQ(std::vector<std::string>(after.parameters().begin(), after.parameters().end()), expected);
}

TEST_F(FrontendRequestTest, ASilentDeviceIsWaitedForBoundedlyAndHeardAgainLater) {
    TestSparseDevice slow(*client, "slow");
    ASSERT_TRUE(slow.Register());
    // Its answer comes after the server gave up waiting (15 s).
    slow.SetDelay("qz.sd.SetLogParameters", std::chrono::milliseconds(17000));
    qz::tsy::SetLogParameters request;
    request.add_parameters("-V3");
    qz::tsy::SetLogParameters::Reply reply;
    ASSERT_TRUE(client->Request(request, reply));
    EXPECT_TRUE(server.WaitForStderr("Failed to send log parameters to slow", std::chrono::seconds(30)));

    // The next exchange with the device starts clean: it is answered, nothing more fails.
    ASSERT_TRUE(client->Request(request, reply));
    qz::tsy::Ping::Reply pong;
    ASSERT_TRUE(client->Request(qz::tsy::Ping(), pong, 30000));
    EXPECT_EQ(slow.CountRequests("qz.sd.SetLogParameters"), 2u) << server.ReadStderr();
    const std::string errors = server.ReadStderr();
    size_t first = errors.find("Failed to send log parameters to slow");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(errors.find("Failed to send log parameters to slow", first + 1), std::string::npos) << errors;
}

TEST_F(FrontendRequestTest, KillServerStopsEverythingBeforeItsReply) {
    // Three devices of one device application and one of none: two stop notices in all.
    std::vector<std::unique_ptr<TestSparseDevice>> devices;
    for (const char* name : {"one", "two", "three"}) {
        devices.push_back(std::make_unique<TestSparseDevice>(*client, name));
        devices.back()->deviceApplicationId = 42;
        ASSERT_TRUE(devices.back()->Register());
    }
    devices.push_back(std::make_unique<TestSparseDevice>(*client, "alone"));
    ASSERT_TRUE(devices.back()->Register());

    EventSubscriber events(client->GetContext(), client->GetServerEventAddress(), "qz.tsy.");
    ASSERT_TRUE(events.WaitUntilLive("qz.tsy.HelloEvent"));
    qz::tsy::KillServer::Reply reply;
    ASSERT_TRUE(client->Request(qz::tsy::KillServer(), reply));
    // The reply comes once the server is out of the registry.
    ServerDescriptor entry;
    EXPECT_FALSE(server.GetRegistry().FindServerByAddress(server.GetAddress(), entry, 3000));
    qz::tsy::ServerStoppingEvent stopping;
    EXPECT_TRUE(events.WaitFor(stopping));

    int code = 1;
    ASSERT_TRUE(server.WaitForExit(code));
    EXPECT_EQ(code, 0);
    // The notices left before the reply; the devices may read them a little later.
    auto notices = [&] {
        size_t total = 0;
        for (const auto& device : devices) {
            total += device->CountRequests("qz.sd.NotifyServerStopping");
        }
        return total;
    };
    EXPECT_TRUE(testsupport::WaitFor([&] { return notices() >= 2; }));
    EXPECT_EQ(notices(), 2u);
    EXPECT_EQ(devices[3]->CountRequests("qz.sd.NotifyServerStopping"), 1u);
    TestClient late(server.GetAddressText());
    EXPECT_EQ(late.RequestError(qz::tsy::Ping(), 300), "<no answer>");
}

}  // namespace
