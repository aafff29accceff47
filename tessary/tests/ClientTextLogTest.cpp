// What a careless or hostile client can do to the server's log, against the real server: a log
// file named over the wire stays in the log directory, and text a client chose (type names,
// device names) is logged on one line, escaped and cut.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <zmq.hpp>

#include "PathUtils.h"
#include "TestClient.h"
#include "TestServer.h"
#include "TestSupport.h"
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
            const std::string typeName(64u << 20, 'x');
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
                [&] { return testclient::ReadFile(logPath).find("[cut: 67108864 bytes]") != std::string::npos; }));
        }
    }
    // The server still serves, and neither its log nor its console holds the name.
    TestClient next(server.GetAddressText());
    qz::tsy::Ping::Reply pong;
    EXPECT_TRUE(next.Request(qz::tsy::Ping(), pong));
    EXPECT_LT(SizeOf(logPath), 1 << 20);
    EXPECT_LT(server.ReadStderr().size(), 1u << 20);
}
