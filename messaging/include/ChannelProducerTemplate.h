// The producer of one channel type: accepts events of type E only and publishes them as D.
#pragma once

#include <memory>
#include <string>

#include "ChannelProducer.h"
#include "Log.h"

template <class E, class D>
class ChannelProducerTemplate : public ChannelProducer {
public:
    // The factory sets the event sender afterwards.
    ChannelProducerTemplate(AMessageContext* context, ChannelDescriptor* descriptor)
        : ChannelProducer(context) {
        SetDescriptor(descriptor);
    }

    // Bytes that do not parse into a complete E are refused; the latest data stays as it was.
    bool SetDataFromBytes(const void* bytes, int32_t size) override {
        if (size < 0 || (bytes == nullptr && size > 0)) {
            QZLOG_ERROR("Refused %d bytes of %s data", size, EventTypeName().c_str());
            return false;
        }
        E event;
        if (!event.ParseFromArray(size == 0 ? "" : bytes, size)) {
            QZLOG_ERROR("Failed to parse %d bytes as %s", size, EventTypeName().c_str());
            return false;
        }
        return SetDataFromMessage(event);
    }

    bool SetDataFromMessage(const google::protobuf::MessageLite& message) override {
        const E* event = dynamic_cast<const E*>(&message);
        if (event == nullptr || message.GetTypeName() != EventTypeName()) {
            QZLOG_ERROR("Unexpected data type: %s != %s", message.GetTypeName().c_str(),
                        EventTypeName().c_str());
            return false;
        }
        return SetData(std::make_shared<D>(*event));
    }

    static const std::string& EventTypeName() {
        static const std::string name = E::default_instance().GetTypeName();
        return name;
    }
};
