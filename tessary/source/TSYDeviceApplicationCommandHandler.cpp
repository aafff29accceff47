/*
 * Each request type is bound to one member in RegisterCommands. A handler decodes its request,
 * checks it against the state's registries of application descriptors, running applications and
 * sparse devices, and then answers through SendReply or an error reply. Registering, readiness and
 * unregistering also publish a server event through comms. A kill is only queued on the state, and
 * the reply is sent before the process ends. A descriptor that a client creates at registration is
 * marked as not from a manifest, and the launch handler refuses such descriptors.
 */
#include "TSYDeviceApplicationCommandHandler.h"

#include <climits>
#include <memory>
#include <string>

#include "DeviceApplication.h"
#include "Log.h"
#include "MessageUtils.h"
#include "ProxySparseDevice.h"
#include "RemoteDeviceHandler.h"
#include "StringUtils.h"
#include "TSYComms.h"
#include "TSYState.h"
#include "TessaryUtils.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

namespace {

// A process id from the wire; one that no process can have gives none (0) rather than being cut
// down to another process's id.
int32_t ToPid(int64_t pid) {
    // Example: 4294967297 gives 0 instead of wrapping to 1. Zero and negative values also give 0,
    // which the registration code treats as no process.
    return pid > 0 && pid <= INT32_MAX ? static_cast<int32_t>(pid) : 0;
}

}  // namespace

TSYDeviceApplicationCommandHandler::TSYDeviceApplicationCommandHandler(TSYComms* comms, TSYState* state)
    : ACommandHandler(kDeviceApplicationHandler, comms, state) {}

// Each Bind ties a request message type to the member that handles it; every member here returns
// the result of the reply it sends.
void TSYDeviceApplicationCommandHandler::RegisterCommands(CommandMap& commandMap) {
    using Handler = TSYDeviceApplicationCommandHandler;
    Bind<qz::tsy::GetAvailableDeviceApplications>(commandMap, &Handler::OnGetAvailableDeviceApplications);
    Bind<qz::tsy::RegisterDeviceApplication>(commandMap, &Handler::OnRegisterDeviceApplication);
    Bind<qz::tsy::ReportDeviceApplicationInitialized>(commandMap, &Handler::OnReportDeviceApplicationInitialized);
    Bind<qz::tsy::UnregisterDeviceApplication>(commandMap, &Handler::OnUnregisterDeviceApplication);
    Bind<qz::tsy::GetDeviceApplicationInfos>(commandMap, &Handler::OnGetDeviceApplicationInfos);
    Bind<qz::tsy::LaunchDeviceApplication>(commandMap, &Handler::OnLaunchDeviceApplication);
    Bind<qz::tsy::KillDeviceApplication>(commandMap, &Handler::OnKillDeviceApplication);
}

bool TSYDeviceApplicationCommandHandler::OnGetAvailableDeviceApplications(AMessage* /*message*/) {
    qz::tsy::GetAvailableDeviceApplications::Reply reply;
    for (DeviceApplicationDescriptor* descriptor : state->GetDeviceApplicationDescriptorRegistry().Values()) {
        // Descriptors that are not user visible stay registered but are left out of this list.
        if (descriptor->UserVisible) {
            reply.add_application_names(descriptor->ApplicationName);
        }
    }
    return SendReply(reply);
}

