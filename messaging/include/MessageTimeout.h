// Time-outs of the transport: signed 64-bit milliseconds, where 0 means "do not wait" and the
// largest value means "wait without limit".
#pragma once

#include <cstdint>
#include <limits>

constexpr int64_t kNoWait = 0;
constexpr int64_t kWaitForever = std::numeric_limits<int64_t>::max();

// The time-out as zmq_poll takes it: -1 for no limit, finite values clamped to what fits.
long ToPollTimeout(int64_t timeoutMs);
