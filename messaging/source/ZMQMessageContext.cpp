/*
 * Links protobuf messages to ZeroMQ message bodies and waits on several reader pipes at once.
 * Encoding serializes a protobuf into the payload of a ZeroMQ message body. Decoding first checks
 * that the wire type name matches the target class, then parses that payload back. PollReaders
 * gathers the socket of each ZeroMQ pipe, polls them together, and drains every ready pipe into
 * the output list; the context owns the pipe provider it creates with itself as owner.
 */
#include "ZMQMessageContext.h"

#include <cerrno>
#include <climits>
#include <typeinfo>
#include <unordered_set>

#include "Log.h"
#include "MessageTimeout.h"
#include "ZMQMessageBody.h"
#include "ZMQMessagePipeBase.h"
#include "ZMQMessagePipeProvider.h"
#include "AMessageReader.h"

ZMQMessageContext::ZMQMessageContext(const MessageAddress& address, zmq::context_t* zmqContext)
    : AMessageContext(address), zmqContext(zmqContext) {
    pipeProvider = std::make_unique<ZMQMessagePipeProvider>(this);
}

// The provider disposes of its pipes while the context is still whole.
ZMQMessageContext::~ZMQMessageContext() {
    pipeProvider.reset();
}

namespace {

// The full type name of a protobuf class. The runtime makes a new string on every call; a thread
// mostly decodes one class after another of the same kind, so the last one's name is kept.
const std::string& TypeNameOf(const google::protobuf::MessageLite& protoMessage) {
    // The cache is keyed by type_info address and kept per thread, so no lock is needed; the
    // returned reference holds until the same thread asks for another class.
    thread_local const std::type_info* lastType = nullptr;
    thread_local std::string lastName;
    const std::type_info& type = typeid(protoMessage);
    if (lastType != &type) {
        lastName = protoMessage.GetTypeName();
        lastType = &type;
    }
    return lastName;
}

}  // namespace

bool ZMQMessageContext::DecodeMessage(const AMessage* message,
                                      google::protobuf::MessageLite& protoMessage) {
    // A type-name mismatch rejects the message before any parsing, so a payload of another type is
    // never read into protoMessage.
    if (message == nullptr || message->GetTypeName() != TypeNameOf(protoMessage)) {
        return false;
    }
    const ZMQMessageBody* body = ZMQMessageBody::Of(message);
    if (body == nullptr) {
        return false;
    }
    const zmq::message_t& payload = body->GetPayload();
    // ParseFromArray takes an int length, so payloads over INT_MAX are refused rather than
    // truncated.
    if (payload.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    return protoMessage.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
}

bool ZMQMessageContext::EncodeMessage(const google::protobuf::MessageLite& protoMessage,
                                      AMessage* message) {
    if (message == nullptr) {
        QZLOG_ERROR("wireMessage is null");
        return false;
    }
    ZMQMessageBody* body = ZMQMessageBody::Of(message);
    if (body == nullptr) {
        QZLOG_ERROR("wireMessage is not a ZeroMQ message: %s", message->ToString().c_str());
        return false;
    }
    // The protobuf runtime aborts the process when asked to serialize a message with an unset
    // required field, so such a message is refused here and never reaches the wire.
    if (!protoMessage.IsInitialized()) {
        QZLOG_ERROR("protoMessage '%s' is not initialized", protoMessage.GetTypeName().c_str());
        return false;
    }
    // The same int limit applies to SerializeToArray.
    size_t size = protoMessage.ByteSizeLong();
    if (size > static_cast<size_t>(INT_MAX)) {
        QZLOG_ERROR("protoMessage '%s' is too large (%zu bytes)", protoMessage.GetTypeName().c_str(),
                    size);
        return false;
    }
    // Serialization goes into a new buffer first, and the body's payload is replaced only after it
    // succeeded, so a failure leaves the old payload untouched.
    zmq::message_t payload(size);
    if (!protoMessage.SerializeToArray(payload.data(), static_cast<int>(size))) {
        return false;
    }
    body->GetPayload().move(payload);
    return true;
}

bool ZMQMessageContext::PollReaders(const std::vector<AMessageReader*>& readers,
                                    ReceivedMessages& output, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    // output is cleared first, so it holds only what this call received.
    output.clear();

    std::vector<zmq_pollitem_t> items;
    std::vector<AMessageReader*> polled;
    items.reserve(readers.size());
    polled.reserve(readers.size());
    // Readers that are not ZeroMQ pipes are skipped with a warning, and two readers over the same
    // socket are polled once, through the first one listed.
    for (AMessageReader* reader : readers) {
        auto pipe = dynamic_cast<ZMQMessagePipeBase*>(reader);
        if (pipe == nullptr) {
            QZLOG_WARNING("Ignoring non-ZMQ reader: %p", static_cast<void*>(reader));
            continue;
        }
        void* socket = pipe->GetSocketHandle();
        bool seen = false;
        for (const zmq_pollitem_t& item : items) {
            seen = seen || item.socket == socket;
        }
        if (seen) {
            continue;
        }
        items.push_back(zmq_pollitem_t{socket, 0, ZMQ_POLLIN, 0});
        polled.push_back(reader);
    }
    // Having nothing to poll counts as a failure.
    if (items.empty()) {
        return false;
    }

    int ready;
    do {
        // An interrupted poll restarts with the full timeout.
        ready = zmq_poll(items.data(), static_cast<int>(items.size()), ToPollTimeout(timeoutMs));
    } while (ready < 0 && zmq_errno() == EINTR);
    if (ready < 0) {
        QZLOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
        return false;
    }

    for (size_t i = 0; i < items.size(); ++i) {
        if ((items[i].revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        // Each ready reader is drained without waiting until ReceiveNext returns nothing, which
        // keeps each reader's messages in order.
        while (auto message = polled[i]->ReceiveNext(kNoWait, nullptr)) {
            output.emplace_back(polled[i], std::move(message));
        }
    }
    return true;
}
