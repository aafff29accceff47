// The real server program, run as a child process.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CLIProcessor.h"
#include "AMessagePipeProvider.h"
#include "MessageUtils.h"
#include "ServerProcess.h"
#include "TestClient.h"
#include "TestServer.h"
#include "ZMQMessageManager.h"
#include "tsy.pb.h"
#include "tsyevents.pb.h"

namespace {

using tessarytest::ServerEnvironment;
using tessarytest::ServerProcess;
using testsupport::Occurrences;

// Returns the whole file as text, or an empty string when the file cannot be opened, which lets
// the launch test poll for a file that does not exist yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every command line here ends the program before it binds an address or registers, so one
// environment serves all cases.
TEST(ServerProgram, CommandLinesThatEndBeforeTheServerStarts) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        // How many times the full help text is printed on standard output; for example "--help -h
        // -N" prints it twice.
        int helpTexts;
        std::string output;  // expected on standard output or standard error
    };
    const Case cases[] = {
        {{"-h"}, 0, 1, ""},
        {{"--help", "-h", "-N"}, 0, 2, ""},
        {{"-v"}, 0, 0, "Tessary Version: 2.0 (built Nov  8 2019), Protocol: 12"},
        {{"-Vh"}, 0, 0, ""},
        {{"-x"}, 1, 1, "Invalid command"},
        {{"-M", "chan"}, 1, 1, "Invalid channel --> device mapping pair count"},
        {{"-a", "1"}, 1, 1, "Invalid command"},
    };
    // The help text comes from the same CLIProcessor the server is built from, so the count
    // compares the exact text.
    const std::string help = CLIProcessor::GetHelpText();
    ServerEnvironment environment;
    for (const Case& c : cases) {
        // Each case has at least one argument, and the first one names the case in failure
        // messages.
        SCOPED_TRACE(c.arguments.front());
        ProcessResult result = ServerProcess::Run(environment, c.arguments);
        ASSERT_EQ(result.kind, ProcessResult::EXITED);
        EXPECT_EQ(result.code, c.exitCode);
        // rfind from position 0 matches only at the start, so every case, the failing ones too,
        // must begin its output with the "Tessary" line.
        EXPECT_EQ(result.standardOutput.rfind("Tessary\n", 0), 0u) << result.standardOutput;
        EXPECT_EQ(Occurrences(result.standardOutput, help), c.helpTexts);
        // An empty expected text is found at position 0, so those cases check only the exit code
        // and the help count.
        EXPECT_NE((result.standardOutput + result.standardError).find(c.output), std::string::npos);
        // Nothing was started: no manifest read, no address taken.
        EXPECT_EQ(Occurrences(result.standardOutput, "running at"), 0);
        // Only -v prints the version line; every other case, -Vh included, must not.
        if (c.arguments.front() != "-v") {
            EXPECT_EQ(Occurrences(result.standardOutput, "Tessary Version"), 0);
        }
    }
}

