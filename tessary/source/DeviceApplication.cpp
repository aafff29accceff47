/*
 * Wraps one device application's descriptor and process for the server. A local self-started
 * application is attached by pid. A remote one has no local process handle. A server-launched one
 * keeps its launch handle. It also builds a display string and a wire description from the
 * descriptor.
 */
#include "DeviceApplication.h"

// Only a local application, one with an empty Label, is attached by pid; a remote one gets a null
// process.
DeviceApplication::DeviceApplication(const DeviceApplicationDescriptor& descriptor, int32_t pid)
    : BaseApplication(pid, descriptor.Label.empty() ? Attach(pid) : nullptr, false), descriptor(descriptor) {}

DeviceApplication::DeviceApplication(const DeviceApplicationDescriptor& descriptor, int32_t pid,
                                     std::shared_ptr<Process> launchedProcess)
    : BaseApplication(pid, std::move(launchedProcess), true), descriptor(descriptor), launchedByServer(true) {}

// Remote applications report running whatever the base class would say.
bool DeviceApplication::IsRunning() {
    return IsRemote() || BaseApplication::IsRunning();
}

std::string DeviceApplication::ToString() {
    // The first launch word names the program; without launch words the application name is used.
    std::string display = descriptor.LaunchWords.empty() ? descriptor.ApplicationName : descriptor.LaunchWords.front();
    std::string text = display + " pid " + std::to_string(GetPid());
    if (descriptor.LaunchCommand != display) {
        text += " (" + descriptor.LaunchCommand + ")";
    }
    if (!descriptor.Label.empty()) {
        text += " on " + descriptor.Label;
    }
    return text;
}

qz::descriptors::data::DeviceApplicationDescription DeviceApplication::GetDescription() {
    // Filled only while the message reports itself not initialized; once it does, later changes to
    // the pid or launchedByServer are not reflected.
    if (!description.IsInitialized()) {
        description.set_name(descriptor.ApplicationName);
        description.set_launch_command(descriptor.LaunchCommand);
        // Cleared first so a second fill does not append the arguments twice.
        description.clear_arguments();
        for (const std::string& word : descriptor.LaunchWords) {
            description.add_arguments(word);
        }
        description.set_auto_launch(descriptor.AutoLaunch);
        description.set_user_visible(descriptor.UserVisible);
        description.set_single_instance(descriptor.SingleInstance);
        description.set_pid(GetPid());
        description.set_launched_by_server(launchedByServer);
        description.set_remote_device(descriptor.Label);
    }
    return description;
}
