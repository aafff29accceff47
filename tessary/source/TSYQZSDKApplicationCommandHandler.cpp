/*
 * Serves the three SDK-application requests bound in RegisterCommands: each handler decodes its
 * protobuf request, reads or changes the registries held by the state, and answers through
 * SendReply or an error reply. Registering announces a new application to clients with a server
 * event before replying, and unregistering announces the removal. The listing joins the
 * application registry with the sparse device registry by application id.
 */
#include "TSYQZSDKApplicationCommandHandler.h"

#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "MessageUtils.h"
#include "ProxySparseDevice.h"
#include "QZSDKApplication.h"
#include "StringUtils.h"
#include "TSYComms.h"
#include "TSYState.h"
#include "TessaryUtils.h"
#include "tsyevents.pb.h"
#include "tsyrequests.pb.h"

TSYQZSDKApplicationCommandHandler::TSYQZSDKApplicationCommandHandler(TSYComms* comms, TSYState* state)
    : ACommandHandler(kQZSDKApplicationHandler, comms, state) {}

void TSYQZSDKApplicationCommandHandler::RegisterCommands(CommandMap& commandMap) {
    using Handler = TSYQZSDKApplicationCommandHandler;
    Bind<qz::tsy::RegisterQZSDKApplication>(commandMap, &Handler::OnRegisterQZSDKApplication);
    Bind<qz::tsy::UnregisterQZSDKApplication>(commandMap, &Handler::OnUnregisterQZSDKApplication);
    Bind<qz::tsy::GetQZSDKApplicationInfos>(commandMap, &Handler::OnGetQZSDKApplicationInfos);
}

bool TSYQZSDKApplicationCommandHandler::OnRegisterQZSDKApplication(AMessage* message) {
    qz::tsy::RegisterQZSDKApplication request;
    bool answered = false;
    // On a decode failure, Decode reports whether it has already answered, and that flag becomes
    // the handler's result.
    if (!Decode(message, request, answered, "failed to decode RegisterQZSDKApplication message")) {
        return answered;
    }
    const std::string& name = request.application_name();
    // CheckTextLength gives an empty text when the name fits, otherwise the message that is sent
    // back as the error.
    const std::string tooLong = TessaryUtils::CheckTextLength("the application name", name);
    if (!tooLong.empty()) {
        return MessageUtils::SendErrorAndLog<qz::tsy::RegisterQZSDKApplication::Error>(replyPipe, tooLong);
    }
    // The unreduced value is kept only for the log lines.
    const unsigned long long requestPid = static_cast<unsigned long long>(request.pid());
    // The registry key: the low 32 bits of the process id.
    const int32_t pid = static_cast<int32_t>(static_cast<uint32_t>(request.pid()));
    QZSDKApplicationRegistry& applications = state->GetQZSDKApplicationRegistry();

    // Looks for an application of the same name under another process id, such as a client
    // restarted with a new pid. Only one that no longer runs is removed; a running one stays, and
    // the size check below then refuses the new registration.
    QZSDKApplication* previous = applications.FindFirst([&](const QZSDKApplication* application) {
        return application->GetName() == name && application->GetPid() != pid;
    });
    if (previous != nullptr && !previous->IsRunning()) {
        QZLOG_INFO("(unregistering previous instance)");
        // As its purge would: its devices go with it and the clients hear of it.
        comms->RemoveQZSDKApplication(previous);
    }

    // A repeated request from the same process gets its existing id back, and no event is sent.
    if (QZSDKApplication* existing = applications.Find(pid)) {
        QZLOG_INFO("still running QZSDK application '%s' for pid = %llu (%d)", LogSafeText(existing->GetName()).c_str(),
                   requestPid, static_cast<int>(existing->GetId()));
        qz::tsy::RegisterQZSDKApplication::Reply reply;
        reply.set_application_id(existing->GetId());
        return SendReply(reply);
    }

    QZLOG_VERBOSE("no application running yet for pid = %llu", requestPid);
    auto created = std::make_unique<QZSDKApplication>(name, pid);
    QZSDKApplication* application = created.get();
    const uint32_t id = state->RegisterQZSDKApplication(std::move(created));
    // Only one application may be registered at a time: if the new one is not alone, it is
    // unregistered at once and the request fails. An id of 0 skips this check and is replied as it
    // is.
    if (id != 0 && applications.Size() > 1) {
        state->UnregisterQZSDKApplication(static_cast<int32_t>(id));
        return MessageUtils::SendErrorAndLog<qz::tsy::RegisterQZSDKApplication::Error>(
            replyPipe, "Another QZSDK application is running.  Please terminate it first.");
    }
    QZLOG_INFO("registering QZSDK application '%s' for pid = %llu (%d)", LogSafeText(name).c_str(), requestPid,
               static_cast<int>(id));
    // Clients hear of the new application before the requester gets its reply.
    qz::tsy::QZSDKApplicationRegisteredEvent event;
    event.set_application_id(id);
    *event.mutable_description() = application->GetDescription();
    comms->SendServerEvent(event);
    qz::tsy::RegisterQZSDKApplication::Reply reply;
    reply.set_application_id(id);
    return SendReply(reply);
}

bool TSYQZSDKApplicationCommandHandler::OnUnregisterQZSDKApplication(AMessage* message) {
    qz::tsy::UnregisterQZSDKApplication request;
    bool answered = false;
    if (!Decode(message, request, answered, "failed to decode UnregisterQZSDKApplication message")) {
        return answered;
    }
    const uint32_t id = request.application_id();
    // The lookup uses the id the client sent. An unknown id sends no event but still gets the
    // empty reply, so a second unregister is answered the same way as the first.
    if (QZSDKApplication* application = state->GetQZSDKApplicationRegistry().Find(static_cast<int32_t>(id))) {
        QZLOG_INFO("unregistering QZSDK application '%s' for pid = %llu (%d)",
                   LogSafeText(application->GetName()).c_str(),
                   static_cast<unsigned long long>(static_cast<uint32_t>(application->GetPid())), static_cast<int>(id));
        // The event below goes out even when the state reports that the application was already
        // gone.
        if (!state->UnregisterQZSDKApplication(static_cast<int32_t>(id))) {
            QZLOG_WARNING("application %u not (or no longer) registered", id);
        }
        qz::tsy::QZSDKApplicationUnregisteredEvent event;
        event.set_application_id(id);
        comms->SendServerEvent(event);
    }
    return SendReply(qz::tsy::UnregisterQZSDKApplication::Reply());
}

bool TSYQZSDKApplicationCommandHandler::OnGetQZSDKApplicationInfos(AMessage* /*message*/) {
    // Devices are fetched once and scanned for every application, so the cost grows with
    // applications times devices.
    const std::vector<ProxySparseDevice*> devices = state->GetSparseDeviceRegistry().Values();
    qz::tsy::GetQZSDKApplicationInfos::Reply reply;
    for (QZSDKApplication* application : state->GetQZSDKApplicationRegistry().Values()) {
        qz::tsy::QZSDKApplicationInfo* info = reply.add_applications();
        info->set_application_id(application->GetId());
        *info->mutable_description() = application->GetDescription();
        for (ProxySparseDevice* device : devices) {
            // A device is listed under an application when its descriptor carries that
            // application's id. An application with id 0 never matches, so devices whose
            // descriptor holds 0 are not listed under it.
            if (application->GetId() != 0 && device->GetDescriptor()->sdkApplicationId == application->GetId()) {
                info->add_sparse_device_ids(device->GetDeviceId());
            }
        }
    }
    return SendReply(reply);
}
