// A pipe that receives.
#pragma once

#include <cstdint>
#include <memory>

#include "AMessage.h"
#include "AMessagePipe.h"

class AMessageReader : public virtual AMessagePipe {
public:
    // The next message, or null on a time-out (the flag, when given, is then set) or a failure.
    virtual std::unique_ptr<AMessage> ReceiveNext(int64_t timeoutMs, bool* timedOut) = 0;
};
