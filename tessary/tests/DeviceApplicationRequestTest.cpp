// Device applications against the real server: the applications its manifest offers, launching
// one, its registration (with the pid the launch gave), readiness, listing, kill requests and
// unregistration, each with its events; the refusals; and the purge of applications whose
// process ended or crashed, with their sparse devices.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "Process.h"
#include "ProcessFactory.h"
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

// Drives device applications through a real server over a TestClient. SetUp writes small shell
// programs into a temporary directory, writes a manifest that names them, starts the server with
// pruning off, and waits until the event subscriber is live. Each test then launches or registers
// applications by request and checks the registered, started, unregistered and crashed events
// against the listing that Infos returns. Programs that wait for a go file let a test decide when
// their process ends, and that end is what sets off the server's purge. EventsUntilUnregistered
// gathers events over several rounds, and kHello is the type it leaves out.
const char kHello[] = "qz.tsy.HelloEvent";

class DeviceApplicationRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Programs that the manifest names. Each one that waits for its go file ends then: by
        // itself, or by a crash.
        const std::string sleeper = Program("sleeper.sh", "exec sleep 60");
        // WaitForGo puts a polling loop before the exit, so the process stays alive until
        // Go("quitter") creates its file; the test registers the application and a device before
        // that.
        const std::string quitter = Program("quitter.sh", WaitForGo("quitter") + "exit 0");
        // kill -SEGV $$ sends the signal to the shell itself, so this process ends by a signal and
        // not by an exit status.
        const std::string crasher = Program("crasher.sh", WaitForGo("crasher") + "kill -SEGV $$");
        // Exits at once with status 3; the refusal test expects launching it to fail.
        const std::string broken = Program("broken.sh", "exit 3");
        // LaunchCommand is given either as an array (program plus "--fast") or as one string.
        // "Twice" turns SingleInstance off, and "Hidden" sets UserVisible false, which is why the
        // first test does not expect it among the available names.
        server.GetEnvironment().WriteDataFile("DeviceApplicationManifest.json", R"({
            "ManifestType": "TSYDeviceApplication",
            "DeviceApplications": [
                {"ApplicationName": "Sim", "LaunchCommand": [")" + sleeper + R"(", "--fast"]},
                {"ApplicationName": "Quitter", "LaunchCommand": ")" + quitter + R"("},
                {"ApplicationName": "Crasher", "LaunchCommand": ")" + crasher + R"("},
                {"ApplicationName": "Broken", "LaunchCommand": ")" + broken + R"("},
                {"ApplicationName": "Twice", "LaunchCommand": ")" + sleeper + R"(", "SingleInstance": false},
                {"ApplicationName": "Hidden", "LaunchCommand": ")" + sleeper + R"(", "UserVisible": false}
            ]})");
        // Test devices send no heartbeats: pruning is off, so a slow run does not lose them.
        ASSERT_TRUE(server.Start({"-P", "0"})) << server.ReadStderr();
        client = std::make_unique<TestClient>(server.GetAddressText());
        // The subscriber takes only event types whose names start with "qz.tsy.".
        events = std::make_unique<EventSubscriber>(client->GetContext(), client->GetServerEventAddress(), "qz.tsy.");
        // Waiting for a hello proves the subscription is connected before any test acts, so events
        // sent right after a request are not missed.
        ASSERT_TRUE(events->WaitUntilLive(kHello));
    }

    std::string Program(const std::string& name, const std::string& body) {
        // Full path inside the temporary directory; the manifest and the description checks use
        // this exact text.
        const std::string path = directory / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // 0700 lets the owner execute the script, so the server can run it by path through the
        // shebang line.
        chmod(path.c_str(), 0700);
        return path;
    }
    std::string GoFile(const std::string& name) { return directory / (name + ".go"); }
    std::string WaitForGo(const std::string& name) {
        // Polls every 50 ms for the go file; the single quotes keep the path as one shell word.
        return "while [ ! -e '" + GoFile(name) + "' ]; do sleep 0.05; done\n";
    }
    // Any content will do: the scripts only test that the file exists.
    void Go(const std::string& name) { std::ofstream(GoFile(name)) << "go\n"; }

    // The process id of the launched program; 0 with the error text in `error` when refused.
    int64_t Launch(const std::string& name, std::string* error = nullptr, const std::string& label = "") {
        qz::tsy::LaunchDeviceApplication request;
        request.set_application_name(name);
        request.set_label(label);
        // Auto mapping stays on; these tests register no channels, so it changes nothing they
        // check.
        request.set_no_auto_mapping(false);
        qz::tsy::LaunchDeviceApplication::Reply reply;
        std::string refusal;
        // True only when the Reply type arrives; otherwise `refusal` holds the text of the Error
        // answer.
        if (client->RequestOrRefusal<qz::tsy::LaunchDeviceApplication::Error>(request, reply, refusal)) {
            return reply.pid();
        }
        // Makes a missing answer fail the test instead of passing as an expected refusal.
        EXPECT_NE(refusal, "<no answer>");
        if (error != nullptr) {
            *error = refusal;
        }
        return 0;
    }

    uint32_t Register(const std::string& name, int64_t pid, const std::string& launchCommand = "sim") {
        qz::tsy::RegisterDeviceApplication request;
        request.set_application_name(name);
        request.set_launch_command(launchCommand);
        request.set_pid(pid);
        qz::tsy::RegisterDeviceApplication::Reply reply;
        EXPECT_TRUE(client->Request(request, reply));
        // If the request fails, the reply keeps the protobuf default of 0, which is why callers
        // assert a nonzero id.
        return reply.application_id();
    }

    qz::tsy::GetDeviceApplicationInfos::Reply Infos() {
        qz::tsy::GetDeviceApplicationInfos::Reply reply;
        EXPECT_TRUE(client->Request(qz::tsy::GetDeviceApplicationInfos(), reply));
        return reply;
    }

    std::string KillError(uint32_t id) {
        qz::tsy::KillDeviceApplication request;
        request.set_application_id(id);
        // The tests read an empty text as an accepted kill and a nonempty one as the error
        // message.
        return client->RefusalOf<qz::tsy::KillDeviceApplication::Reply, qz::tsy::KillDeviceApplication::Error>(request);
    }

    // The events up to and including the unregistration of application `id`, hellos left out.
    std::vector<std::unique_ptr<AChannelMessage>> EventsUntilUnregistered(uint32_t id) {
        std::vector<std::unique_ptr<AChannelMessage>> all;
        while (true) {
            std::vector<std::unique_ptr<AChannelMessage>> more;
            // Each round gathers messages, hellos skipped, up to the next application-unregistered
            // event; an empty result means none came in time.
            if (events->CollectUntil("qz.tsy.DeviceApplicationUnregisteredEvent", kHello, &more).empty()) {
                ADD_FAILURE() << "application " << id << " was not unregistered";
                return all;
            }
            qz::tsy::DeviceApplicationUnregisteredEvent unregistered;
            // The last message of a round is the unregistration, but it may belong to another
            // application; in that case the loop runs again and keeps what it has gathered.
            bool done = events->Decode(more.back().get(), unregistered) && unregistered.application_id() == id;
            for (auto& message : more) {
                all.push_back(std::move(message));
            }
            if (done) {
                return all;
            }
        }
    }

    static std::vector<std::string> Types(const std::vector<std::unique_ptr<AChannelMessage>>& messages) {
        // Types are kept in arrival order, so iterator positions from std::find can be compared to
        // check which event came first.
        std::vector<std::string> types;
        for (const auto& message : messages) {
            types.push_back(message->GetTypeName());
        }
        return types;
    }

    // Declared before server, so it is built first and destroyed last: the scripts still exist for
    // as long as the server runs.
    testsupport::TempDir directory;
    TestServer server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<EventSubscriber> events;
};

