// Work of the main loop that waits for something it may only try for without waiting, such as
// the lock of a block that a client holds: each is tried again every few milliseconds, on the
// main loop's passes, until it is done or its time runs out. The loop never waits for it; the
// request behind it does.
//
// Used on the main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class LoopRetries {
public:
    using Clock = std::chrono::steady_clock;
    // Which try an attempt is given: one of many, or the last, because its time ran out or
    // because the server stops. The last try ends the attempt one way or the other.
    enum class Try { kAgain, kTimeUp, kStopping };
    // Tries once; true when done.
    using Attempt = std::function<bool(Try how)>;

    // Tries that may wait at once; each holds a request's answer.
    static constexpr size_t kMaxWaiting = 256;
    // How often a waiting attempt is tried.
    static constexpr int64_t kRetryPeriodMs = 2;

    // Queues `attempt` to be tried until `timeoutMs` from now. False, with nothing queued, when
    // kMaxWaiting wait already.
    bool Add(int64_t timeoutMs, Attempt attempt);
    // Tries every waiting attempt once, the last time for those whose time ran out.
    void RunDue();
    // Milliseconds until the next try is due; -1 when nothing waits.
    int64_t MillisecondsUntilNext() const;
    // Tries every waiting attempt a last time, as the server stops.
    void FinishAll();

private:
    struct Waiting {
        Clock::time_point deadline;
        Attempt attempt;
    };
    std::vector<Waiting> waiting;
    Clock::time_point lastRun{};
};
