// Launching, killing and cleaning up device-application processes.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AMessagePipeProvider.h"
#include "DeviceApplication.h"
#include "EphemeralPort.h"
#include "FileUtils.h"
#include "LogCapture.h"
#include "Logger.h"
#include "LoggingOptions.h"
#include "MessageUtils.h"
#include "StateTestSupport.h"
#include "TestSupport.h"
#include "ZMQMessageManager.h"
#include "sparsedevicerequests.pb.h"

namespace {

using Words = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, which the wait in LaunchedWords relies on
// while pid.txt does not exist yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a new temporary directory and its own TSYState.
class TSYStateProcessTest : public testing::Test {
protected:
    // A program in the test's directory (which is its working directory when launched) that
    // writes its arguments and process id there and then runs `tail`.
    std::string WriteProgram(const std::string& tail) {
        // The script writes to .tmp files and then renames them, args first. Once pid.txt exists,
        // args.txt is therefore complete.
        std::string path = directory / "app.sh";
        std::ofstream(path) << "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" > args.tmp && echo $$ > pid.tmp && mv args.tmp args.txt && "
                               "mv pid.tmp pid.txt\n"
                            << tail << "\n";
        // Owner-only execute permission is enough for the state to run the script as a program.
        chmod(path.c_str(), 0700);
        return path;
    }

    // FromManifest is set because the state refuses to launch any descriptor without it, as
    // LaunchFailures shows.
    DeviceApplicationDescriptor Descriptor(const Words& words) {
        DeviceApplicationDescriptor descriptor;
        descriptor.ApplicationName = "Sim";
        descriptor.LaunchWords = words;
        descriptor.FromManifest = true;
        return descriptor;
    }

    // The words the launched program received, once it wrote them.
    Words LaunchedWords() {
        std::string path = directory / "args.txt";
        // The wait is on pid.txt and not on args.txt, because pid.txt is renamed last.
        EXPECT_TRUE(testsupport::WaitFor([&] { return !ReadFile(directory / "pid.txt").empty(); }));
        std::istringstream lines(ReadFile(path));
        Words words;
        for (std::string line; std::getline(lines, line);) {
            words.push_back(line);
        }
        // Both files are removed so that the next launch's wait cannot see the files from this
        // run.
        std::remove(path.c_str());
        std::remove((directory / "pid.txt").c_str());
        return words;
    }

