// The process-wide stop request. SIGINT, SIGABRT, SIGTERM, SIGHUP (the terminal went away) and
// SIGQUIT only record that they arrived and wake the main loop; the main loop logs them and stops
// the server on its own thread, so nothing that locks or allocates runs inside a signal handler.
#pragma once

#include <csignal>
#include <cstdint>

class StopRequest {
public:
    // How many signals request a stop.
    static constexpr int kSignalCount = 5;

    // Installs the handler for the stop signals and keeps the previous dispositions, which the
    // destructor puts back.
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // Whether a stop was requested since the process started.
    static bool IsRequested();
    // Requests a stop as a signal would.
    static void Request();
    // How many stop requests arrived so far.
    static uint32_t Count();
    // A descriptor that becomes readable when a stop is requested, for the main loop's idle
    // wait; -1 when none could be made (the loop then notices within its idle wait).
    static int GetWakeDescriptor();
    // Empties the wake descriptor after the loop noticed a request.
    static void DrainWake();

private:
    struct sigaction previous_[kSignalCount];
};
