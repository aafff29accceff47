/*
 * Keeps a queue of attempts, each with a deadline. RunDue tries every one of them once per retry
 * period and queues again those not yet done. FinishAll gives every remaining attempt its stopping
 * try.
 */
#include "LoopRetries.h"

#include <utility>

bool LoopRetries::Add(int64_t timeoutMs, Attempt attempt) {
    if (waiting.size() >= kMaxWaiting) {
        return false;
    }
    waiting.push_back(Waiting{Clock::now() + std::chrono::milliseconds(timeoutMs), std::move(attempt)});
    return true;
}

void LoopRetries::RunDue() {
    const Clock::time_point now = Clock::now();
    // All attempts share lastRun, so each is tried at most once every kRetryPeriodMs, however
    // often the loop calls this.
    if (waiting.empty() || now - lastRun < std::chrono::milliseconds(kRetryPeriodMs)) {
        return;
    }
    lastRun = now;
    // An attempt may queue another: those wait for the next round.
    std::vector<Waiting> round;
    round.swap(waiting);
    for (Waiting& entry : round) {
        if (!entry.attempt(now >= entry.deadline ? Try::kTimeUp : Try::kAgain)) {
            waiting.push_back(std::move(entry));
        }
    }
}

int64_t LoopRetries::MillisecondsUntilNext() const {
    if (waiting.empty()) {
        return -1;
    }
    const auto next = lastRun + std::chrono::milliseconds(kRetryPeriodMs);
    const auto now = Clock::now();
    // duration_cast truncates, so the +1 rounds up: 1.4 ms left gives 2, and a wait of that length
    // does not end before the try is due.
    return next <= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
}

void LoopRetries::FinishAll() {
    std::vector<Waiting> round;
    round.swap(waiting);
    for (Waiting& entry : round) {
        entry.attempt(Try::kStopping);
    }
}
