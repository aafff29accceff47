/*
 * Base producer channel that converts its latest data to a protobuf message and publishes it
 * through the event sender under its channel id and name, waiting without limit on each send. It
 * can also send a fixed hello event.
 */
#include "ChannelProducer.h"

#include "Log.h"
#include "MessageUtils.h"

namespace {

// Every hello carries the same phrase; nothing reads it back.
const char kHelloPhrase[] = "Hello from a channel producer; this channel is up and publishing its data.";

// Gives an empty name when there is no descriptor, so log lines and sends still get a string.
const std::string& ChannelNameOf(const Channel& channel) {
    static const std::string kNoName;
    return channel.GetDescriptor() != nullptr ? channel.GetDescriptor()->ChannelName : kNoName;
}

}  // namespace

ChannelProducer::ChannelProducer(AMessageContext* context) : context(context) {
    role = qz::ch::CHANNEL_ROLE_PRODUCER;
}

bool ChannelProducer::SetData(std::shared_ptr<IData> data) {
    // Stored before the sender check, so data set while there is no sender can still be sent later
    // by SendDataChangedMessage.
    latestData = std::move(data);
    if (eventSender == nullptr) {
        QZLOG_ERROR("Producer of channel %s has no event sender; the data was not published",
                    ChannelNameOf(*this).c_str());
        return false;
    }
    SendDataChangedMessage();
    return true;
}

bool ChannelProducer::SendDataChangedMessage() {
    if (eventSender == nullptr) {
        QZLOG_ERROR("Producer of channel %s has no event sender", ChannelNameOf(*this).c_str());
        return false;
    }
    if (!latestData) {
        QZLOG_ERROR("Producer of channel %s has no data to send", ChannelNameOf(*this).c_str());
        return false;
    }
    std::unique_ptr<google::protobuf::MessageLite> message = latestData->ToMessage();
    if (!message) {
        QZLOG_ERROR("Data of channel %s gave no message", ChannelNameOf(*this).c_str());
        return false;
    }
    if (!MessageUtils::SendEvent(eventSender, channelId, ChannelNameOf(*this), *message, kWaitForever)) {
        QZLOG_ERROR("FAILED to send event %s to %s", message->GetTypeName().c_str(),
                    eventSender->GetAddress().ToString().c_str());
        return false;
    }
    return true;
}

bool ChannelProducer::SendHelloData() {
    qz::ch::HelloDataEvent hello;
    hello.set_body(kHelloPhrase);
    // Unlike the data path, this does not check the sender; MessageUtils::SendEvent receives it as
    // it is.
    return MessageUtils::SendEvent(eventSender, channelId, ChannelNameOf(*this), hello, kWaitForever);
}
