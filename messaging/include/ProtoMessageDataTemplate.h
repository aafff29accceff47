// The data of one channel type: its own copy of one event, never changed after construction.
#pragma once

#include <memory>
#include <string>

#include "ChannelTypeName.h"
#include "IData.h"

template <class E>
class ProtoMessageDataTemplate : public IData {
public:
    explicit ProtoMessageDataTemplate(const E& source) { event.CopyFrom(source); }
    // Takes over a freshly decoded event: large payloads (audio, meshes) are not copied again.
    explicit ProtoMessageDataTemplate(E&& source) { event.Swap(&source); }

    std::unique_ptr<google::protobuf::MessageLite> ToMessage() const override {
        return std::make_unique<E>(event);
    }
    std::string GetTypeName() const override { return ChannelTypeName<E>::value; }

    const E& GetEvent() const { return event; }

private:
    E event;
};
