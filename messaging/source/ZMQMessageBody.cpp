#include "ZMQMessageBody.h"

#include <typeinfo>

#include "ZMQChannelMessage.h"
#include "ZMQMessage.h"

ZMQMessageBody* ZMQMessageBody::Of(AMessage* message) {
    if (message == nullptr) {
        return nullptr;
    }
    // A cross cast through dynamic_cast walks the class hierarchy on every call; the exact
    // classes are known here.
    const std::type_info& type = typeid(*message);
    if (type == typeid(ZMQChannelMessage)) {
        return static_cast<ZMQChannelMessage*>(message);
    }
    if (type == typeid(ZMQMessage)) {
        return static_cast<ZMQMessage*>(message);
    }
    return dynamic_cast<ZMQMessageBody*>(message);
}
