#include "MessageTimeout.h"

#include <climits>

long ToPollTimeout(int64_t timeoutMs) {
    if (timeoutMs == kWaitForever) {
        return -1;
    }
    // zmq_poll waits through poll(2), whose time-out is an int of milliseconds; a negative
    // value would mean "no limit" there, which a finite (if odd) time-out never means here.
    if (timeoutMs < 0) {
        return 0;
    }
    if (timeoutMs > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<long>(timeoutMs);
}
