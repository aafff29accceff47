/*
 * Binds each front-end request type to its handler and answers the server-level requests:
 * shutdown, data path, versions, the SDK compatibility version and log parameters. SetMessagePipes
 * keeps the reply pipe, which the log-parameter helpers write to. A log-parameter change that the
 * server itself accepted is then sent to one device per application through a DeviceExchange,
 * after the client has already had its reply.
 */
#include "FrontendCommandHandler.h"

#include <set>

#include "DeviceExchange.h"
#include "Directories.h"
#include "LogParameters.h"
#include "Log.h"
#include "StringUtils.h"
#include "ProxySparseDevice.h"
#include "ReplyRecorder.h"
#include "TSYComms.h"
#include "TSYState.h"
#include "sparsedevicerequests.pb.h"

FrontendCommandHandler::FrontendCommandHandler(TSYComms* comms, TSYState* state)
    : ACommandHandler(kFrontendHandler, comms, state) {}

// The data event sender is not used by this handler; only the reply pipe is kept.
void FrontendCommandHandler::SetMessagePipes(AMessagePipeRequestReply* replyServer,
                                             AMessagePipeEventSender* /*dataEventSender*/) {
    replyPipe = replyServer;
}

// Each Bind ties a request message type to a member handler.
void FrontendCommandHandler::RegisterCommands(CommandMap& commandMap) {
    using Handler = FrontendCommandHandler;
    Bind<qz::tsy::KillServer>(commandMap, &Handler::OnKillServer);
    Bind<qz::tsy::GetDataPath>(commandMap, &Handler::OnGetDataPath);
    Bind<qz::tsy::GetVersion>(commandMap, &Handler::OnGetVersion);
    Bind<qz::tsy::GetProtocolVersion>(commandMap, &Handler::OnGetProtocolVersion);
    Bind<qz::tsy::GetQZSDKCompatibilityVersion>(commandMap, &Handler::OnGetQZSDKCompatibilityVersion);
    Bind<qz::tsy::SetQZSDKCompatibilityVersion>(commandMap, &Handler::OnSetQZSDKCompatibilityVersion);
    Bind<qz::tsy::GetLogParameters>(commandMap, &Handler::OnGetLogParameters);
    Bind<qz::tsy::SetLogParameters>(commandMap, &Handler::OnSetLogParameters);
    Bind<qz::tsy::GetDeviceInfos>(commandMap, &Handler::OnGetDeviceInfos);
    Bind<qz::tsy::GetDeviceInfo>(commandMap, &Handler::OnGetDeviceInfo);
    Bind<qz::tsy::GetDevicesOfType>(commandMap, &Handler::OnGetDevicesOfType);
    Bind<qz::tsy::GetChannelsOfType>(commandMap, &Handler::OnGetChannelsOfType);
    Bind<qz::tsy::GetChannelInfos>(commandMap, &Handler::OnGetChannelInfos);
    Bind<qz::tsy::GetDevicePruneSettings>(commandMap, &Handler::OnGetDevicePruneSettings);
    Bind<qz::tsy::SetDevicePruneSettings>(commandMap, &Handler::OnSetDevicePruneSettings);
    Bind<qz::tsy::PruneDevice>(commandMap, &Handler::OnPruneDevice);
    Bind<qz::tsy::ConnectRemoteDevice>(commandMap, &Handler::OnConnectRemoteDevice);
    Bind<qz::tsy::DisconnectRemoteDevice>(commandMap, &Handler::OnDisconnectRemoteDevice);
    Bind<qz::tsy::GetDeviceRequestReplyAddress>(commandMap, &Handler::OnGetDeviceRequestReplyAddress);
    Bind<qz::tsy::GetRecordingStatus>(commandMap, &Handler::OnGetRecordingStatus);
    Bind<qz::tsy::GetPlaybackStatus>(commandMap, &Handler::OnGetPlaybackStatus);
    Bind<qz::tsy::GetRecordingArchivePath>(commandMap, &Handler::OnGetRecordingArchivePath);
    Bind<qz::tsy::GetPlaybackArchivePath>(commandMap, &Handler::OnGetPlaybackArchivePath);
    Bind<qz::tsy::StartRecording>(commandMap, &Handler::OnStartRecording);
    Bind<qz::tsy::StopRecording>(commandMap, &Handler::OnStopRecording);
    Bind<qz::tsy::LoadPlaybackArchive>(commandMap, &Handler::OnLoadPlaybackArchive);
    Bind<qz::tsy::UnloadPlaybackArchive>(commandMap, &Handler::OnUnloadPlaybackArchive);
    Bind<qz::tsy::StartPlayback>(commandMap, &Handler::OnStartPlayback);
    Bind<qz::tsy::StopPlayback>(commandMap, &Handler::OnStopPlayback);
    Bind<qz::tsy::GetDeviceStats>(commandMap, &Handler::OnGetDeviceStats);
    Bind<qz::tsy::EnableAutomaticStatsCollection>(commandMap, &Handler::OnEnableAutomaticStatsCollection);
    Bind<qz::tsy::GetDevicePropertyInfo>(commandMap, &Handler::OnGetDevicePropertyInfo);
    Bind<qz::tsy::GetChannelMappings>(commandMap, &Handler::OnGetChannelMappings);
    Bind<qz::tsy::AddChannelMappings>(commandMap, &Handler::OnAddChannelMappings);
    Bind<qz::tsy::RemoveChannelMappings>(commandMap, &Handler::OnRemoveChannelMappings);
    Bind<qz::tsy::ClearChannelMappings>(commandMap, &Handler::OnClearChannelMappings);
    Bind<qz::tsy::ResendLatestChannelData>(commandMap, &Handler::OnResendLatestChannelData);
    Bind<qz::tsy::GetLatestChannelData>(commandMap, &Handler::OnGetLatestChannelData);
    Bind<qz::tsy::SetAbsoluteChannelData>(commandMap, &Handler::OnSetAbsoluteChannelData);
    Bind<qz::tsy::GetAbsoluteChannelData>(commandMap, &Handler::OnGetAbsoluteChannelData);
    Bind<qz::tsy::ResetAbsoluteChannelData>(commandMap, &Handler::OnResetAbsoluteChannelData);
}

