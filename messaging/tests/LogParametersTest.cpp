// The start-up log file and the get/set log-parameter requests over a real request/reply pipe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FileLogHandler.h"
#include "LogCapture.h"
#include "LogParameters.h"
#include "Logger.h"
#include "LoggingOptions.h"
#include "MessageUtils.h"
#include "PathUtils.h"
#include "TestPipes.h"
#include "ZMQMessage.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

using namespace testpipes;

namespace {

// Reads the whole file into a string through its stream buffer; a file that cannot be opened gives
// an empty string, so a find() on the result returns npos and the calling expectation fails.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Looks up the logger's handler for the file target and downcasts it; the result is null when no
// file handler is installed and also when the handler found is of another type, which is why tests
// assert non-null before using it.
std::shared_ptr<FileLogHandler> FileHandler() {
    return std::dynamic_pointer_cast<FileLogHandler>(GetLogger().FindHandler(LogHandler::kTargetFile));
}

}  // namespace

class StartupLogTest : public ::testing::Test {
protected:
    // Reset(true) at both ends keeps handlers, filters and verbosity set by one test from reaching
    // the next, since GetLogger() hands every test the same logger.
    void SetUp() override { GetLogger().Reset(true); }
    void TearDown() override {
        // The variable is removed so a test that never sets it, such as the default-log test, does
        // not inherit the directory of an earlier one.
        unsetenv("TSY_TEST_DIR");
        GetLogger().Reset(true);
    }
    // A fresh temporary directory per test; tests point TSY_TEST_DIR at it so the start-up log
    // lands there.
    testsupport::TempDir dir;
};

TEST_F(StartupLogTest, TestDirectoryLogIsOpenedAtOnceAndAnnouncedOnStandardError) {
    // With TSY_TEST_DIR set and no file handler installed after the reset, SetUpFileLogging is
    // expected to open TSYTests.log inside that directory.
    setenv("TSY_TEST_DIR", dir.Path().c_str(), 1);
    ::testing::internal::CaptureStderr();
    // Standard error is captured only around this call, so the "Logging to" announcement checked
    // below is the one this call printed.
    SetUpFileLogging();
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, FileHandler());
    EXPECT_EQ(dir.Path() + "/TSYTests.log", FileHandler()->GetPath());
    // The banner is read from disk, which shows the file was written when logging was set up and
    // not on first use.
    EXPECT_NE(std::string::npos, ReadFile(dir / "TSYTests.log").find(" started logging at ")) << "banner written";
    EXPECT_NE(std::string::npos, stderrText.find("Logging to " + dir.Path() + "/TSYTests.log")) << stderrText;
    EXPECT_FALSE(GetLogger().GetFilter()) << "the start-up filter is gone again";
}

TEST_F(StartupLogTest, ALogFileChosenOnTheCommandLineIsKept) {
    setenv("TSY_TEST_DIR", dir.Path().c_str(), 1);
    // GetFileHandler creates a file handler when none exists; setting its path here plays the part
    // of a log file chosen on the command line, which SetUpFileLogging must keep instead of
    // switching to TSYTests.log.
    GetLogger().GetFileHandler(LogHandler::kTargetFile)->SetPath(dir / "chosen.log");
    SetUpFileLogging();
    EXPECT_EQ(dir / "chosen.log", FileHandler()->GetPath());
    EXPECT_NE(std::string::npos, ReadFile(dir / "chosen.log").find(" started logging at "));
}

TEST_F(StartupLogTest, WithoutAFileHandlerTheDefaultLogIsUsed) {
    // As after -V-f on the command line: the server logs to a file all the same.
    ASSERT_EQ(nullptr, GetLogger().FindHandler(LogHandler::kTargetFile));
    // TSY_TEST_DIR is not set here, so the handler that SetUpFileLogging installs itself writes
    // its banner to the real default log path, not into dir.
    SetUpFileLogging();
    ASSERT_NE(nullptr, FileHandler());
    EXPECT_EQ(GetDefaultLogFilePath(), FileHandler()->GetPath());
    EXPECT_NE(std::string::npos, ReadFile(GetDefaultLogFilePath()).find(" started logging at "));
}

