/*
 * Checks the records of applications: the text forms and descriptions they give, and how they see
 * the state of a process. Processes are spawned through ProcessFactory and ended by exit, by a
 * signal or by the record itself. The tests show that a record kills only a process it received
 * from a launch; a record that merely watches a pid, or names a remote device, leaves local
 * processes alone.
 */
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "DeviceApplication.h"
#include "ProcessFactory.h"
#include "QZSDKApplication.h"

namespace {

// The name is always "sim". A non-empty serial in Label makes the record remote, which the loop in
// TextForms checks through IsRemote.
DeviceApplicationDescriptor Descriptor(const std::vector<std::string>& words, const std::string& command,
                                       const std::string& serial) {
    DeviceApplicationDescriptor descriptor;
    descriptor.ApplicationName = "sim";
    descriptor.LaunchWords = words;
    descriptor.LaunchCommand = command;
    descriptor.Label = serial;
    return descriptor;
}

TEST(Application, TextForms) {
    struct Case {
        DeviceApplicationDescriptor descriptor;
        int32_t pid;
        std::string text;
    };
    // The cases expect the first launch word as the name, falling back to ApplicationName when
    // there are none. The command appears in brackets only when it differs from that name (""
    // against "sim" still gives "()"), and " on <serial>" appears only for a remote record.
    const Case cases[] = {
        {Descriptor({"simapp", "--x"}, "simapp --x", "ABC123"), 4242, "simapp pid 4242 (simapp --x) on ABC123"},
        {Descriptor({"simapp"}, "simapp", ""), 7, "simapp pid 7"},
        {Descriptor({}, "", ""), 8, "sim pid 8 ()"},
        {Descriptor({}, "sim", ""), 9, "sim pid 9"},
    };
    for (const Case& c : cases) {
        DeviceApplication application(c.descriptor, c.pid);
        EXPECT_EQ(application.ToString(), c.text);
        EXPECT_EQ(application.IsRemote(), !c.descriptor.Label.empty());
    }
    QZSDKApplication viewer("viewer", 77);
    EXPECT_EQ(viewer.ToString(), "viewer pid 77");
    EXPECT_EQ(viewer.GetDescription().name(), "viewer");
    EXPECT_EQ(viewer.GetDescription().pid(), 77);
}

TEST(Application, DescriptionIsTakenAtTheFirstCall) {
    DeviceApplicationDescriptor descriptor = Descriptor({"simapp", "-v"}, "simapp -v", "SER");
    descriptor.AutoLaunch = true;
    DeviceApplication application(descriptor, 0);
    application.SetLaunchedByServer(true);
    // The second call still reports launched_by_server as true, so the description is built once
    // and kept; a later SetLaunchedByServer does not reach it.
    auto first = application.GetDescription();
    application.SetLaunchedByServer(false);
    auto second = application.GetDescription();
    EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
    EXPECT_TRUE(first.launched_by_server());
    EXPECT_EQ(first.name(), "sim");
    EXPECT_EQ(first.launch_command(), "simapp -v");
    ASSERT_EQ(first.arguments_size(), 2);
    EXPECT_EQ(first.arguments(1), "-v");
    EXPECT_TRUE(first.auto_launch());
    EXPECT_EQ(first.remote_device(), "SER");
    EXPECT_EQ(first.pid(), 0);
}

TEST(Application, WithoutProcess) {
    // With pid 0 and no process, the record is not running, and Kill still reports success because
    // there is nothing to end.
    DeviceApplication application(DeviceApplicationDescriptor(), 0);
    EXPECT_FALSE(application.IsRunning());
    EXPECT_TRUE(application.Kill());
}

TEST(Application, ProcessStateAndEnd) {
    // A process that ends by itself has exited; one ended by a signal from elsewhere has crashed.
    Process exiting = ProcessFactory({"/bin/sh", "-c", "exit 1"}).Spawn();
    DeviceApplication exited(DeviceApplicationDescriptor(), static_cast<int32_t>(exiting.GetPid()));
    // The child is reaped through its own Process first; only then is the record asked, and it
    // must report the exit code of 1.
    EXPECT_EQ(exiting.Wait(10000).kind, ProcessResult::EXITED);
    EXPECT_FALSE(exited.IsRunning());
    EXPECT_EQ(exited.GetProcessResult().kind, ProcessResult::EXITED);
    EXPECT_EQ(exited.GetProcessResult().code, 1);

    Process sleeping = ProcessFactory({"/bin/sleep", "30"}).Spawn();
    DeviceApplication crashing(DeviceApplicationDescriptor(), static_cast<int32_t>(sleeping.GetPid()));
    EXPECT_TRUE(crashing.IsRunning());
    // The signal comes from the test rather than from the child itself, which is what makes the
    // result CRASHED rather than EXITED.
    ASSERT_EQ(kill(static_cast<pid_t>(sleeping.GetPid()), SIGSEGV), 0);
    EXPECT_EQ(sleeping.Wait(10000).kind, ProcessResult::CRASHED);
    EXPECT_FALSE(crashing.IsRunning());
    EXPECT_EQ(crashing.GetProcessResult().kind, ProcessResult::CRASHED);

    // Only a process the record holds from its launch is killed; one that is merely watched is
    // left alone, whatever its id.
    auto launched = std::make_shared<Process>(ProcessFactory({"/bin/sleep", "30"}).Spawn());
    // The third argument hands the launched Process to the record. This makes it an owner, so Kill
    // ends the process that the shared Process also sees.
    DeviceApplication owned(DeviceApplicationDescriptor(), static_cast<int32_t>(launched->GetPid()), launched);
    EXPECT_TRUE(owned.OwnsLaunchedProcess());
    EXPECT_TRUE(owned.IsRunning());
    EXPECT_TRUE(owned.Kill());
    EXPECT_FALSE(owned.IsRunning());
    EXPECT_FALSE(launched->IsRunning());

    Process victim = ProcessFactory({"/bin/sleep", "30"}).Spawn();
    QZSDKApplication watched("victim", static_cast<int32_t>(victim.GetPid()));
    DeviceApplication attached(DeviceApplicationDescriptor(), static_cast<int32_t>(victim.GetPid()));
    for (BaseApplication* application : std::initializer_list<BaseApplication*>{&watched, &attached}) {
        EXPECT_TRUE(application->IsRunning());
        EXPECT_FALSE(application->OwnsLaunchedProcess());
        EXPECT_FALSE(application->Kill());
        EXPECT_TRUE(victim.IsRunning());
    }
    // Ends the sleep here, since neither record may do so.
    victim.Kill();
}

TEST(Application, ARemoteApplicationIsNotAttachedToALocalProcess) {
    // Its pid names a process on the device: a local process of that number is not it.
    DeviceApplicationDescriptor descriptor;
    descriptor.ApplicationName = "far";
    descriptor.Label = "SER1";
    // The test's own pid always names a running local process, so a null GetProcess shows that the
    // remote record did not attach to it.
    DeviceApplication remote(descriptor, static_cast<int32_t>(GetCurrentPid()));
    EXPECT_TRUE(remote.IsRunning());  // until the purge of remote applications says otherwise
    EXPECT_EQ(remote.GetProcess(), nullptr);
    EXPECT_FALSE(remote.Kill());
}

}  // namespace