bool TSYDeviceApplicationCommandHandler::OnRegisterDeviceApplication(AMessage* message) {
    qz::tsy::RegisterDeviceApplication request;
    bool answered = false;
    // A false result means the payload was refused; answered then says whether an error reply
    // already went out, and that becomes this handler's result.
    if (!Decode(message, request, answered)) {
        return answered;
    }
    // A client on a remote device names its device; only a connected device may be named, or
    // any client could pass its application off as one running elsewhere.
    const std::string& sender = message->senderIdentity;
    // An empty sender identity marks a local client, which skips this check. A nonempty one must
    // match a connected remote client, and the check fails when no remote handler exists.
    if (!sender.empty()) {
        RemoteDeviceHandler* remotes = comms->GetRemoteDeviceHandler();
        if (remotes == nullptr || remotes->FindRemoteClient(sender) == nullptr) {
            return SendGenericError("Cannot register device application '" + EscapeControlBytes(request.application_name()) +
                                    "': no remote device '" + EscapeControlBytes(sender) + "' is connected");
        }
    }
    // CheckTextLength returns an empty string when the text fits and a message otherwise. The
    // first nonempty message ends the request, so the application name is checked before the
    // launch command.
    for (const std::string& tooLong :
         {TessaryUtils::CheckTextLength("the application name", request.application_name()),
          TessaryUtils::CheckTextLength("the launch command", request.launch_command(), TessaryUtils::kMaxCommandBytes)}) {
        if (!tooLong.empty()) {
            return SendGenericError("Cannot register device application: " + tooLong);
        }
    }
    // Records of ended applications are purged first, before the file-handle reserve is checked.
    comms->PurgeDeadDeviceApplications();
    // A running application's record keeps a handle of its process open.
    std::string refusal;
    if (!TessaryUtils::KeepsFileReserve(1, refusal)) {
        return SendGenericError("Cannot register device application: " + refusal);
    }

    const std::string& name = request.application_name();
    DeviceApplicationDescriptorRegistry& descriptors = state->GetDeviceApplicationDescriptorRegistry();
    // A descriptor already registered under this name, for example one from a manifest, is reused,
    // and its name, launch command and label are overwritten. A remote sender therefore leaves a
    // nonempty Label, and OnLaunchDeviceApplication then refuses to launch that name.
    DeviceApplicationDescriptor* descriptor = descriptors.Find(name);
    std::unique_ptr<DeviceApplicationDescriptor> created;
    if (descriptor == nullptr) {
        // Not launchable: FromManifest stays false, so its one launch word (the name a client
        // gave) is never run.
        created = std::make_unique<DeviceApplicationDescriptor>();
        descriptor = created.get();
    }
    descriptor->ApplicationName = name;
    descriptor->LaunchCommand = request.launch_command();
    // The label is the sender identity, so it stays empty for local clients.
    descriptor->Label = sender;
    if (created) {
        created->LaunchWords = {name};
        // Ownership moves to the registry only when this call created the descriptor; a reused
        // descriptor is already owned there.
        descriptors.Register(name, created.release()).reset();
    }

    // A pid that ToPid rejects is 0, which skips the lookup of a launched process.
    const int32_t pid = ToPid(request.pid());
    // A process of a remote device is never one this server launched, whatever its number.
    std::shared_ptr<Process> launched = sender.empty() && pid > 0 ? state->FindLaunchedProcess(pid) : nullptr;
    // The constructor that takes the launched process is used only when this server launched that
    // pid; otherwise only the number is recorded.
    std::unique_ptr<DeviceApplication> application = launched
                                                         ? std::make_unique<DeviceApplication>(*descriptor, pid, launched)
                                                         : std::make_unique<DeviceApplication>(*descriptor, pid);
    // The raw pointer is taken before the move, because afterwards application is empty and the
    // registry holds the object.
    DeviceApplication* registered = application.get();
    const uint32_t id = state->RegisterDeviceApplication(std::move(application));

    qz::tsy::DeviceApplicationRegisteredEvent event;
    event.set_application_id(id);
    *event.mutable_description() = registered->GetDescription();
    // If the event cannot be sent, the registration is undone and no reply is sent, so the
    // registry does not keep an application that was never announced.
    if (!comms->SendServerEvent(event)) {
        state->UnregisterDeviceApplication(static_cast<int32_t>(id));
        return false;
    }
    qz::tsy::RegisterDeviceApplication::Reply reply;
    reply.set_application_id(id);
    return SendReply(reply);
}

bool TSYDeviceApplicationCommandHandler::OnReportDeviceApplicationInitialized(AMessage* message) {
    qz::tsy::ReportDeviceApplicationInitialized request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const uint32_t id = request.application_id();
    // The id from the wire is cast to the registry's signed key type; an id above INT32_MAX
    // becomes negative and is looked up under that value.
    DeviceApplication* application = state->GetDeviceApplicationRegistry().Find(static_cast<int32_t>(id));
    if (application != nullptr) {
        application->SetInitialized(true);
        qz::tsy::DeviceApplicationStartedEvent event;
        event.set_application_id(id);
        *event.mutable_description() = application->GetDescription();
        comms->SendServerEvent(event);
    } else {
        QZLOG_WARNING("No such device application %u", id);
    }
    // The empty reply goes out for known and unknown ids alike; an unknown id only logs a warning.
    return SendReply(qz::tsy::ReportDeviceApplicationInitialized::Reply());
}