bool FrontendCommandHandler::OnKillServer(AMessage* /*message*/) {
    // Both steps run before the reply, so the client's reply means the server is down; the reply
    // pipe stays open until the comms hub is destroyed.
    comms->Shutdown();
    state->Shutdown();
    QZLOG_VERBOSE("KillServer message received: Sending reply to KillServerMessage");
    return SendReply(qz::tsy::KillServer::Reply());
}

bool FrontendCommandHandler::OnGetDataPath(AMessage* /*message*/) {
    qz::tsy::GetDataPath::Reply reply;
    reply.set_path(GetDataDirectory());
    return SendReply(reply);
}

// The reply is still filled in full for clients that send this request.
bool FrontendCommandHandler::OnGetVersion(AMessage* /*message*/) {
    QZLOG_WARNING("Client is using deprecated command");
    qz::tsy::GetVersion::Reply reply;
    reply.set_protocol_version(kProtocolVersion);
    reply.set_major(kVersionMajor);
    reply.set_minor(kVersionMinor);
    reply.set_patch(kVersionPatch);
    return SendReply(reply);
}

bool FrontendCommandHandler::OnGetProtocolVersion(AMessage* /*message*/) {
    qz::tsy::GetProtocolVersion::Reply reply;
    reply.set_protocol_version(kProtocolVersion);
    reply.set_minimum_protocol_version(kMinimumProtocolVersion);
    return SendReply(reply);
}

