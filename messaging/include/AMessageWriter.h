// A pipe that sends.
#pragma once

#include <cstdint>
#include <memory>

#include "AMessage.h"
#include "AMessagePipe.h"

class AMessageWriter : public virtual AMessagePipe {
public:
    // A new empty message of the kind this pipe sends.
    virtual std::unique_ptr<AMessage> CreateMessage() = 0;
    // True when every frame was handed to ZeroMQ. The payload of a sent message is empty
    // afterwards; the caller keeps the message.
    virtual bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) = 0;
};
