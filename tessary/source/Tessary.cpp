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
        bool handledRequest = comms->ProcessMessages(0);
        if (!running()) break;
        bool handledEvents = comms->ListenForDataEvents();
        if (!running()) break;
        state->PruneSparseDevices();
        if (!running()) break;
        comms->PurgeDeadDeviceApplications();
        if (!running()) break;
        comms->PurgeDeadQZSDKApplications();
        if (!running()) break;
        state->FinalizeExitedProcesses();
        if (!running()) break;
        // One poll of the request socket and every data listener ends each pass: it waits when
        // the pass had nothing to do (a request, a data event or a stop request ends the wait at
        // once; an idle server otherwise sleeps until its next periodic step), and only looks
        // when it had, so that the next pass takes at once what is waiting.
        const int64_t waitMs = handledRequest || handledEvents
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
