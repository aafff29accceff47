/*
 * Admits at most linesPerPeriod lines per fixed window of time and counts the rejected ones, so
 * the next admitted line can report how many were dropped.
 */
#include "LogRateLimit.h"

LogRateLimit::LogRateLimit(size_t linesPerPeriod, Clock::duration period)
    : linesPerPeriod(linesPerPeriod), period(period) {}

bool LogRateLimit::Allow(uint64_t* heldBack, Clock::time_point now) {
    // The first call opens a window; a window is replaced only by the first call that comes after
    // it has ended.
    if (!started || now - periodStart >= period) {
        started = true;
        periodStart = now;
        linesInPeriod = 0;
    }
    if (linesInPeriod >= linesPerPeriod) {
        ++held;
        return false;
    }
    ++linesInPeriod;
    // The held-back count is handed over once, with the first line let through, and then reset.
    if (heldBack != nullptr) {
        *heldBack = held;
    }
    held = 0;
    return true;
}

std::string LogRateLimit::HeldBackNote(uint64_t heldBack) {
    if (heldBack == 0) {
        return std::string();
    }
    return " (" + std::to_string(heldBack) + " more like it not logged)";
}
