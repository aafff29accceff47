/*
 * Base observer channel that, when given a listener, subscribes to the hello event and records
 * when a hello has arrived; it accepts no other message type.
 */
#include "ChannelObserver.h"

#include "Log.h"
#include "channels.pb.h"

namespace {

// Cached once, since every check compares against the same name.
const std::string& HelloTypeName() {
    static const std::string name = qz::ch::HelloDataEvent::default_instance().GetTypeName();
    return name;
}

}  // namespace

ChannelObserver::ChannelObserver(AMessageContext* context, AMessagePipeEventListener* listener)
    : eventListener(listener), context(context) {
    role = qz::ch::CHANNEL_ROLE_OBSERVER;
    if (eventListener != nullptr) {
        eventListener->Subscribe(HelloTypeName());
    }
}

bool ChannelObserver::AcceptsMessageType(const std::string& typeName) const {
    return typeName == HelloTypeName();
}

// Other types and null give false; HandleMessages ignores these results and always reports true.
bool ChannelObserver::HandleMessage(const AChannelMessage* message) {
    if (message != nullptr && message->GetTypeName() == HelloTypeName()) {
        helloReceived = true;
        return true;
    }
    return false;
}

bool ChannelObserver::HandleMessages(const std::vector<AChannelMessage*>& messages) {
    for (AChannelMessage* message : messages) {
        HandleMessage(message);
    }
    return true;
}

void ChannelObserver::RequestInitialDataState() {
    QZLOG_WARNING("ChannelObserver::RequestInitialDataState() Not Implemented");
}
