// A request/reply pipe that sends through another one and remembers the type of the last message
// it sent. It lets the server see which answer a library routine gave a client (its reply or an
// error) when the routine itself only reports whether the answer went out.
#pragma once

#include <string>

#include "AMessagePipeRequestReply.h"

class ReplyRecorder : public AMessagePipeRequestReply {
public:
    // `pipe` is not owned and must outlive the recorder.
    explicit ReplyRecorder(AMessagePipeRequestReply* pipe);

    std::unique_ptr<AMessage> ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
    std::unique_ptr<AMessage> CreateMessage() override;
    bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;

    // The type name of the last message sent successfully; empty when none was.
    const std::string& GetSentTypeName() const { return sentTypeName; }

private:
    AMessagePipeRequestReply* pipe;
    std::string sentTypeName;
};
