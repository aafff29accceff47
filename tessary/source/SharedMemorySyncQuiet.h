// How long the syncs that wait side by side (the endings of one device's mirrors, and the settling
// of what they leave open before the device lets go) have got nowhere, all of them together.
//
// Each of those waits gives up on a device that takes nothing. Judged each on its own, one wait
// after another, ten blocks of one silent device cost ten such waits per step. Sharing this clock,
// they give up together once none of them got anywhere for the quiet time, while any of them
// getting on keeps all of them going; one done does not end the others' wait. The ending and the
// settling that follow one another in one of the device's steps share one clock too, so a device
// that takes nothing costs one wait per step, not two.
//
// Any thread may use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class SharedMemorySyncQuiet {
public:
    using Clock = std::chrono::steady_clock;

    // Counts from now.
    explicit SharedMemorySyncQuiet(int64_t quietMs)
        : quiet(std::chrono::milliseconds(quietMs)), lastAdvance(Clock::now().time_since_epoch().count()) {}
    SharedMemorySyncQuiet(const SharedMemorySyncQuiet&) = delete;
    SharedMemorySyncQuiet& operator=(const SharedMemorySyncQuiet&) = delete;

    // One of the syncs got on: the device took bytes, a packet went out, a transfer came in.
    void Advanced() { lastAdvance = Clock::now().time_since_epoch().count(); }
    // None of them got anywhere for the quiet time.
    bool GotNowhere() const {
        return Clock::now() - Clock::time_point(Clock::duration(lastAdvance.load())) >= quiet;
    }

private:
    const Clock::duration quiet;
    std::atomic<Clock::rep> lastAdvance;
};
