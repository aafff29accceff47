// The requests of applications built against the device SDK: one such application at a time
// registers by name and process id (a repeat from the same process gets the same id, a dead
// previous instance is replaced), unregisters, and is listed with its sparse devices.
#pragma once

#include "ACommandHandler.h"

class TSYQZSDKApplicationCommandHandler : public ACommandHandler {
public:
    TSYQZSDKApplicationCommandHandler(TSYComms* comms, TSYState* state);

    void RegisterCommands(CommandMap& commandMap) override;

    bool OnRegisterQZSDKApplication(AMessage* message);
    bool OnUnregisterQZSDKApplication(AMessage* message);
    bool OnGetQZSDKApplicationInfos(AMessage* message);
};
