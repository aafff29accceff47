// The requests of front-end tools: stop the server, read its data directory and version numbers,
// hold the SDK compatibility version, read or change the logging settings of the server and,
// through it, of every connected sparse device, read and change which devices produce each
// channel, read or republish the latest data of channels, describe the devices and channels,
// drive recorders and players, fetch statistics and steer pruning.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ACommandHandler.h"
#include "MessageAddress.h"
#include "SparseDeviceType.h"
#include "tsyrequests.pb.h"

class ProxySparseDevice;

class FrontendCommandHandler : public ACommandHandler {
public:
    static constexpr int32_t kProtocolVersion = 12;
    static constexpr int32_t kMinimumProtocolVersion = 12;
    // The numbers of the deprecated version request.
    static constexpr int32_t kVersionMajor = 0;
    static constexpr int32_t kVersionMinor = 23;
    static constexpr int32_t kVersionPatch = 0;
    // How long a sparse device may take to answer a forwarded request.
    static constexpr int64_t kDeviceRequestTimeoutMs = 15000;

    FrontendCommandHandler(TSYComms* comms, TSYState* state);

    // Keeps the reply pipe only: front-end requests publish no channel data.
    void SetMessagePipes(AMessagePipeRequestReply* replyServer, AMessagePipeEventSender* dataEventSender) override;
    void RegisterCommands(CommandMap& commandMap) override;

    bool OnKillServer(AMessage* message);
    bool OnGetDataPath(AMessage* message);
    bool OnGetVersion(AMessage* message);
    bool OnGetProtocolVersion(AMessage* message);
    bool OnGetQZSDKCompatibilityVersion(AMessage* message);
    bool OnSetQZSDKCompatibilityVersion(AMessage* message);
    bool OnGetLogParameters(AMessage* message);
    bool OnSetLogParameters(AMessage* message);

    // Channel mappings and channel data (FrontendChannelRequests.cpp).
    bool OnGetChannelMappings(AMessage* message);
    bool OnAddChannelMappings(AMessage* message);
    bool OnRemoveChannelMappings(AMessage* message);
    bool OnClearChannelMappings(AMessage* message);
    bool OnGetLatestChannelData(AMessage* message);
    bool OnResendLatestChannelData(AMessage* message);

    // A channel's absolute data, kept by its mixer (FrontendAbsoluteDataRequests.cpp).
    bool OnSetAbsoluteChannelData(AMessage* message);
    bool OnGetAbsoluteChannelData(AMessage* message);
    bool OnResetAbsoluteChannelData(AMessage* message);

    // Device and channel information (FrontendDeviceRequests.cpp).
    bool OnGetDeviceInfos(AMessage* message);
    bool OnGetDeviceInfo(AMessage* message);
    bool OnGetDevicesOfType(AMessage* message);
    bool OnGetChannelsOfType(AMessage* message);
    bool OnGetChannelInfos(AMessage* message);
    bool OnGetDevicePropertyInfo(AMessage* message);
    bool OnGetDeviceRequestReplyAddress(AMessage* message);
    // The request/reply address of the first device of the name, or of the given device, with
    // `logicalName` as its logical part. False with `error` otherwise.
    bool FindDevicePipeAddress(const std::string& name, const std::string& logicalName, MessageAddress& address,
                               std::string& error);
    bool FindDevicePipeAddress(const ProxySparseDevice* device, const std::string& logicalName,
                               MessageAddress& address, std::string& error);
    // The address at which a client on this machine reaches the device's endpoint.
    bool GetDeviceAddress(const ProxySparseDevice* device, std::string& address, std::string& error);

    // Recording and playback (FrontendRecordingRequests.cpp).
    bool OnGetRecordingStatus(AMessage* message);
    bool OnGetPlaybackStatus(AMessage* message);
    bool OnGetRecordingArchivePath(AMessage* message);
    bool OnGetPlaybackArchivePath(AMessage* message);
    bool OnStartRecording(AMessage* message);
    bool OnStopRecording(AMessage* message);
    bool OnLoadPlaybackArchive(AMessage* message);
    bool OnUnloadPlaybackArchive(AMessage* message);
    bool OnStartPlayback(AMessage* message);
    bool OnStopPlayback(AMessage* message);

    // Statistics and pruning (FrontendStatsRequests.cpp).
    bool OnGetDeviceStats(AMessage* message);
    bool OnEnableAutomaticStatsCollection(AMessage* message);
    bool OnGetDevicePruneSettings(AMessage* message);
    bool OnSetDevicePruneSettings(AMessage* message);
    bool OnPruneDevice(AMessage* message);

    // Remote devices (FrontendRemoteDeviceRequests.cpp).
    bool OnConnectRemoteDevice(AMessage* message);
    bool OnDisconnectRemoteDevice(AMessage* message);

    // Changes a channel's proposed producer list given one producer channel id.
    using ProducerListStep = std::function<void(std::vector<int32_t>& producers, int32_t producerChannelId)>;
    // Applies the step for every (device, channel) pair. Nothing changes unless every pair names a
    // registered device that produces the channel; then each channel's new list is handed to the
    // state in channel-name order. False with the failed pairs otherwise.
    using MappingPairs = google::protobuf::RepeatedPtrField<qz::tsy::DeviceAndChannel>;
    bool DoMapUnmapChannels(const MappingPairs& pairs, const ProducerListStep& step, MappingPairs& failed);

private:
    // The first registered device of the name, or null.
    ProxySparseDevice* FindDeviceByName(const std::string& name) const;
    // What a stop command of the front end goes to: the device of the name whatever its type (none
    // when no device has it), or every device of the type when no name is given.
    std::vector<ProxySparseDevice*> StopTargets(const std::string& name, SparseDeviceType type) const;
    // Lists every other registered device (by name) in the command's pipes, so that the chosen
    // recorder or player can reach them. A device without a request/reply address cannot be told
    // anything and is left out with a warning. False with `error` when an address cannot be had.
    template <typename Command>
    bool AddOtherDevicePipes(const ProxySparseDevice* chosen, Command& command, std::string& error);
    // The body of the load and start requests of playback, which differ in their messages and in
    // whether the device is told where the other devices are.
    template <typename Request, typename Command, bool kWithPipes>
    bool LoadOrStartPlayback(AMessage* message, const char* notReady);

    // The body of the add and remove requests, which differ in their step and their messages.
    template <typename Request>
    bool MapOrUnmap(AMessage* message, const ProducerListStep& step);

    // Sends the logging words to the sparse devices, once per owning application; devices of
    // neither kind of application are all told.
    void ForwardLogParameters(const qz::tsy::SetLogParameters& request);
};
