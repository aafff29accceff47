// Decoding received channel events into channel data through the channel factory, as the server
// does for every data event. The data creator of an event is found by its type name, so the
// type registered last costs what the type registered first costs, and an event of no known type
// is turned away without any decode attempt.
//
// Printed: nanoseconds per decode for the first and the last registered type, for an unknown type,
// and the ratio last / first (near 1 when the lookup does not depend on registration order).
//
// Usage: bench_channeldata   (BENCH_EVENTS sets the number of decodes per figure, default 2000000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "ChannelFactory.h"
#include "ZMQChannelMessage.h"
#include "ZMQMessageContext.h"
#include "channels.pb.h"

namespace {

std::unique_ptr<ZMQChannelMessage> Encode(AMessageContext& context, const google::protobuf::MessageLite& event,
                                          const std::string& typeName) {
    auto message = std::make_unique<ZMQChannelMessage>();
    message->SetTypeName(event.GetTypeName());
    context.EncodeMessage(event, message.get());
    message->SetTypeName(typeName);
    return message;
}

double NanosecondsPerDecode(const ChannelFactory& factory, const AChannelMessage& message, long count) {
    long decoded = 0;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        decoded += factory.CreateChannelData(&message) != nullptr ? 1 : 0;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (decoded != 0 && decoded != count) {
        std::fprintf(stderr, "unexpected decode results: %ld of %ld\n", decoded, count);
    }
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
}

}  // namespace

int main() {
    const char* events = std::getenv("BENCH_EVENTS");
    const long count = events != nullptr ? std::atol(events) : 2000000;
    zmq::context_t zmq;
    ZMQMessageContext context(MessageAddress(MessageAddressKind::LOOPBACK, "bench"), &zmq);
    ChannelFactory factory(&context, nullptr, nullptr);

    qz::ch::IntegerChannelDataEvent first;
    first.set_value(42);
    qz::ch::KeyboardDataEvent last;
    last.set_character('q');
    auto firstMessage = Encode(context, first, first.GetTypeName());
    auto lastMessage = Encode(context, last, last.GetTypeName());
    auto unknownMessage = Encode(context, first, "qz.ch.UnknownChannelDataEvent");

    double firstNs = NanosecondsPerDecode(factory, *firstMessage, count);
    double lastNs = NanosecondsPerDecode(factory, *lastMessage, count);
    double unknownNs = NanosecondsPerDecode(factory, *unknownMessage, count);
    std::printf("decodes per figure: %ld\n", count);
    std::printf("first registered type (Integer):      %8.1f ns/event\n", firstNs);
    std::printf("last registered type (Keyboard Data): %8.1f ns/event\n", lastNs);
    std::printf("unknown type:                         %8.1f ns/event\n", unknownNs);
    std::printf("ratio last / first:                   %8.2f\n", lastNs / firstNs);
    return 0;
}
