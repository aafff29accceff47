// One channel data event, shared by reference-counted pointers and never changed after it is
// made: an observer's queue, a producer and the server's latest-data store may hold the same one.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

class IData {
public:
    virtual ~IData() = default;

    // A new copy of the channel event; the caller owns it.
    virtual std::unique_ptr<google::protobuf::MessageLite> ToMessage() const = 0;
    // The channel type's display name, such as "Vec3".
    virtual std::string GetTypeName() const = 0;
    // A text for log lines.
    virtual std::string ToString() const { return GetTypeName(); }
};