TEST_F(DeviceApplicationRequestTest, AnApplicationIsLaunchedRegisteredListedAndKilled) {
    qz::tsy::GetAvailableDeviceApplications::Reply available;
    ASSERT_TRUE(client->Request(qz::tsy::GetAvailableDeviceApplications(), available));
    std::set<std::string> names(available.application_names().begin(), available.application_names().end());
    // "Hidden" is missing because it is not user visible.
    EXPECT_EQ(names, (std::set<std::string>{"Sim", "Quitter", "Crasher", "Broken", "Twice"}));

    // The reply carries the process id; the application gets its id when it registers.
    const int64_t pid = Launch("Sim");
    ASSERT_GT(pid, 0);
    // Wraps the pid that the launch returned, so the test can watch that process end.
    Process launched(static_cast<uint32_t>(pid));
    EXPECT_TRUE(launched.IsRunning());
    const uint32_t id = Register("Sim", pid, "sleeper --fast");
    ASSERT_NE(id, 0u);
    qz::tsy::DeviceApplicationRegisteredEvent registered;
    ASSERT_TRUE(events->WaitFor(registered));
    EXPECT_EQ(registered.application_id(), id);
    EXPECT_TRUE(registered.description().launched_by_server());
    EXPECT_EQ(registered.description().pid(), pid);

    std::string error;
    // Sim is single instance, so while its first instance is registered a second launch is
    // refused.
    EXPECT_EQ(Launch("Sim", &error), 0);
    EXPECT_EQ(error, "Cannot run multiple instances of the application Sim");

    TestSparseDevice device(*client, testsupport::UniqueName("simdevice"));
    // Ties the device to the application. The preset Error answer makes the device refuse
    // QuitApplication, which forces the kill path.
    device.deviceApplicationId = id;
    qz::sd::QuitApplication::Error notNow;
    notNow.set_message("not now");
    device.SetAnswer("qz.sd.QuitApplication", notNow);
    ASSERT_TRUE(device.Register());

    qz::tsy::ReportDeviceApplicationInitialized ready;
    ready.set_application_id(id);
    qz::tsy::ReportDeviceApplicationInitialized::Reply readyReply;
    // Reporting readiness makes the server send DeviceApplicationStartedEvent and set initialized.
    ASSERT_TRUE(client->Request(ready, readyReply));
    qz::tsy::DeviceApplicationStartedEvent started;
    ASSERT_TRUE(events->WaitFor(started));
    EXPECT_EQ(started.application_id(), id);

    qz::tsy::GetDeviceApplicationInfos::Reply infos = Infos();
    ASSERT_EQ(infos.applications_size(), 1);
    const qz::tsy::DeviceApplicationInfo& info = infos.applications(0);
    EXPECT_EQ(info.application_id(), id);
    EXPECT_TRUE(info.initialized());
    ASSERT_EQ(info.sparse_device_ids_size(), 1);
    EXPECT_EQ(info.sparse_device_ids(0), device.GetId());
    const qz::descriptors::data::DeviceApplicationDescription& description = info.description();
    EXPECT_EQ(description.name(), "Sim");
    // launch_command is the text given at registration, while the arguments come from the manifest
    // entry.
    EXPECT_EQ(description.launch_command(), "sleeper --fast");
    ASSERT_EQ(description.arguments_size(), 2);
    EXPECT_EQ(description.arguments(0), directory / "sleeper.sh");
    EXPECT_EQ(description.arguments(1), "--fast");
    EXPECT_FALSE(description.auto_launch());
    EXPECT_TRUE(description.user_visible());
    EXPECT_TRUE(description.single_instance());
    EXPECT_EQ(description.pid(), pid);
    EXPECT_TRUE(description.launched_by_server());
    EXPECT_EQ(description.remote_device(), "");

    // Queued and answered at once; the device is asked first, and refuses, so the process is
    // killed. Its end is noticed by the purge, which takes the device along.
    EXPECT_EQ(KillError(id), "");
    EXPECT_TRUE(device.WaitForRequests("qz.sd.QuitApplication", 1));
    EXPECT_TRUE(testsupport::WaitFor([&] { return !launched.IsRunning(); }));
    std::vector<std::unique_ptr<AChannelMessage>> gone = EventsUntilUnregistered(id);
    std::vector<std::string> types = Types(gone);
    EXPECT_NE(std::find(types.begin(), types.end(), "qz.tsy.DeviceUnregisteredEvent"), types.end());
    // The process ended because the server killed it, and no crash is reported for that.
    EXPECT_EQ(std::find(types.begin(), types.end(), "qz.tsy.DeviceApplicationCrashedEvent"), types.end());
    EXPECT_EQ(Infos().applications_size(), 0);
    EXPECT_EQ(KillError(id), "No application " + std::to_string(id) + " is registered");

    // With the first instance gone, the application can be launched again.
    const int64_t again = Launch("Sim");
    EXPECT_GT(again, 0);
    // A fresh launch gives a new process, so the pid must differ.
    EXPECT_NE(again, pid);
}