bool TSYDeviceApplicationCommandHandler::OnUnregisterDeviceApplication(AMessage* message) {
    qz::tsy::UnregisterDeviceApplication request;
    bool answered = false;
    if (!Decode(message, request, answered, "failed to decode UnregisterDeviceApplication message")) {
        return answered;
    }
    const uint32_t id = request.application_id();
    // Unregistering itself reports whether the id existed; only then is the event sent.
    if (state->UnregisterDeviceApplication(static_cast<int32_t>(id))) {
        QZLOG_VERBOSE("Unregistering application %u", id);
        qz::tsy::DeviceApplicationUnregisteredEvent event;
        event.set_application_id(id);
        comms->SendServerEvent(event);
    } else {
        QZLOG_WARNING("No such device application %u", id);
    }
    return SendReply(qz::tsy::UnregisterDeviceApplication::Reply());
}

bool TSYDeviceApplicationCommandHandler::OnGetDeviceApplicationInfos(AMessage* /*message*/) {
    // No fields: there is nothing to decode, so no payload can be refused.
    const std::vector<ProxySparseDevice*> devices = state->GetSparseDeviceRegistry().Values();
    qz::tsy::GetDeviceApplicationInfos::Reply reply;
    for (DeviceApplication* application : state->GetDeviceApplicationRegistry().Values()) {
        qz::tsy::DeviceApplicationInfo* info = reply.add_applications();
        info->set_application_id(application->GetId());
        *info->mutable_description() = application->GetDescription();
        info->set_initialized(application->IsInitialized());
        // Each application scans every device, so the cost is applications times devices. Devices
        // are matched by the application id stored in their descriptor.
        for (ProxySparseDevice* device : devices) {
            if (device->GetDescriptor()->deviceApplicationId == application->GetId()) {
                info->add_sparse_device_ids(device->GetDeviceId());
            }
        }
    }
    return SendReply(reply);
}

bool TSYDeviceApplicationCommandHandler::OnLaunchDeviceApplication(AMessage* message) {
    using Error = qz::tsy::LaunchDeviceApplication::Error;
    qz::tsy::LaunchDeviceApplication request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const std::string& name = request.application_name();
    const DeviceApplicationDescriptor* descriptor = state->GetDeviceApplicationDescriptorRegistry().Find(name);
    // The checks run in this order: unknown name, remote label, not from a manifest, and a running
    // single instance. The first one that fails decides the error reply.
    if (descriptor == nullptr) {
        return MessageUtils::SendError<Error>(replyPipe, "No device application with the given name");
    }
    if (!descriptor->Label.empty()) {
        return MessageUtils::SendError<Error>(replyPipe, "Cannot (yet) launch remote application: " + name);
    }
    if (!descriptor->FromManifest) {
        // It registered by itself: its launch word is a name a client chose, not a program.
        return MessageUtils::SendError<Error>(
            replyPipe, "Cannot launch application " + name + ": only applications defined in a manifest are launched");
    }
    if (descriptor->SingleInstance) {
        // A running instance is found by descriptor name, so any registered application under that
        // name blocks a single-instance launch, whether it was launched here or registered by
        // itself.
        DeviceApplication* running = state->GetDeviceApplicationRegistry().FindFirst(
            [&name](const DeviceApplication* application) { return application->GetDescriptor().ApplicationName == name; });
        if (running != nullptr) {
            return MessageUtils::SendError<Error>(replyPipe, "Cannot run multiple instances of the application " + name);
        }
    }
    const uint32_t pid = state->LaunchDeviceApplication(*descriptor, request.no_auto_mapping(), request.label());
    // A pid of 0 from the state means the launch failed.
    if (pid == 0) {
        return MessageUtils::SendError<Error>(replyPipe, "Failed to launch device application");
    }
    qz::tsy::LaunchDeviceApplication::Reply reply;
    reply.set_pid(pid);
    return SendReply(reply);
}

bool TSYDeviceApplicationCommandHandler::OnKillDeviceApplication(AMessage* message) {
    qz::tsy::KillDeviceApplication request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    const uint32_t id = request.application_id();
    // Only registration is checked here; the queued kill runs later in the main loop.
    if (state->GetDeviceApplicationRegistry().Find(static_cast<int32_t>(id)) == nullptr) {
        return MessageUtils::SendError<qz::tsy::KillDeviceApplication::Error>(
            replyPipe, "No application " + std::to_string(id) + " is registered");
    }
    // The reply confirms the queueing, not that the process has ended.
    state->QueueDeviceApplicationKill(static_cast<int32_t>(id));
    return SendReply(qz::tsy::KillDeviceApplication::Reply());
}
