// A flag that another thread raises to make the long waits of this thread give up early: a run of
// an outside tool, a wait for a device's reply. Waits that honour it look at it at least every
// kCheckPeriodMs while it is bound.
#pragma once

#include <atomic>
#include <cstdint>

class WaitCancellation {
public:
    static constexpr int64_t kCheckPeriodMs = 50;

    // Binds `flag` (not owned; null unbinds) to the calling thread.
    static void Bind(const std::atomic<bool>* flag);
    // The calling thread's flag (null when none), to bind to threads it starts for its work.
    static const std::atomic<bool>* Current();
    // Whether the calling thread has a flag bound.
    static bool IsBound();
    // Whether the calling thread's flag is raised.
    static bool IsRequested();
};
