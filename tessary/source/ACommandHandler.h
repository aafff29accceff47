// The interface of a request handler, and what every handler shares: the table that binds each
// request type it serves to one of its members, the pipes it answers on, the comms hub and the
// server state.
//
// Every request gets exactly one answer on the reply pipe: its Reply, its own Error or the
// generic qz.tsy.Error. A member returns whether that answer was sent (or set aside, to be sent
// when what it waits for has come); when it returns false the comms hub answers with an error of
// its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include <google/protobuf/message_lite.h>

#include "AMessage.h"
#include "AMessagePipeEventSender.h"
#include "AMessagePipeRequestReply.h"

class TSYComms;
class TSYState;

// Request type name -> the id of the handler that serves it.
using CommandMap = std::unordered_map<std::string, int32_t>;

class ACommandHandler {
public:
    // The handler ids: each handler's index in the comms hub and the value it enters in the map.
    enum HandlerId : int32_t {
        kProtocolHandler = 0,
        kSparseDeviceHandler = 1,
        kFrontendHandler = 2,
        kDeviceApplicationHandler = 3,
        kQZSDKApplicationHandler = 4,
        kHandlerCount = 5,
    };

    ACommandHandler(int32_t handlerId, TSYComms* comms, TSYState* state)
        : handlerId(handlerId), comms(comms), state(state) {}
    virtual ~ACommandHandler() = default;
    ACommandHandler(const ACommandHandler&) = delete;
    ACommandHandler& operator=(const ACommandHandler&) = delete;

    // The comms hub's request/reply server and its data-event sender; neither is owned.
    virtual void SetMessagePipes(AMessagePipeRequestReply* replyServer, AMessagePipeEventSender* dataEventSender) {
        replyPipe = replyServer;
        this->dataEventSender = dataEventSender;
    }
    // Enters every request type of the handler into the map under the handler's id.
    virtual void RegisterCommands(CommandMap& commandMap) = 0;
    // Calls the member bound to the request's type; one without a member is answered with an
    // error. True when the answer was sent.
    virtual bool HandleCommand(AMessage* request);

    int32_t GetHandlerId() const { return handlerId; }

    // The largest reply the server sends. The largest legitimate replies carry channel data (the
    // latest data of every channel at once, each event up to 64 MiB, shared-memory frames of
    // 16 MiB): this leaves room for several of the largest, while a request cannot make the
    // server build gigabytes by naming one large channel thousands of times.
    static constexpr size_t kMaxReplyBytes = 256 * 1024 * 1024;

protected:
    using Action = std::function<bool(AMessage*)>;

    // Binds the request type of `Request` to `member` and enters it into the map; a type bound
    // before is bound anew (the last registration wins).
    template <typename Request, typename Handler>
    void Bind(CommandMap& commandMap, bool (Handler::*member)(AMessage*)) {
        const std::string typeName = Request().GetTypeName();
        commandMap[typeName] = handlerId;
        Handler* self = static_cast<Handler*>(this);
        actions[typeName] = [self, member](AMessage* request) { return (self->*member)(request); };
    }

    // Decodes the request's payload into `request`. A payload that parses keeps going, also when
    // a required field is missing (such fields keep their defaults). One that does not parse at
    // all is answered with the error "failed to decode <type>" and the result is false: the caller
    // then returns `answered`, the result of sending that error. A request without fields is not
    // decoded at all: there is nothing to read from its payload, so it is served whatever that holds.
    // A request with its own text for an undecodable payload gives it as `errorText`.
    bool Decode(const AMessage* message, google::protobuf::MessageLite& request, bool& answered,
                const std::string& errorText = std::string());

    // Sets the answer to the request being handled aside, so that the server serves other
    // requests while this one waits on something slow; the member then returns true, and later
    // gives the answer through AnswerSetAside. Empty when the pipe cannot set it aside.
    std::string SetAnswerAside();
    // Runs `answer`, whose sends go to the request set aside under `token` (or, for an empty
    // token, to the request being handled). Whatever else is under way, such as the handling of
    // another request, keeps its own answer; a request that `answer` leaves unanswered gets an
    // error.
    void AnswerSetAside(const std::string& token, const std::function<void()>& answer);
    // Answers with the generic qz.tsy.Error, logging the text.
    bool SendGenericError(const std::string& text);
    // Answers with a message through the reply pipe, without a time limit. A reply larger than
    // kMaxReplyBytes is not sent: the client gets the error of ReplyFits instead.
    bool SendReply(const google::protobuf::MessageLite& reply);
    // Whether a reply of `bytes` may be sent. When not, answers with qz.tsy.Error naming the
    // limit and gives the result of that send in `answered`, as Decode does. A handler whose
    // reply grows with what the request repeats asks this before building the reply.
    bool ReplyFits(size_t bytes, bool& answered);

    const int32_t handlerId;
    // Ordered by type name.
    std::map<std::string, Action> actions;
    // Not owned.
    AMessagePipeRequestReply* replyPipe = nullptr;
    AMessagePipeEventSender* dataEventSender = nullptr;
    TSYComms* comms;
    TSYState* state;
};
