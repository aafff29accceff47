#include "Tessary.h"

#include <algorithm>

#include "Log.h"
#include "StopRequest.h"
#include "TSYComms.h"
#include "TSYCommsStateCallbacks.h"
#include "TSYState.h"
#include "tsyevents.pb.h"

Tessary::Tessary() : stopRequestsLogged(StopRequest::Count()) {
    // Stop requests that an earlier server of this process already acted on are not this one's.
    state = std::make_unique<TSYState>();
    comms = std::make_unique<TSYComms>(state.get());
    callbacks = std::make_unique<TSYCommsStateCallbacks>(comms.get(), state.get());
}

Tessary::~Tessary() {
    state->RemoveCallbacks(callbacks.get());
    callbacks.reset();
    state.reset();
    comms.reset();
}

const char* Tessary::GetVersion() {
    return "2.0 (built Nov  8 2019)";
}

bool Tessary::Init(AMessageContext* context, const std::string& name) {
    if (!comms->Init(context, name)) {
        return false;
    }
    if (!state->Init()) {
        return false;
    }
    state->AddCallbacks(callbacks.get());
    if (!state->LoadMixerPlugins()) {
        QZLOG_ERROR("Failed to initialize channel mixer plugins");
        return false;
    }
    qz::tsy::ServerStartedEvent started;
    started.set_address(comms->GetServerAddress().ToString());
    return comms->SendServerEvent(started);
}

bool Tessary::LogStopRequests() {
    uint32_t requests = StopRequest::Count();
    if (requests == stopRequestsLogged) {
        return false;
    }
    for (; stopRequestsLogged < requests; ++stopRequestsLogged) {
        QZLOG_INFO("Exiting");
    }
    StopRequest::DrainWake();
    return true;
}

void Tessary::Run() {
    // Each step may stop the state (a kill-server request does); the pass ends there.
    auto running = [this] { return state->IsRunning(); };
    while (running()) {
        if (LogStopRequests()) {
            Stop();
            break;
        }
        comms->SendHeartbeatUpdate();
        if (!running()) break;
        comms->ReportPeriodicStatus();
        if (!running()) break;
        state->KillPendingDeviceApplications();
        if (!running()) break;
        comms->ProcessMessages(0);
        if (!running()) break;
        comms->ListenForDataEvents();
        if (!running()) break;
        state->PruneSparseDevices();
        if (!running()) break;
        comms->PurgeDeadDeviceApplications();
        if (!running()) break;
        comms->PurgeDeadQZSDKApplications();
        if (!running()) break;
        state->FinalizeExitedProcesses();
        if (!running()) break;
        // One poll of the request socket and every data listener ends each pass. A request, a
        // data event or a stop request ends it at once, so a busy server goes straight on to its
        // next pass; otherwise it sleeps until the next periodic step is due, or does not wait
        // at all while device applications are queued for killing (the first step of a pass).
        const int64_t waitMs = state->HasPendingDeviceApplicationKills()
                                   ? 0
                                   : std::max(kIdleWaitMs, comms->MillisecondsUntilNextPeriodicStep());
        comms->WaitForActivity(waitMs, StopRequest::GetWakeDescriptor());
    }
    // Signals that arrived while the server was stopping.
    LogStopRequests();
}

void Tessary::Stop() {
    if (comms) {
        comms->Shutdown();
    }
    if (state) {
        state->Shutdown();
    }
}
