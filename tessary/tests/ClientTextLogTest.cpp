// What a careless or hostile client can do to the server's log, against the real server: a log
// file named over the wire stays in the log directory, text a client chose (type names, device,
// application and block names, serials) is logged on one line, escaped and cut, and warnings that
// a client can repeat at will are logged a few at a time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "AMessagePipeProvider.h"
#include "MessageUtils.h"
#include "PathUtils.h"
#include "ServerRegistry.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "sharedmemorymanager.pb.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

using testclient::TestClient;
using testclient::TestServer;

// The log file the server reports: the word after "--logfile".
std::string LogFileOf(TestClient& client) {
    qz::tsy::GetLogParameters::Reply reply;
    if (!client.Request(qz::tsy::GetLogParameters(), reply)) {
        return "<no answer>";
    }
    for (int i = 0; i + 1 < reply.parameters_size(); ++i) {
        if (reply.parameters(i) == "--logfile") {
            return reply.parameters(i + 1);
        }
    }
    return "<no log file>";
}

std::string SetLogParameters(TestClient& client, const std::vector<std::string>& words) {
    qz::tsy::SetLogParameters request;
    for (const std::string& word : words) {
        request.add_parameters(word);
    }
    qz::tsy::SetLogParameters::Reply reply;
    std::unique_ptr<AMessage> answer = client.Exchange(request);
    if (client.Decode(answer.get(), reply)) {
        return "";
    }
    return client.ErrorText(answer.get());
}

bool Exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

off_t SizeOf(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

std::string Printable(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += "[" + word + "]";
    }
    return text;
}