    testsupport::TempDir directory;
    TSYState state;
};

TEST_F(TSYStateProcessTest, LaunchedProgramGetsItsExactArguments) {
    const std::string program = WriteProgram("exec sleep 30");
    // The logging arguments are expected between the descriptor's own words and the application
    // options.
    const Words logging = GetLoggingArguments(GetLogger());
    struct Case {
        bool noAutoMapping;
        std::string label;
        Words tail;
    };
    // With an empty label, --override-app-label takes the application name "Sim".
    // --no-auto-mapping is added last, and only when it is asked for.
    const Case cases[] = {
        {false, "", {"--override-app-label", "Sim", "--app-name", "Sim"}},
        {true, "Front", {"--override-app-label", "Front", "--app-name", "Sim", "--no-auto-mapping"}},
    };
    for (const Case& c : cases) {
        // "two words" must arrive as one argument, which shows that the launch words are passed
        // without being split again.
        uint32_t pid = state.LaunchDeviceApplication(Descriptor({program, "two words", "-x"}), c.noAutoMapping, c.label);
        ASSERT_NE(pid, 0u);
        EXPECT_TRUE(state.IsLaunchedProcess(pid));
        Words expected = {"two words", "-x"};
        expected.insert(expected.end(), logging.begin(), logging.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(LaunchedWords(), expected);
        // The program would otherwise sleep for 30 seconds, so it is killed before the next case.
        Process(pid).Kill();
    }
}

TEST_F(TSYStateProcessTest, LaunchFailures) {
    LogCapture log;
    const std::string quitter = WriteProgram("exit 3");
    // A descriptor that no manifest gave (an application registered by itself) is never run.
    DeviceApplicationDescriptor selfRegistered = Descriptor({quitter});
    selfRegistered.FromManifest = false;
    EXPECT_EQ(state.LaunchDeviceApplication(selfRegistered, false, ""), 0u);
    EXPECT_EQ(log.Count("Refusing to launch 'Sim': only applications defined in a manifest are launched"), 1);
    // The missing args.txt shows that the script never started.
    EXPECT_FALSE(IsFile(directory / "args.txt"));

    // A program that ends at once is reported with its exit code, and the launch returns 0.
    EXPECT_EQ(state.LaunchDeviceApplication(Descriptor({quitter}), false, ""), 0u);
    EXPECT_EQ(log.Count("Device application '" + quitter + "' exited immediately (exit code 3)"), 1);

    EXPECT_EQ(state.LaunchDeviceApplication(Descriptor({directory / "missing-program"}), false, ""), 0u);
    EXPECT_EQ(log.Count("Failed to launch application process"), 1);

    // Empty launch words leave nothing to run, which is a separate failure with its own message.
    EXPECT_EQ(state.LaunchDeviceApplication(Descriptor({}), false, ""), 0u);
    EXPECT_EQ(log.Count("Failed to launch application process 'Sim' has no program to launch"), 1);
}

// The two requests for the same id lead to one kill, and the unknown id is ignored, in a single
// pass.
TEST_F(TSYStateProcessTest, QueuedKillsHappenOncePerPass) {
    const std::string program = WriteProgram("exec sleep 30");
    uint32_t pid = state.LaunchDeviceApplication(Descriptor({program}), false, "");
    ASSERT_NE(pid, 0u);
    uint32_t id = state.RegisterDeviceApplication(
        std::make_unique<DeviceApplication>(Descriptor({program}), pid, state.FindLaunchedProcess(pid)));
    LogCapture log(kLogLevelVerbose);
    state.QueueDeviceApplicationKill(static_cast<int32_t>(id));
    state.QueueDeviceApplicationKill(static_cast<int32_t>(id));
    state.QueueDeviceApplicationKill(12345);  // no such application
    state.KillPendingDeviceApplications();
    EXPECT_EQ(log.Count("Killing process directly"), 1);
    EXPECT_FALSE(Process(pid).IsRunning());
    // The application stays registered until its end is noticed; a second kill finds it dead.
    state.QueueDeviceApplicationKill(static_cast<int32_t>(id));
    state.KillPendingDeviceApplications();
    EXPECT_EQ(log.Count("App process already dead"), 1);
    // Each pass empties the queue, so a pass with nothing queued adds no log line.
    state.KillPendingDeviceApplications();
    EXPECT_EQ(log.Count("App process already dead"), 1);
}

TEST_F(TSYStateProcessTest, AnEndedLaunchedProcessNoLongerOwnsItsId) {
    const std::string program = WriteProgram("exec sleep 30");
    uint32_t pid = state.LaunchDeviceApplication(Descriptor({program}), false, "");
    ASSERT_NE(pid, 0u);
    std::shared_ptr<Process> launched = state.FindLaunchedProcess(pid);
    ASSERT_NE(launched, nullptr);
    auto application = std::make_unique<DeviceApplication>(Descriptor({program}), pid, launched);
    uint32_t id = state.RegisterDeviceApplication(std::move(application));
    // The test drops its own reference so that it does not hold the process record while the state
    // collects the end.
    launched.reset();
    // The process is ended from outside the state, which has to notice the end by itself.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
    // IsLaunchedProcess already turns false before FinalizeExitedProcesses is called.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !state.IsLaunchedProcess(pid); }));
    // Its id may go to another program once the end is collected: nothing of it names the id
    // any more, and the application's record still tells how it ended.
    state.FinalizeExitedProcesses();
    EXPECT_EQ(state.FindLaunchedProcess(pid), nullptr);
    DeviceApplication* registered = state.GetDeviceApplicationRegistry().Find(static_cast<int32_t>(id));
    ASSERT_NE(registered, nullptr);
    // An end caused by SIGTERM is recorded as CRASHED.
    EXPECT_EQ(registered->GetProcessResult().kind, ProcessResult::CRASHED);
    EXPECT_TRUE(registered->Kill());  // nothing left to signal: it counts as gone
    EXPECT_TRUE(state.UnregisterDeviceApplication(static_cast<int32_t>(id)));
}

// The request/reply endpoint of a sparse device, answering quit requests as told.
class FakeDevice {
public:
    // Reserves a local port and serves request/reply there. The worker thread waits at most 50 ms
    // per receive, so it sees stop soon after the destructor sets it.
    explicit FakeDevice(bool accept) {
        const uint16_t port = testsupport::ReservedPort();
        address = MessageAddress(MessageAddressKind::SOCKET, "127.0.0.1:" + std::to_string(port));
        server = ZMQMessageManager::GetInstance().GetOrCreateContext(address)->GetPipeProvider()->GetRequestReplyServer(
            address, "");
        thread = std::thread([this, accept] {
            qz::sd::QuitApplication request;
            // If no server could be created, the thread ends at once and never answers.
            while (server != nullptr && !stop) {
                if (!MessageUtils::Receive(server, request, 50)) {
                    continue;
                }
                if (accept) {
                    MessageUtils::Send(server, qz::sd::QuitApplication::Reply(), 1000);
                } else {
                    // The refusing device replies with an error carrying the text "not now"
                    // instead of the empty reply.
                    MessageUtils::SendError<qz::sd::QuitApplication::Error>(server, "not now");
                }
            }
        });
    }
    // The destructor must run before the state tears down messaging, so it is declared after the
    // fixture's state and joins its thread.
    ~FakeDevice() {
        stop = true;
        thread.join();
    }

    MessageAddress address;
    AMessagePipeRequestReply* server = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST_F(TSYStateProcessTest, InitializedApplicationIsAskedToQuitThroughItsDevice) {
    const std::string program = WriteProgram("exec sleep 30");
    uint32_t pid = state.LaunchDeviceApplication(Descriptor({program}), false, "");
    ASSERT_NE(pid, 0u);
    auto application = std::make_unique<DeviceApplication>(Descriptor({program}), pid, state.FindLaunchedProcess(pid));
    application->SetInitialized(true);
    DeviceApplication* raw = application.get();
    uint32_t id = state.RegisterDeviceApplication(std::move(application));

    FakeDevice refusing(false);
    FakeDevice accepting(true);
    for (FakeDevice* fake : {&refusing, &accepting}) {
        // Passing the application id as deviceApplicationId links each device to the application,
        // so a quit request reaches both devices.
        auto device = tessarytest::MakeDevice(state, fake == &refusing ? "refusing" : "accepting", {}, {}, id);
        ASSERT_TRUE(device->SetupRemoteComms(fake->address.ToString()));
        state.RegisterSparseDevice(std::move(device));
    }

    LogCapture log(kLogLevelVerbose);
    // An initialized application is asked to quit through its devices. The process is not
    // signalled and is moved to the list of awaited processes.
    state.KillDeviceApplication(raw);
    EXPECT_EQ(log.Count("Killing process directly"), 0);
    EXPECT_TRUE(Process(pid).IsRunning());
    EXPECT_FALSE(state.IsLaunchedProcess(pid));  // now awaited instead

    // Three passes: the first finds the process still running, the second finds it exited after
    // the kill and drops it, and the third has nothing left to check. So "Checking 1 processes"
    // appears twice.
    state.FinalizeExitedProcesses();
    EXPECT_EQ(log.Count("Process " + std::to_string(pid) + " is still running"), 1);
    Process(pid).Kill();
    state.FinalizeExitedProcesses();
    EXPECT_EQ(log.Count("Process " + std::to_string(pid) + " has exited"), 1);
    state.FinalizeExitedProcesses();
    EXPECT_EQ(log.Count("Checking 1 processes"), 2);
}

TEST_F(TSYStateProcessTest, ShutdownKillsWhatTheServerLaunched) {
    ASSERT_TRUE(state.Init());
    const std::string program = WriteProgram("exec sleep 30");
    uint32_t pid = state.LaunchDeviceApplication(Descriptor({program}), false, "");
    ASSERT_NE(pid, 0u);
    LogCapture log;
    state.Shutdown();
    // Shutdown signals every launched process that is still alive and logs each pid once.
    EXPECT_EQ(log.Count("Killing launched process " + std::to_string(pid)), 1);
    EXPECT_FALSE(Process(pid).IsRunning());
    EXPECT_FALSE(state.IsLaunchedProcess(pid));
}

TEST_F(TSYStateProcessTest, ShutdownLetsApplicationsThatEndByThemselvesGo) {
    ASSERT_TRUE(state.Init());
    // Ends shortly after it started, within the shutdown's grace time.
    const std::string program = WriteProgram("sleep 0.7");
    uint32_t pid = state.LaunchDeviceApplication(Descriptor({program}), false, "");
    ASSERT_NE(pid, 0u);
    LogCapture log;
    state.Shutdown();
    EXPECT_EQ(log.Count("Killing launched process"), 0);
}

TEST_F(TSYStateProcessTest, AutoLaunchApplicationsStartWithTheState) {
    const std::string program = WriteProgram("exec sleep 30");
    std::string manifest = directory / "apps.json";
    // The LaunchCommand is split into the program and "--fast". Manual has no AutoLaunch, so Init
    // must neither launch it nor log its name.
    std::ofstream(manifest) << R"({"ManifestType": "TSYDeviceApplication", "DeviceApplications": [
        {"ApplicationName": "Auto", "AutoLaunch": true, "LaunchCommand": ")" + program + R"( --fast"},
        {"ApplicationName": "Manual", "LaunchCommand": "/bin/false"}]})";
    ASSERT_TRUE(state.LoadManifests({manifest}));
    LogCapture log;
    ASSERT_TRUE(state.Init());
    EXPECT_EQ(log.Count("Device App Auto set to auto launch, launching"), 1);
    EXPECT_EQ(log.Count("Manual"), 0);
    Words words = LaunchedWords();
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "--fast");
    // The last word is the application name, because --app-name comes last when no
    // --no-auto-mapping is added.
    EXPECT_EQ(words.back(), "Auto");
    state.Shutdown();
}

}  // namespace