TEST_F(DeviceApplicationRequestTest, RefusalsAndSelfRegisteredApplications) {
    struct Case {
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"NoSuch", "No device application with the given name"},
        {"sim", "No device application with the given name"},  // names match exactly
        {"Broken", "Failed to launch device application"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(Launch(c.name, &error), 0) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }

    // An application that registered by itself is listed, but its name is never run.
    const int64_t ownPid = static_cast<int64_t>(GetCurrentPid());
    const uint32_t rogue = Register("/bin/touch", ownPid, "/bin/touch now");
    ASSERT_NE(rogue, 0u);
    qz::tsy::DeviceApplicationRegisteredEvent registered;
    ASSERT_TRUE(events->WaitFor(registered));
    EXPECT_FALSE(registered.description().launched_by_server());
    ASSERT_EQ(registered.description().arguments_size(), 1);
    // A name that is not in the manifest becomes the only argument.
    EXPECT_EQ(registered.description().arguments(0), "/bin/touch");
    std::string error;
    // Being registered does not make a name launchable: only manifest entries are run.
    EXPECT_EQ(Launch("/bin/touch", &error), 0);
    EXPECT_EQ(error, "Cannot launch application /bin/touch: only applications defined in a manifest are launched");
    qz::tsy::GetAvailableDeviceApplications::Reply available;
    ASSERT_TRUE(client->Request(qz::tsy::GetAvailableDeviceApplications(), available));
    std::vector<std::string> names(available.application_names().begin(), available.application_names().end());
    EXPECT_NE(std::find(names.begin(), names.end(), "/bin/touch"), names.end());

    // A name of the manifest registered by a process the server did not launch keeps the
    // manifest's words and flags; two registrations are two applications.
    const uint32_t first = Register("Twice", ownPid, "twice one");
    const uint32_t second = Register("Twice", ownPid, "twice two");
    EXPECT_NE(first, second);
    qz::tsy::GetDeviceApplicationInfos::Reply infos = Infos();
    // Three applications: the /bin/touch one and the two "Twice" registrations.
    ASSERT_EQ(infos.applications_size(), 3);
    for (const qz::tsy::DeviceApplicationInfo& info : infos.applications()) {
        if (info.application_id() == second) {
            EXPECT_EQ(info.description().launch_command(), "twice two");
            EXPECT_EQ(info.description().arguments(0), directory / "sleeper.sh");
            EXPECT_FALSE(info.description().single_instance());
            EXPECT_FALSE(info.description().launched_by_server());
            EXPECT_FALSE(info.initialized());
        }
    }

    // A client that claims a remote device nobody connected is refused, naming it.
    client->GetPipe()->senderIdentity = "SER-404";
    qz::tsy::RegisterDeviceApplication remote;
    remote.set_application_name("Far");
    remote.set_launch_command("far");
    remote.set_pid(77);
    EXPECT_EQ(client->RequestError(remote), "Cannot register device application 'Far': no remote device 'SER-404' is connected");
    client->GetPipe()->senderIdentity.clear();
    // Still three, so the refused registration added nothing.
    EXPECT_EQ(Infos().applications_size(), 3);

    // Unknown ids are answered all the same; undecodable requests get their own texts.
    qz::tsy::ReportDeviceApplicationInitialized ready;
    ready.set_application_id(9999);
    qz::tsy::ReportDeviceApplicationInitialized::Reply readyReply;
    // Id 9999 was never registered, yet the answer is a plain Reply.
    EXPECT_TRUE(client->Request(ready, readyReply));
    struct Undecodable {
        std::string type;
        std::string error;
    };
    const Undecodable undecodable[] = {
        {"qz.tsy.UnregisterDeviceApplication", "failed to decode UnregisterDeviceApplication message"},
        {"qz.tsy.RegisterQZSDKApplication", "failed to decode RegisterQZSDKApplication message"},
        {"qz.tsy.UnregisterQZSDKApplication", "failed to decode UnregisterQZSDKApplication message"},
    };
    for (const Undecodable& u : undecodable) {
        // Each type is sent with a body the server cannot decode, as the expected texts show.
        std::unique_ptr<AMessage> answer = client->ExchangeRaw(u.type, "\xff\xff\xff");
        EXPECT_EQ(client->ErrorText(answer.get()), u.error);
    }

    // Unregistering: the event once, then a plain reply for the id that is gone.
    qz::tsy::UnregisterDeviceApplication unregister;
    unregister.set_application_id(rogue);
    qz::tsy::UnregisterDeviceApplication::Reply done;
    ASSERT_TRUE(client->Request(unregister, done));
    qz::tsy::DeviceApplicationUnregisteredEvent unregistered;
    ASSERT_TRUE(events->WaitFor(unregistered));
    EXPECT_EQ(unregistered.application_id(), rogue);
    // A second unregistration of the same id still gets a Reply, and no second event is checked
    // for.
    EXPECT_TRUE(client->Request(unregister, done));
    EXPECT_EQ(Infos().applications_size(), 2);
}