// A client asking the server's request/reply pipe, the server answering through the handlers.
class LogParameterRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        GetLogger().Reset(true);
        // Each test starts with a file handler on dir/server.log, so log-file words sent over the
        // wire are judged against that file's directory.
        GetLogger().GetFileHandler(LogHandler::kTargetFile)->SetPath(dir / "server.log");
        // A fresh loopback address per fixture lets this server and client pair up without meeting
        // pipes of other tests.
        MessageAddress address = UniqueLoopback("log");
        // The server binds and the client connects to the same address; both pipes come from the
        // provider of test and are only held here as raw pointers, never deleted by the fixture.
        server = test.Provider().GetRequestReplyServer(address, "server");
        client = test.Provider().GetRequestReplyClient(address, "client");
        ASSERT_NE(nullptr, server);
        ASSERT_NE(nullptr, client);
    }
    void TearDown() override { GetLogger().Reset(true); }

    // Sends the words and returns the error text, or "" for the empty reply.
    std::string Set(const std::vector<std::string>& words) {
        // Each word becomes one entry of the repeated parameters field, in order; an empty list
        // sends a request with no parameters.
        qz::tsy::SetLogParameters request;
        for (const std::string& word : words) {
            request.add_parameters(word);
        }
        EXPECT_TRUE(MessageUtils::Send(client, request, 1000));
        // The server side runs in this same thread: the request is already queued, so Answer can
        // receive it, run the handler and then read the reply.
        return Answer(HandleSetLogParameters);
    }

    // Receives one request on the server with a 5000 ms limit, passes it to the given handler, and
    // reads the client's answer, which may be a SetLogParameters reply or an Error; a missing
    // request reaches the handler as a null pointer and the expectations report it.
    std::string Answer(bool (*handler)(AMessagePipeRequestReply*, const AMessage*)) {
        std::unique_ptr<AMessage> received = server->ReceiveNext(5000, nullptr);
        EXPECT_NE(nullptr, received);
        EXPECT_TRUE(handler(server, received.get()));
        // Both candidates go to ReceiveOneOf; only the one whose type matches the received message
        // gets filled.
        qz::tsy::SetLogParameters::Reply reply;
        qz::tsy::Error error;
        EXPECT_TRUE(MessageUtils::ReceiveOneOf(client, reply, error, 5000));
        // The Error's required message text is absent unless the Error was the message received,
        // so IsInitialized tells an error reply from the empty success reply.
        return error.IsInitialized() ? error.message() : "";
    }

    // Same round trip for GetLogParameters, but the reply is read with Receive alone, so an Error
    // answer fails the expectation and yields an empty list.
    std::vector<std::string> Get() {
        EXPECT_TRUE(MessageUtils::Send(client, qz::tsy::GetLogParameters(), 1000));
        std::unique_ptr<AMessage> received = server->ReceiveNext(5000, nullptr);
        EXPECT_NE(nullptr, received);
        EXPECT_TRUE(HandleGetLogParameters(server, received.get()));
        qz::tsy::GetLogParameters::Reply reply;
        EXPECT_TRUE(MessageUtils::Receive(client, reply, 5000));
        // Copies the repeated field into a vector so whole lists can be compared in order with
        // EXPECT_EQ.
        return std::vector<std::string>(reply.parameters().begin(), reply.parameters().end());
    }

    // Directory of the absolute server.log path; the cases build expected paths as this plus a
    // bare file name, so the returned text must end in its separator.
    std::string LogDirectory() { return GetDirectoryName(GetAbsolutePath(dir / "server.log")); }

    // dir is declared before test, so test, with its context and pipes, is destroyed before the
    // temporary directory.
    testsupport::TempDir dir;
    TestContext test;
    AMessagePipeRequestReply* server = nullptr;
    AMessagePipeRequestReply* client = nullptr;
};

TEST_F(LogParameterRequestTest, GetAnswersTheLoggingWordsAndEveryLogFile) {
    // The expected answer is the logger's own argument words followed by one --logfile pair for
    // the file handler set up in SetUp.
    std::vector<std::string> expected = GetLoggingArguments(GetLogger());
    expected.push_back("--logfile");
    expected.push_back(dir / "server.log");
    EXPECT_EQ(expected, Get());

    GetLogger().Reset(true);
    // After a bare reset this call only creates a handler at the default path; the answer then
    // holds no verbosity words, just -Vf and the --logfile pair.
    GetLogger().GetFileHandler(LogHandler::kTargetFile);
    EXPECT_EQ((std::vector<std::string>{"-Vf", "--logfile", GetDefaultLogFilePath()}), Get())
        << "a default server";
}