// Each case gets a fresh environment, so a leftover registry entry from one case cannot satisfy
// the next.
TEST(ServerProgram, RunsUntilSignalledAndStopsInOrder) {
    struct Case {
        int signalNumber;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {SIGINT, {}},                      // the four default manifests of the data directory
        {SIGTERM, {"-c", "-N", "-P", "0"}},  // no manifest at all
        {SIGHUP, {"-P", "0"}},               // the terminal went away
        {SIGQUIT, {"-P", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signalNumber);
        ServerEnvironment environment;
        ServerProcess server(environment, c.arguments);
        // WaitUntilRegistered also returns false when the process ends first, so a crash at start
        // stops the case here.
        ASSERT_TRUE(server.WaitUntilRegistered());
        ServerDescriptor entry;
        ASSERT_TRUE(server.FindEntry(entry));
        EXPECT_EQ(entry.name, "custom");
        EXPECT_EQ(entry.protocol, 12);
        EXPECT_EQ(entry.minimumProtocol, 12);
        // Both event addresses are published in the entry; the heartbeat test subscribes to the
        // first one.
        EXPECT_FALSE(entry.heartbeatAddress.IsEmpty());
        EXPECT_FALSE(entry.memoryEventAddress.IsEmpty());

        ASSERT_TRUE(server.Signal(c.signalNumber));
        ProcessResult result = server.WaitForExit();
        ASSERT_EQ(result.kind, ProcessResult::EXITED) << result.standardError;
        EXPECT_EQ(result.code, 0);
        const std::string& out = result.standardOutput;
        // One "Exiting" line per stop. Checking the count here also covers the order checks below,
        // where a missing line would give npos and compare greater than any position.
        EXPECT_EQ(Occurrences(out, "Exiting"), 1);
        size_t running = out.find("Server 'custom' running at " + environment.Address().ToString());
        size_t exiting = out.find("Exiting");
        size_t down = out.find("Tessary Shutting Down");
        EXPECT_NE(running, std::string::npos) << out;
        EXPECT_LT(running, exiting);
        EXPECT_LT(exiting, down);
        // The server left the registry on its way out.
        EXPECT_FALSE(GetServerRegistry().FindServerByAddress(environment.Address(), entry, 1000));
    }
}

// A channel without a ChannelName must fail the whole start with exit code 255 before the server
// registers.
TEST(ServerProgram, ManifestThatFailsEndsTheStart) {
    ServerEnvironment environment;
    environment.WriteDataFile("broken.json", R"({"ManifestType": "TSYChannel", "Channels": [{"ChannelType": "Vec3"}]})");
    // -m names the manifest by full path; the broken file sits next to the copied default
    // manifests.
    ProcessResult result = ServerProcess::Run(environment, {"-m", environment.DataDirectory() + "/broken.json"});
    ASSERT_EQ(result.kind, ProcessResult::EXITED);
    EXPECT_EQ(result.code, 255);
    const std::string errors = result.standardError;
    EXPECT_NE(errors.find("Channel does not contain the required ChannelName string field"), std::string::npos);
    EXPECT_NE(errors.find("Failed to load manifest " + environment.DataDirectory() + "/broken.json"), std::string::npos);
    EXPECT_NE(errors.find("Failed to Initialize the Tessary"), std::string::npos);
    ServerDescriptor entry;
    // The failed start left no entry for the environment's address.
    EXPECT_FALSE(GetServerRegistry().FindServerByAddress(environment.Address(), entry, 1000));
}

// A second server from the same environment has the same address and name, so the registry check
// refuses it while the first is registered.
TEST(ServerProgram, SecondServerOnTheSameAddressIsRefused) {
    ServerEnvironment environment;
    ServerProcess first(environment);
    ASSERT_TRUE(first.WaitUntilRegistered());

    // Run waits up to thirty seconds, so the refused server must exit on its own.
    ProcessResult second = ServerProcess::Run(environment, {});
    ASSERT_EQ(second.kind, ProcessResult::EXITED);
    EXPECT_EQ(second.code, 255);
    EXPECT_NE(second.standardError.find("A server is already running with this name or address ('custom' at " +
                                        environment.Address().ToString() + ")"),
              std::string::npos)
        << second.standardError;
    // The match is case-sensitive, and this path prints "initialize" in lower case, unlike the
    // manifest failure.
    EXPECT_NE(second.standardError.find("Failed to initialize the Tessary"), std::string::npos);

    ServerDescriptor entry;
    // The refused start left the first server's entry in place.
    EXPECT_TRUE(first.FindEntry(entry));
    ASSERT_TRUE(first.Signal(SIGTERM));
    EXPECT_EQ(first.WaitForExit().code, 0);
}

TEST(ServerProgram, AnswersRequestsAndPublishesHeartbeats) {
    ServerEnvironment environment;
    ServerProcess server(environment);
    ASSERT_TRUE(server.WaitUntilRegistered());
    ServerDescriptor entry;
    ASSERT_TRUE(server.FindEntry(entry));

    AMessageContext* context = ZMQMessageManager::GetInstance().GetOrCreateContext(environment.Address());
    AMessagePipeProvider* provider = context->GetPipeProvider();
    AMessagePipeEventListener* heartbeats = provider->GetEventListener(entry.heartbeatAddress, "", true);
    ASSERT_NE(heartbeats, nullptr);
    heartbeats->Subscribe("qz.tsy.ServerHeartbeat");
    qz::tsy::ServerHeartbeat heartbeat;
    // Each try waits 100 ms for a heartbeat, and WaitFor repeats until its time-out, since the
    // first heartbeat can come some time after the subscription.
    ASSERT_TRUE(testsupport::WaitFor([&] { return MessageUtils::Receive(heartbeats, heartbeat, 100); }));
    EXPECT_EQ(heartbeat.address(), environment.Address().ToString());

    // A request of a type no handler serves is answered with an error naming it, and the next
    // request is served as well.
    AMessagePipeRequestReply* client = provider->GetRequestReplyClient(environment.Address(), "");
    ASSERT_NE(client, nullptr);
    // Two rounds: the error reply to the first request must leave the request-reply exchange
    // usable for the second.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(MessageUtils::Send(client, heartbeat, 5000));
        qz::tsy::Error error;
        ASSERT_TRUE(MessageUtils::Receive(client, error, 5000));
        EXPECT_EQ(error.message(), "unhandled request: qz.tsy.ServerHeartbeat");
    }

    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitForExit().code, 0);
}