// The lines of a log file.
std::vector<std::string> LinesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream log(testclient::ReadFile(path));
    std::string line;
    while (std::getline(log, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Text that would start a log line of its own if it were written as it is.
std::string Planted(const std::string& before, int number) {
    return before + "\nW [Planted.cpp:" + std::to_string(number) + "] planted " + std::to_string(number);
}

}  // namespace

TEST(ClientTextLogTest, ALogFileNamedOverTheWireNeverLeavesTheLogDirectory) {
    // The server runs in a directory of its own: an empty log-file name would make it the log
    // directory, and ".profile" would then be planted there.
    testsupport::TempDir workingDirectory;
    TestServer server;
    server.SetWorkingDirectory(workingDirectory.Path());
    ASSERT_TRUE(server.Start()) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    const std::string logDirectory = GetDirectoryName(LogFileOf(client));
    ASSERT_FALSE(logDirectory.empty());

    struct Case {
        std::vector<std::string> words;
        bool accepted;
    };
    const Case cases[] = {
        {{"--logfile="}, false},
        {{"--logfile=.profile"}, false},
        {{"--logfile", ".profile"}, false},
        {{"-Vf", ".bashrc"}, false},
        {{"-Vf", ""}, false},
        {{"--logfile", ""}, false},
        {{"-Vf", "a\nb.log"}, false},
        {{"--logfile=x\r.log"}, false},
        {{"-V", "4\n"}, false},
        {{"--logfile", workingDirectory.Path() + "/server.log"}, false},
        {{"-V-f", "-Vf"}, true},
        {{"--logfile=chosen.log"}, true},
        {{"-Vf", "other.log", "-V", "3"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Printable(c.words));
        std::string error = SetLogParameters(client, c.words);
        if (c.accepted) {
            EXPECT_EQ("", error);
        } else {
            EXPECT_NE("", error);
            EXPECT_NE(std::string::npos, error.find("log ")) << "a clear reason: " << error;
        }
        std::string path = LogFileOf(client);
        EXPECT_EQ(logDirectory, GetDirectoryName(GetAbsolutePath(path))) << path;
    }
    EXPECT_EQ(logDirectory + "other.log", LogFileOf(client));
    for (const std::string& directory : {workingDirectory.Path() + "/", server.GetHomeDirectory() + "/", logDirectory}) {
        EXPECT_FALSE(Exists(directory + ".profile")) << directory;
        EXPECT_FALSE(Exists(directory + ".bashrc")) << directory;
    }
    EXPECT_FALSE(Exists(workingDirectory.Path() + "/server.log"));
}

TEST(ClientTextLogTest, TextAClientChoseIsLoggedOnOneLineEscaped) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-V-b"})) << server.ReadStderr();  // unbuffered: lines reach the file at once
    TestClient client(server.GetAddressText());
    const std::string logPath = LogFileOf(client);

    std::unique_ptr<AMessage> answer = client.ExchangeRaw("qz.tsy.Nothing\nE [Planted.cpp:1] planted one", "");
    EXPECT_EQ("unhandled request: qz.tsy.Nothing\\nE [Planted.cpp:1] planted one", client.ErrorText(answer.get()));

    qz::tsy::AddChannelMappings mappings;
    qz::tsy::DeviceAndChannel* pair = mappings.add_mappings();
    pair->set_device_name("device\r\nW [Planted.cpp:2] planted two");
    pair->set_channel_name("channel\x1b[2J");
    EXPECT_NE("", client.RequestError(mappings));

    ASSERT_TRUE(testsupport::WaitFor([&] {
        std::string log = testclient::ReadFile(logPath);
        return log.find("planted one") != std::string::npos && log.find("planted two") != std::string::npos;
    })) << testclient::ReadFile(logPath);
    std::istringstream log(testclient::ReadFile(logPath));
    std::string line;
    while (std::getline(log, line)) {
        if (line.find("planted") != std::string::npos) {
            EXPECT_TRUE(line.find("\\nE [Planted.cpp:1] planted one") != std::string::npos ||
                        line.find("\\r\\nW [Planted.cpp:2] planted two") != std::string::npos)
                << "a line of its own: " << line;
        }
        EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
    }
}

TEST(ClientTextLogTest, AHugeTypeNameIsNotLoggedWhole) {
    TestServer server;
    ASSERT_TRUE(server.Start({"-V-b"})) << server.ReadStderr();
    const std::string logPath = [&] {
        TestClient client(server.GetAddressText());
        return LogFileOf(client);
    }();
    {
        // A bare socket sends the name without copies of its own: the test stays light on a busy
        // machine.
        zmq::context_t context(1);
        zmq::socket_t raw(context, zmq::socket_type::req);
        raw.set(zmq::sockopt::linger, 0);
        raw.set(zmq::sockopt::rcvtimeo, 60000);
        raw.connect("tcp://127.0.0.1:" + std::to_string(server.GetPort()));
        {
            // Just under the bound on a request's size, which counts its routing envelope too.
            const std::string typeName((64u << 20) - 64, 'x');
            raw.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
            raw.send(zmq::buffer(typeName), zmq::send_flags::sndmore);
            raw.send(zmq::buffer(std::string()), zmq::send_flags::none);
        }
        std::vector<std::string> answer;
        zmq::message_t frame;
        while (raw.recv(frame, zmq::recv_flags::none)) {
            answer.push_back(frame.to_string());
            if (!frame.more()) {
                break;
            }
        }
        if (!answer.empty()) {
            // Answered (not dropped for its size): the answer and the log show a cut name.
            ASSERT_EQ(answer.size(), 3u);
            EXPECT_EQ(answer[1], "qz.tsy.Error");
            EXPECT_LT(answer[2].size(), 4096u);
            EXPECT_TRUE(testsupport::WaitFor(
                [&] { return testclient::ReadFile(logPath).find("[cut: 67108800 bytes]") != std::string::npos; }));
        }
    }
    // The server still serves, and neither its log nor its console holds the name.
    TestClient next(server.GetAddressText());
    qz::tsy::Ping::Reply pong;
    EXPECT_TRUE(next.Request(qz::tsy::Ping(), pong));
    EXPECT_LT(SizeOf(logPath), 1 << 20);
    EXPECT_LT(server.ReadStderr().size(), 1u << 20);
}

TEST(ClientTextLogTest, ClientTextOnEverySurfaceIsLoggedEscapedAndCutAndRepeatsAreLimited) {
    TestServer server;
    // Verbose and unbuffered: the connect and purge lines are verbose, and reach the file at once.
    ASSERT_TRUE(server.Start({"-V4-b", "-P", "0"})) << server.ReadStderr();
    TestClient client(server.GetAddressText());
    const std::string logPath = LogFileOf(client);
    auto logged = [&](const std::string& text) {
        return testsupport::WaitFor([&] { return testclient::ReadFile(logPath).find(text) != std::string::npos; },
                                    std::chrono::seconds(20), std::chrono::milliseconds(20));
    };

    qz::tsy::DisconnectRemoteDevice disconnect;
    disconnect.set_device_id(Planted("serial", 1));
    client.RequestError(disconnect);
    qz::tsy::ConnectRemoteDevice connect;
    connect.set_device_id(Planted("serial", 2));
    connect.set_port(1);
    client.RequestError(connect);
    qz::tsy::CreateServerSharedMemory create;
    create.set_name(Planted("block", 3));
    create.set_size(1ull << 50);  // more than any machine has: the block cannot be made
    create.set_resizable(false);
    client.RequestError(create);
    // An application whose process is gone: the purge takes it away and says so.
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    qz::tsy::RegisterQZSDKApplication application;
    application.set_application_name(Planted("application", 4));
    application.set_pid(static_cast<uint64_t>(gone));
    qz::tsy::RegisterQZSDKApplication::Reply registered;
    EXPECT_TRUE(client.Request(application, registered));
    EXPECT_TRUE(logged("Cleaning up exited/disconnected process 'application"));

    // Modified-memory events of blocks that do not exist, sent as any client can send them.
    ServerDescriptor entry;
    ASSERT_TRUE(server.GetRegistry().FindServerByAddress(server.GetAddress(), entry, 5000));
    AMessagePipeEventSender* events =
        client.GetContext()->GetPipeProvider()->GetEventSender(entry.memoryEventAddress, "", true);
    ASSERT_NE(events, nullptr);
    auto announce = [&](const std::string& block) {
        qz::tsy::SharedMemoryModifiedEvent event;
        event.set_name(block);
        event.set_generation(1);
        event.set_offset(0);
        event.set_size(1);
        return MessageUtils::SendEvent(events, 0, "", event, 1000);
    };
    // Sent until the watcher heard one: the sender connects in the background.
    const std::string huge = Planted("huge", 5) + std::string(1 << 20, 'h');
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return announce(huge) && testclient::ReadFile(logPath).find("planted 5") != std::string::npos; },
        std::chrono::seconds(20), std::chrono::milliseconds(100)));
    const auto floodStart = std::chrono::steady_clock::now();
    const int kFlood = 2000;
    for (int i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(announce("missing." + std::to_string(i)));
    }
    // Once the flood was taken in, a later warning tells how many were left out.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            announce("missing.last");
            return testclient::ReadFile(logPath).find("non-existent memory 'missing.last' (") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200)));
    const auto periods =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count() / 5 + 2;

    EXPECT_TRUE(logged("planted 1"));
    EXPECT_TRUE(logged("planted 2"));
    EXPECT_TRUE(logged("planted 4"));
    size_t warnings = 0;
    for (const std::string& line : LinesOf(logPath)) {
        const size_t planted = line.find("W [Planted.cpp:");
        if (planted != std::string::npos) {
            EXPECT_EQ(planted, line.find("\\nW [Planted.cpp:") + 2) << "a line of its own: " << line.substr(0, 200);
        }
        EXPECT_LT(line.size(), 8192u) << line.substr(0, 200);
        warnings += line.find("non-existent memory 'missing.") != std::string::npos ? 1 : 0;
    }
    RecordProperty("missing_block_warnings", static_cast<int>(warnings));
    EXPECT_LE(warnings, static_cast<size_t>(10 * periods)) << kFlood << " events in " << periods << " periods";
    qz::tsy::Ping::Reply pong;
    EXPECT_TRUE(client.Request(qz::tsy::Ping(), pong));
}