TEST_F(LogParameterRequestTest, SetAppliesOptionsOrAnswersTheirComplaints) {
    // As separate words, "-V" takes "5" as its argument; success comes back as the empty reply.
    EXPECT_EQ("", Set({"-V", "5"}));
    EXPECT_EQ(5, GetLogger().GetVerbosity());

    // Verbosity is set to 3 first so the refused "-V-5" can be seen to leave it untouched; the
    // complaint is both returned as the Error text and logged.
    GetLogger().SetVerbosity(3);
    LogCapture log;
    EXPECT_EQ("Using '-' with log level makes no sense in -V-5", Set({"-V-5"}));
    EXPECT_EQ(3, GetLogger().GetVerbosity());
    EXPECT_TRUE(log.Contains("Using '-' with log level makes no sense in -V-5"));

    // An empty request is accepted and changes neither the verbosity nor the log file.
    EXPECT_EQ("", Set({}));
    EXPECT_EQ(3, GetLogger().GetVerbosity());
    EXPECT_EQ(dir / "server.log", FileHandler()->GetPath());
}

TEST_F(LogParameterRequestTest, APayloadThatDoesNotDecodeChangesNothing) {
    // A raw ZMQMessage skips MessageUtils encoding, so the server receives the right type name
    // with a payload that cannot be parsed.
    ZMQMessage broken;
    broken.SetTypeName("qz.tsy.SetLogParameters");
    broken.GetPayload().rebuild("\x0a\x05-V", 4);  // a field longer than the payload
    ASSERT_TRUE(client->SendNext(&broken, 1000, nullptr));
    // The handler still returns true and answers with an Error naming the request type instead of
    // applying anything.
    EXPECT_EQ("invalid qz.tsy.SetLogParameters request", Answer(HandleSetLogParameters));
    // The value left by Reset(true) in SetUp must survive, showing nothing from the broken payload
    // was applied.
    EXPECT_EQ(3, GetLogger().GetVerbosity());
}

TEST_F(LogParameterRequestTest, LogFilesNamedOverTheWireStayInTheLogDirectory) {
    const std::string logDirectory = LogDirectory();
    struct Case {
        std::vector<std::string> words;
        std::string path;  // empty: refused, path unchanged
    };
    // An empty path marks refusal. Bare names land in the log directory, and an absolute name
    // inside it is kept. Refused are: paths outside it, the = form, climbing with "..",
    // subdirectories, and a bad path that comes after valid words.
    const Case cases[] = {
        {{"-Vf", "other.log"}, logDirectory + "other.log"},
        {{"--logfile", "third.log"}, logDirectory + "third.log"},
        {{"-V", "4", "-Vf", logDirectory + "fourth.log"}, logDirectory + "fourth.log"},
        {{"-Vf", "/etc/evil.log"}, ""},
        {{"--logfile", "../up.log"}, ""},
        {{"--logfile", "sub/dir.log"}, ""},
        {{"-Vf", ".."}, ""},
        {{"--logfile=/tmp/x.log"}, ""},
        {{"--verbosity", "4", "-Vf", "/tmp/y.log"}, ""},
    };
    for (const Case& c : cases) {
        // State is read before each case because the cases run in order against one server and
        // every accepted case moves the file, so a refusal must leave the previous case's path.
        std::string before = FileHandler()->GetPath();
        int verbosity = GetLogger().GetVerbosity();
        std::string error = Set(c.words);
        if (c.path.empty()) {
            // c.words.back() is the path word in every case, which labels a failure by the file it
            // named.
            EXPECT_NE("", error) << c.words.back();
            EXPECT_EQ(before, FileHandler()->GetPath()) << c.words.back();
            // In the "--verbosity 4" case this shows a request with one refused path applies none
            // of its other words either.
            EXPECT_EQ(verbosity, GetLogger().GetVerbosity()) << "nothing applied: " << c.words.back();
        } else {
            EXPECT_EQ("", error) << c.words.back();
            EXPECT_EQ(c.path, FileHandler()->GetPath());
        }
    }
    // Option arguments are no paths: a verbosity word is taken as it is.
    EXPECT_EQ("", Set({"--verbosity", "2"}));
    EXPECT_EQ(2, GetLogger().GetVerbosity());
}