// The entry is removed from outside the server, which finds it missing at a later registry check,
// registers again and says so on standard error.
TEST(ServerProgram, RegistersAgainWhenItsEntryIsRemoved) {
    ServerEnvironment environment;
    ServerProcess server(environment);
    ASSERT_TRUE(server.WaitUntilRegistered());
    ServerDescriptor entry;
    ASSERT_TRUE(server.FindEntry(entry));
    ASSERT_TRUE(GetServerRegistry().RemoveServer(entry, 1000));
    // FindEntry also compares the pid, so the entry that comes back must belong to this same
    // process.
    EXPECT_TRUE(testsupport::WaitFor([&] { return server.FindEntry(entry); }));
    ASSERT_TRUE(server.Signal(SIGINT));
    ProcessResult result = server.WaitForExit();
    EXPECT_EQ(result.code, 0);
    EXPECT_NE(result.standardError.find("was purged but is still alive, re-registering"), std::string::npos);
}

// A device application that writes the words it was started with, one per line, and then waits
// to be stopped.
const char kApplicationScript[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > args.tmp && echo $$ > pid.tmp && mv args.tmp args.txt && mv pid.tmp pid.txt\n"
    "exec sleep 60\n";

TEST(ServerProgram, LaunchesAutoLaunchApplicationsAndKillsThemAtShutdown) {
    // Stopped by a terminal that closed as by any other stop signal.
    for (int signalNumber : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        ServerEnvironment environment;
        // The script and the files it writes are all inside the scratch directory that is removed
        // with the environment.
        const std::string script = environment.Scratch() / "simapp.sh";
        std::ofstream(script) << kApplicationScript;
        // Owner read, write and execute, so the server can run the script directly.
        chmod(script.c_str(), 0700);
        // Replaces the default application manifest: Sim is launched at start with a word that
        // contains a space; Manual has no AutoLaunch and must never be launched.
        environment.WriteDataFile("DeviceApplicationManifest.json", R"({"ManifestType": "TSYDeviceApplication",
            "DeviceApplications": [{"ApplicationName": "Sim", "AutoLaunch": true,
                                    "LaunchCommand": [")" + script + R"(", "two words", "-x"]},
                                   {"ApplicationName": "Manual", "LaunchCommand": "/bin/false"}]})");
        ServerProcess server(environment);
        ASSERT_TRUE(server.WaitUntilRegistered());
        const std::string pidFile = environment.Scratch() / "pid.txt";
        // The script renames args.txt into place before pid.txt, so once pid.txt has content,
        // args.txt is complete.
        ASSERT_TRUE(testsupport::WaitFor([&] { return !ReadFile(pidFile).empty(); }));
        // Its launch words, the words that give it the server's logging settings, then its label and name.
        const std::string words = ReadFile(environment.Scratch() / "args.txt");
        // printf writes each argument on its own line, so "two words" on one line shows it reached
        // the script as a single word.
        const std::string first = "two words\n-x\n";
        const std::string last = "--override-app-label\nSim\n--app-name\nSim\n";
        // Keeps the substr below from starting at a position that wrapped below zero.
        ASSERT_GE(words.size(), first.size() + last.size()) << words;
        EXPECT_EQ(words.substr(0, first.size()), first) << words;
        EXPECT_EQ(words.substr(words.size() - last.size()), last) << words;
        uint32_t applicationPid = static_cast<uint32_t>(std::stoul(ReadFile(pidFile)));
        // A Process made from a pid is used here only to ask whether that process is alive.
        EXPECT_TRUE(Process(applicationPid).IsRunning());

        ASSERT_TRUE(server.Signal(signalNumber));
        ProcessResult result = server.WaitForExit();
        EXPECT_EQ(result.code, 0);
        EXPECT_NE(result.standardOutput.find("Device App Sim set to auto launch, launching"), std::string::npos);
        // Nothing at all is logged about the application that is not set to auto launch.
        EXPECT_EQ(result.standardOutput.find("Device App Manual"), std::string::npos);
        EXPECT_NE(result.standardOutput.find("Killing launched process " + std::to_string(applicationPid)),
                  std::string::npos);
        // The kill may take effect a little after the server's exit, hence the wait.
        EXPECT_TRUE(testsupport::WaitFor([&] { return !Process(applicationPid).IsRunning(); }));
    }
}

