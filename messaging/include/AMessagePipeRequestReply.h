// A request/reply pipe: a client (sends requests, receives replies) or a server (receives
// requests, sends replies), reading and writing over one shared AMessagePipe.
#pragma once

#include <cstddef>
#include <string>

#include "AMessageReader.h"
#include "AMessageWriter.h"

class AMessagePipeRequestReply : public AMessageReader, public AMessageWriter {
public:
    AMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address,
                             const std::string& localIdentity)
        : localIdentity(localIdentity), context(context), address(address) {}

    AMessageContext* GetContext() const override { return context; }
    const MessageAddress& GetAddress() const override { return address; }

    // A server owes an answer to the request it received last, and answers requests in turn. It
    // may set that answer aside, to take further requests while the answer waits on something
    // slow, and send it later by resuming it first. The token names the answer; it is empty
    // when nothing is owed or the pipe cannot set answers aside.
    virtual std::string SetAnswerAside() { return std::string(); }
    // Makes the answer set aside under `token` the one the next send gives, until it is sent or
    // ended; answers resumed inside another's turn (or inside a request's handling) nest, so each
    // send goes to its own requester. False for a token this pipe cannot use.
    virtual bool ResumeAnswer(const std::string& /*token*/) { return false; }
    // Ends the turn of an answer resumed under `token`: when nothing was sent for it, its
    // requester gets an error instead, so no answer is lost nor given to another request.
    virtual void EndResumedAnswer(const std::string& /*token*/) {}
    // Whether a server received a request that it has not answered (nor set aside) yet.
    virtual bool IsOwingAnswer() const { return false; }
    // The bytes of the routing envelope of the request being handled.
    virtual size_t GetOwedEnvelopeBytes() const { return 0; }
    // Whether a server holds a request whose turn came, which the next receive hands on without
    // waiting: a requester's next request waits in the pipe until its earlier one is answered.
    virtual bool HasRequestReady() const { return false; }
    // Answers every request still waiting for its turn with the error `text`, each in its turn,
    // for a server that stops before taking them up.
    virtual void RefuseWaitingRequests(const std::string& /*text*/) {}

    // Sent as the first frame of everything this pipe sends.
    std::string senderIdentity;
    // The pipe name the pipe was created under; used in log messages.
    const std::string localIdentity;

private:
    AMessageContext* context;
    MessageAddress address;
};