TEST_F(DeviceApplicationRequestTest, AnEndedApplicationIsPurgedWithItsDevices) {
    struct Case {
        std::string application;
        std::string goFile;
        bool crashes;
    };
    // A crash of a launched process is reported with its code (SIGSEGV, in the crash range).
    const Case cases[] = {{"Quitter", "quitter", false}, {"Crasher", "crasher", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.application);
        const int64_t pid = Launch(c.application);
        ASSERT_GT(pid, 0);
        const uint32_t id = Register(c.application, pid);
        TestSparseDevice device(*client, testsupport::UniqueName("owned"));
        device.deviceApplicationId = id;
        ASSERT_TRUE(device.Register());
        // Creating the go file lets the script end; the purge should then remove the device and
        // the application.
        Go(c.goFile);

        std::vector<std::unique_ptr<AChannelMessage>> gone = EventsUntilUnregistered(id);
        std::vector<std::string> types = Types(gone);
        auto deviceGone = std::find(types.begin(), types.end(), "qz.tsy.DeviceUnregisteredEvent");
        auto crashed = std::find(types.begin(), types.end(), "qz.tsy.DeviceApplicationCrashedEvent");
        EXPECT_NE(deviceGone, types.end());
        EXPECT_EQ(crashed != types.end(), c.crashes);
        if (crashed != types.end()) {
            // The device is unregistered before the crash is reported.
            EXPECT_LT(deviceGone, crashed);
            // The crash event is second to last: the last message is always the application's
            // unregistration.
            EXPECT_EQ(crashed + 1, types.end() - 1);  // right before the unregistration
            qz::tsy::DeviceApplicationCrashedEvent crash;
            ASSERT_TRUE(events->Decode(gone[crashed - types.begin()].get(), crash));
            EXPECT_EQ(crash.application_id(), id);
            EXPECT_EQ(crash.message(), "exit code 0xc000000b");
        }
        EXPECT_EQ(Infos().applications_size(), 0);
    }

    // A process the server did not launch: its end is seen, but how it ended is not the
    // server's to read, so no crash is reported.
    Process outsider = ProcessFactory({"/bin/sleep", "60"}).Spawn();
    const uint32_t id = Register("Outsider", outsider.GetPid());
    // Even a segmentation signal produces no crash event here, because the server did not launch
    // this process.
    ASSERT_EQ(kill(static_cast<pid_t>(outsider.GetPid()), SIGSEGV), 0);
    std::vector<std::string> types = Types(EventsUntilUnregistered(id));
    EXPECT_EQ(std::find(types.begin(), types.end(), "qz.tsy.DeviceApplicationCrashedEvent"), types.end());
}

TEST_F(DeviceApplicationRequestTest, AnApplicationTheServerDidNotLaunchIsNeverKilled) {
    Process outsider = ProcessFactory({"/bin/sleep", "60"}).Spawn();
    const uint32_t id = Register("Outsider", outsider.GetPid());
    // The kill request itself is accepted; the refusal shows up only in the server's stderr, and
    // the process keeps running.
    EXPECT_EQ(KillError(id), "");
    EXPECT_TRUE(server.WaitForStderr("this server did not launch it"));
    EXPECT_TRUE(outsider.IsRunning());
    EXPECT_EQ(Infos().applications_size(), 1);
    // The test ends the process itself so that it does not outlive the test.
    outsider.Kill();
}

}  // namespace
