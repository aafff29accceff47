// Requests that carry no fields are served whatever their payload holds, even bytes that are no
// message at all: there is nothing in them to read. Against the real server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TestClient.h"
#include "TestServer.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::TestClient;
using testclient::TestServer;

// Takes the full type name from a default-constructed message; it is the name each request is sent
// under, and with ".Reply" appended it is the expected answer type.
template <typename Request>
std::string NameOf() {
    return Request().GetTypeName();
}

// Sends each listed request once with each payload and expects its normal reply every time;
// afterwards the server, stopped by the last case, must have exited with code 0.
TEST(FieldlessRequestTest, UndecodablePayloadsAreAnsweredNormally) {
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.ReadStderr();
    TestClient client(server.GetAddressText());

    struct Case {
        std::string request;
        // Requests whose handlers this server does not have yet may say so instead.
        bool mayBeUnhandled;
    };
    // Every entry sets mayBeUnhandled to false, so every request here must get its own ".Reply".
    const Case cases[] = {
        {NameOf<qz::tsy::Ping>(), false},
        {NameOf<qz::tsy::GetServerEventAddress>(), false},
        {NameOf<qz::tsy::GetServerDataEventBroadcastAddress>(), false},
        {NameOf<qz::tsy::GetServerHeartbeatEventAddress>(), false},
        {NameOf<qz::tsy::GetDataPath>(), false},
        {NameOf<qz::tsy::GetVersion>(), false},
        {NameOf<qz::tsy::GetProtocolVersion>(), false},
        {NameOf<qz::tsy::GetQZSDKCompatibilityVersion>(), false},
        {NameOf<qz::tsy::GetLogParameters>(), false},
        {NameOf<qz::tsy::GetChannelMappings>(), false},
        {NameOf<qz::tsy::ClearChannelMappings>(), false},
        {NameOf<qz::tsy::ResendLatestChannelData>(), false},
        {NameOf<qz::tsy::GetDeviceInfos>(), false},
        {NameOf<qz::tsy::GetChannelInfos>(), false},
        {NameOf<qz::tsy::GetDevicePruneSettings>(), false},
        {NameOf<qz::tsy::GetDevicePropertyInfo>(), false},
        {NameOf<qz::tsy::GetAvailableDeviceApplications>(), false},
        {NameOf<qz::tsy::GetDeviceApplicationInfos>(), false},
        {NameOf<qz::tsy::GetQZSDKApplicationInfos>(), false},
        // Last: it stops the server.
        {NameOf<qz::tsy::KillServer>(), false},
    };
    // Handed to ExchangeRaw as raw payload bytes, so the server receives them exactly as written.
    const std::string payloads[] = {"\xff\xff\xff", std::string("\x0a\x05x", 3)};
    for (const Case& c : cases) {
        for (const std::string& payload : payloads) {
            // Labels any failure below with the request name and the payload size.
            SCOPED_TRACE(c.request + " with " + std::to_string(payload.size()) + " bytes");
            std::unique_ptr<AMessage> answer = client.ExchangeRaw(c.request, payload);
            // Nothing below can be checked without an answer, so a null one ends the test.
            ASSERT_TRUE(answer != nullptr);
            // Only a case marked mayBeUnhandled may get something other than its reply, and then
            // the error text must name the request.
            if (c.mayBeUnhandled && answer->GetTypeName() != c.request + ".Reply") {
                EXPECT_EQ(client.ErrorText(answer.get()), "unhandled request: " + c.request);
            } else {
                // On failure, the error text shows what the server answered instead.
                EXPECT_EQ(answer->GetTypeName(), c.request + ".Reply") << client.ErrorText(answer.get());
            }
            // The server is gone after KillServer, so its second payload is skipped; as the last
            // case, this also ends the outer loop.
            if (c.request == NameOf<qz::tsy::KillServer>()) {
                break;
            }
        }
    }
    // Starts at -1 so the check below passes only if WaitForExit stores an exit code of 0.
    int code = -1;
    EXPECT_TRUE(server.WaitForExit(code));
    EXPECT_EQ(code, 0);
}

}  // namespace
