// A request or reply carried over ZeroMQ.
#pragma once

#include "AMessage.h"
#include "ZMQMessageBody.h"

class ZMQMessage : public AMessage, public ZMQMessageBody {
public:
    const std::string& GetTypeName() const override { return typeName; }
    void SetTypeName(const std::string& name) override { typeName = name; }
    std::string ToString() const override;
};