bool FrontendCommandHandler::OnGetQZSDKCompatibilityVersion(AMessage* /*message*/) {
    // Zeros are what the reply carries for any part the state leaves untouched.
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    int32_t build = 0;
    state->GetQZSDKCompatibilityVersion(major, minor, patch, build);
    qz::tsy::GetQZSDKCompatibilityVersion::Reply reply;
    reply.set_major(major);
    reply.set_minor(minor);
    reply.set_patch(patch);
    reply.set_build(build);
    return SendReply(reply);
}

bool FrontendCommandHandler::OnSetQZSDKCompatibilityVersion(AMessage* message) {
    qz::tsy::SetQZSDKCompatibilityVersion request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    // The values are stored as given, without any range check here.
    state->SetQZSDKCompatibilityVersion(request.major(), request.minor(), request.patch(), request.build());
    return SendReply(qz::tsy::SetQZSDKCompatibilityVersion::Reply());
}

bool FrontendCommandHandler::OnGetLogParameters(AMessage* message) {
    return HandleGetLogParameters(replyPipe, message);
}

bool FrontendCommandHandler::OnSetLogParameters(AMessage* message) {
    qz::tsy::SetLogParameters request;
    bool answered = false;
    if (!Decode(message, request, answered)) {
        return answered;
    }
    // The words reach the devices only when they were good enough for the server itself: a
    // client told that its words were refused must not find them applied anywhere.
    ReplyRecorder recorder(replyPipe);
    // A false result is returned as is, and nothing is forwarded.
    if (!HandleSetLogParameters(&recorder, message)) {
        return false;
    }
    // Only the success reply type leads to forwarding; an error reply of any other type leaves the
    // devices untouched.
    if (recorder.GetSentTypeName() == qz::tsy::SetLogParameters::Reply().GetTypeName()) {
        ForwardLogParameters(request);
    }
    return true;
}

void FrontendCommandHandler::ForwardLogParameters(const qz::tsy::SetLogParameters& request) {
    qz::sd::SetLogParameters forwarded;
    *forwarded.mutable_parameters() = request.parameters();
    std::set<uint32_t> deviceApplications;
    std::set<uint32_t> sdkApplications;
    std::vector<ProxySparseDevice*> told;
    for (ProxySparseDevice* device : state->GetSparseDeviceRegistry().Values()) {
        const SparseDeviceDescriptor* descriptor = device->GetDescriptor();
        // A non-zero application id already seen skips the device. With A (app 5, sdk 0), B (app
        // 5, sdk 7) and C (app 0, sdk 7), B is skipped and C is told, because B was skipped before
        // its sdk id was recorded. Zero ids never cause a skip.
        if (descriptor->deviceApplicationId != 0 &&
            !deviceApplications.insert(descriptor->deviceApplicationId).second) {
            continue;
        }
        // The device's application id was already recorded above, so a device skipped here still
        // blocks later devices of the same application.
        if (descriptor->sdkApplicationId != 0 && !sdkApplications.insert(descriptor->sdkApplicationId).second) {
            continue;
        }
        QZLOG_VERBOSE("Updating log info for app %u (%s)", descriptor->deviceApplicationId,
                      LogSafeText(descriptor->name).c_str());
        told.push_back(device);
    }
    // Every device hears it at once: silent ones cost one time-out in all.
    DeviceExchange exchange(comms, kDeviceRequestTimeoutMs);
    // Sized before any Add because the exchange keeps pointers to these elements, so the vector
    // must not grow afterwards.
    std::vector<qz::sd::SetLogParameters::Reply> replies(told.size());
    for (size_t i = 0; i < told.size(); ++i) {
        // The exchange is fresh and adds no chained requests, so exchange index i matches told[i].
        exchange.Add(told[i], forwarded, replies[i]);
    }
    exchange.Run();
    for (size_t i = 0; i < told.size(); ++i) {
        // Failures are only logged, because the client already has its reply.
        if (!exchange.IsReplied(i)) {
            QZLOG_ERROR("Failed to send log parameters to %s", LogSafeText(told[i]->GetDescriptor()->name).c_str());
        }
    }
}