// Writes to a pipe whose read end is closed fail (and raise SIGPIPE where it is not ignored), so
// each write to the redirected stream is a failure the server must live through.
TEST(ServerProgram, KeepsServingWhenTheReaderOfItsConsoleIsGone) {
    // `tessary | tee` after tee ended: every line the server writes there fails. The server must
    // go on serving, still log to its file, and stop cleanly.
    for (int stream : {1, 2}) {
        SCOPED_TRACE(stream == 1 ? "standard output" : "standard error");
        testclient::TestServer server;
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // Closing the read end before launch means even the first line written there fails.
        close(ends[0]);  // the reader is gone before the first line
        server.RedirectOutput(stream, ends[1]);
        const bool launched = server.Launch({"-V", "4", "-P", "0"});
        // The child holds its own copy of the write end, so this process drops its copy once the
        // launch is done.
        close(ends[1]);
        ASSERT_TRUE(launched);
        ServerDescriptor entry;
        // The result of this wait is not used; the two assertions after it decide whether the
        // server runs and registered.
        testsupport::WaitFor(
            [&] {
                return !server.IsRunning() ||
                       server.GetRegistry().FindServerByAddress(server.GetAddress(), entry, 1000);
            },
            std::chrono::seconds(20));
        // On failure the captured output shows why the server ended.
        ASSERT_TRUE(server.IsRunning()) << server.ReadStdout() << server.ReadStderr();
        ASSERT_TRUE(server.GetRegistry().FindServerByAddress(server.GetAddress(), entry, 1000));

        testclient::TestClient client(server.GetAddressText());
        // A request the server does not know: logged on both streams (verbose and error lines).
        std::unique_ptr<AMessage> answer = client.ExchangeRaw("qz.tsy.NoSuchRequest", "");
        EXPECT_EQ(client.ErrorText(answer.get()), "unhandled request: qz.tsy.NoSuchRequest");
        qz::tsy::Ping::Reply pong;
        EXPECT_TRUE(client.Request(qz::tsy::Ping(), pong));
        EXPECT_TRUE(server.IsRunning());

        // Stop signals the server and yields its exit code, which must be 0 although its console
        // writes kept failing.
        EXPECT_EQ(server.Stop(SIGTERM), 0);
        EXPECT_FALSE(server.GetRegistry().FindServerByAddress(server.GetAddress(), entry, 1000));
        // The log file lies under the test server's own home directory, and it must hold lines the
        // console could not take.
        const std::string logFile = ReadFile(server.GetHomeDirectory() + "/.config/qztsy/logfile.txt");
        EXPECT_NE(logFile.find("unhandled request: qz.tsy.NoSuchRequest"), std::string::npos);
        EXPECT_NE(logFile.find("Tessary Shutting Down"), std::string::npos);
    }
}

}  // namespace
