// The server object: owns the comms hub, the server state and the listener that turns state
// changes into server events; starts them in order, runs the single-threaded main loop and stops
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AMessageContext.h"

class TSYComms;
class TSYState;
struct TSYCommsStateCallbacks;

class Tessary {
public:
    static constexpr int32_t kProtocolVersion = 12;

    Tessary();
    ~Tessary();
    Tessary(const Tessary&) = delete;
    Tessary& operator=(const Tessary&) = delete;

    // Starts the comms hub on the context's address under `name`, starts the state, loads the
    // mixer plug-ins and announces the start. True when the server is up.
    bool Init(AMessageContext* context, const std::string& name);
    // The main loop; returns once the state no longer runs.
    void Run();
    // Shuts the comms hub and then the state down; later calls do nothing.
    void Stop();

    static const char* GetVersion();

    TSYComms* GetComms() const { return comms.get(); }
    TSYState* GetState() const { return state.get(); }

    // The shortest idle wait of one pass, in milliseconds. An idle pass waits until the next
    // periodic step is due (a request, a data event or a stop request ends the wait at once), so
    // that an idle server does not spin.
    static constexpr int64_t kIdleWaitMs = 1;
    // A pass that kept the data listeners unread for longer than this, busy with a step (a
    // request waiting on devices, say), held the server up: that time is not the devices'
    // silence.
    static constexpr int64_t kStallMs = 100;

private:
    // Logs "Exiting" once for every stop request not logged yet; true when there was one.
    bool LogStopRequests();
    // After a hold-up of `busyNs` (time since the data listeners were last read, less the idle
    // wait), gets every waiting data event read and excuses the devices the hold-up.
    void ExcuseStall(int64_t busyNs);
    static int64_t NowNanoseconds();

    std::unique_ptr<TSYComms> comms;
    std::unique_ptr<TSYState> state;
    std::unique_ptr<TSYCommsStateCallbacks> callbacks;
    uint32_t stopRequestsLogged;
};
