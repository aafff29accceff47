// Keeps one kind of log line, repeated by whatever outside events cause it, from flooding the log:
// it lets a few such lines through per period and counts the ones it holds back, so that the next
// line let through can tell how many were left out.
//
// Not thread-safe: a kind of line has a limit of its own, used by the one thread that logs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class LogRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    LogRateLimit(size_t linesPerPeriod, Clock::duration period);

    // Whether a line may be written at `now`. When it may, `heldBack` (when given) gets how many
    // lines were held back since the last one let through.
    bool Allow(uint64_t* heldBack = nullptr, Clock::time_point now = Clock::now());

    // " (N more like it not logged)" for a count of held-back lines, empty for none: the end of the
    // line that is let through.
    static std::string HeldBackNote(uint64_t heldBack);

private:
    const size_t linesPerPeriod;
    const Clock::duration period;
    Clock::time_point periodStart{};
    bool started = false;
    size_t linesInPeriod = 0;
    uint64_t held = 0;
};
