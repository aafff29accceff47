// The requests of front-end tools: stop the server, read its data directory and version numbers,
// hold the SDK compatibility version, and read or change the logging settings of the server and,
// through it, of every connected sparse device.
#pragma once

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

private:
    // Sends the logging words to the sparse devices, once per owning application; devices of
    // neither kind of application are all told.
    void ForwardLogParameters(const qz::tsy::SetLogParameters& request);
};
