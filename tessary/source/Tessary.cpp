#include "Tessary.h"

#include <algorithm>
#include <chrono>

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
    // When the data listeners were last read, and how much of the time since went to the idle
    // wait, which ends as soon as data arrives.
    int64_t lastDataRead = NowNanoseconds();
    int64_t idleSinceDataRead = 0;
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
        comms->ApplyRemoteDeviceWork();
        if (!running()) break;
        comms->RetryWaitingWork();
        if (!running()) break;
        ExcuseStall(NowNanoseconds() - lastDataRead - idleSinceDataRead);
        comms->ListenForDataEvents();
        lastDataRead = NowNanoseconds();
        idleSinceDataRead = 0;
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
        const int64_t waitStart = NowNanoseconds();
        comms->WaitForActivity(waitMs, StopRequest::GetWakeDescriptor());
        idleSinceDataRead += NowNanoseconds() - waitStart;
    }
    // Signals that arrived while the server was stopping.
    LogStopRequests();
}

void Tessary::ExcuseStall(int64_t busyNs) {
    if (busyNs < kStallMs * 1000000) {
        return;
    }
    // The listeners the last wait found ready say nothing of what arrived during the hold-up:
    // look at all of them again, so that the data road reads every hello that waited before any
    // device is judged, and the hold-up itself is not held against the devices.
    QZLOG_VERBOSE("Main loop was held up for %lld ms", static_cast<long long>(busyNs / 1000000));
    comms->WaitForActivity(0, -1);
    state->ExcuseStall(busyNs);
}

int64_t Tessary::NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Tessary::Stop() {
    if (comms) {
        comms->Shutdown();
    }
    if (state) {
        state->Shutdown();
    }
}
