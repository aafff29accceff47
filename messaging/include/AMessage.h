// A request, reply or event as the transport carries it: the full type name of the protobuf
// message it holds, its serialized payload and, for a received request or reply, the identity
// of the sender. Whoever obtains a message owns it.
#pragma once

#include <string>

class AMessage {
public:
    virtual ~AMessage() = default;

    virtual const std::string& GetTypeName() const = 0;
    virtual void SetTypeName(const std::string& typeName) = 0;
    // One line for log messages: the object, its type name and a hex dump of the payload.
    virtual std::string ToString() const = 0;

    // The bytes of the first frame of a received request or reply; empty otherwise.
    std::string senderIdentity;
};
