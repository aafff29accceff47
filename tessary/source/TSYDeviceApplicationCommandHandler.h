// The requests about device applications: which ones can be launched, launching one, the
// registration of a running one (launched here or started elsewhere), its readiness and its end,
// the list of registered ones with their sparse devices, and kill requests, which are queued for
// the main loop so that no answer waits for a process to end.
#pragma once

#include "ACommandHandler.h"

class TSYDeviceApplicationCommandHandler : public ACommandHandler {
public:
    TSYDeviceApplicationCommandHandler(TSYComms* comms, TSYState* state);

    void RegisterCommands(CommandMap& commandMap) override;

    bool OnGetAvailableDeviceApplications(AMessage* message);
    bool OnRegisterDeviceApplication(AMessage* message);
    bool OnReportDeviceApplicationInitialized(AMessage* message);
    bool OnUnregisterDeviceApplication(AMessage* message);
    bool OnGetDeviceApplicationInfos(AMessage* message);
    bool OnLaunchDeviceApplication(AMessage* message);
    bool OnKillDeviceApplication(AMessage* message);
};
