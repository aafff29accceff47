// The requests of front-end tools: stop the server, read its data directory and version numbers,
// hold the SDK compatibility version, read or change the logging settings of the server and,
// through it, of every connected sparse device, read and change which devices produce each
// channel, and read or republish the latest data of channels.
#pragma once

#include <functional>
#include <vector>

#include "ACommandHandler.h"
#include "tsyrequests.pb.h"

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

    // Changes a channel's proposed producer list given one producer channel id.
    using ProducerListStep = std::function<void(std::vector<int32_t>& producers, int32_t producerChannelId)>;
    // Applies the step for every (device, channel) pair. Nothing changes unless every pair names a
    // registered device that produces the channel; then each channel's new list is handed to the
    // state in channel-name order. False with the failed pairs otherwise.
    bool DoMapUnmapChannels(const std::vector<qz::tsy::DeviceAndChannel>& pairs, const ProducerListStep& step,
                            std::vector<qz::tsy::DeviceAndChannel>& failed);

private:
    // The body of the add and remove requests, which differ in their step and their messages.
    template <typename Request>
    bool MapOrUnmap(AMessage* message, const ProducerListStep& step);

    // Sends the logging words to the sparse devices, once per owning application; devices of
    // neither kind of application are all told.
    void ForwardLogParameters(const qz::tsy::SetLogParameters& request);
};
