// Messages and the encoding, decoding and polling of a messaging context.
#include <gtest/gtest.h>

#include <sstream>

#include "LogCapture.h"
#include "StringUtils.h"
#include "TestPipes.h"
#include "ZMQChannelMessage.h"
#include "ZMQMessage.h"
#include "ZMQMessageContext.h"
#include "sparsedevicerequests.pb.h"
#include "tsy.pb.h"
#include "tsyrequests.pb.h"

namespace {

std::string PointerText(const void* pointer) {
    std::ostringstream text;
    text << pointer;
    return text.str();
}

}  // namespace

TEST(MessageTest, FreshMessagesAndTheirDescriptions) {
    ZMQMessage message;
    EXPECT_EQ("<unset>", message.GetTypeName());
    EXPECT_EQ(0u, message.GetPayload().size());
    EXPECT_TRUE(message.senderIdentity.empty());
    // A fresh message describes itself as its address, the type name in parentheses, then a
    // newline and tab before the hex dump of its payload, here of zero bytes.
    EXPECT_EQ(PointerText(&message) + ": (<unset>)\n\t" + HexDump(nullptr, 0), message.ToString());

    ZMQChannelMessage event;
    EXPECT_EQ("<unset>", event.GetTypeName());
    // A channel message starts with channel id 0 and an empty channel name besides the unset type
    // name.
    EXPECT_EQ(0, event.GetChannelId());
    EXPECT_EQ("", event.GetChannelName());
    event.SetTypeName("qz.ch.IntegerChannelDataEvent");
    event.SetChannelName("head");
    event.SetChannelId(7);
    event.GetPayload().rebuild("\x08\x01", 2);
    // A channel message adds " -> name : id" after the type in parentheses, here " -> head : 7".
    EXPECT_EQ(PointerText(&event) + ": (qz.ch.IntegerChannelDataEvent) -> head : 7\n\t" +
                  HexDump("\x08\x01", 2),
              event.ToString());
}

class ContextTest : public ::testing::Test {
protected:
    // The ZeroMQ context is declared first so it outlives the message context built on it, members
    // being destroyed in reverse order.
    zmq::context_t zmqContext;
    // A unique address text per fixture keeps the loopback addresses of different tests apart.
    ZMQMessageContext context{MessageAddress(MessageAddressKind::LOOPBACK, testsupport::UniqueName("ctx")),
                              &zmqContext};
};

TEST_F(ContextTest, EncodeThenDecodeRoundTrips) {
    qz::tsy::Error error;
    error.set_message("disk on fire");
    ZMQMessage message;
    message.SetTypeName(error.GetTypeName());
    ASSERT_TRUE(context.EncodeMessage(error, &message));
    // The payload must be exactly the protobuf serialization of the message, byte for byte.
    EXPECT_EQ(error.SerializeAsString(),
              std::string(static_cast<const char*>(message.GetPayload().data()), message.GetPayload().size()));
    EXPECT_EQ("qz.tsy.Error", message.GetTypeName());

    qz::tsy::Error decoded;
    // The target is filled with "stale" first, so the check shows decoding replaces the field
    // instead of keeping old content.
    decoded.set_message("stale");
    ASSERT_TRUE(context.DecodeMessage(&message, decoded));
    EXPECT_EQ("disk on fire", decoded.message());

    // A channel message is encoded and decoded the same way.
    ZMQChannelMessage event;
    event.SetTypeName(error.GetTypeName());
    // The same context encodes into and decodes from a channel message; only success is checked
    // here.
    ASSERT_TRUE(context.EncodeMessage(error, &event));
    ASSERT_TRUE(context.DecodeMessage(&event, decoded));
}

TEST_F(ContextTest, DecodeFailsQuietlyOnNullUnsetMismatchedOrTruncated) {
    LogCapture log(5);
    qz::tsy::Error error;
    error.set_message("a longer text so that cutting it breaks the field");
    ZMQMessage good;
    good.SetTypeName(error.GetTypeName());
    ASSERT_TRUE(context.EncodeMessage(error, &good));

    ZMQMessage unset;  // "<unset>" type name
    ZMQMessage truncated;
    truncated.SetTypeName(error.GetTypeName());
    // Copies all but the last three bytes of the good payload, leaving the text field shorter than
    // its length prefix.
    truncated.GetPayload().rebuild(good.GetPayload().data(), good.GetPayload().size() - 3);
    ZMQMessage missingRequired;  // right type, empty payload: the required text is absent
    missingRequired.SetTypeName(error.GetTypeName());

    qz::tsy::Error target;
    // A null message, an unset type name, a cut payload and a payload lacking the required field
    // must each return false.
    EXPECT_FALSE(context.DecodeMessage(nullptr, target));
    EXPECT_FALSE(context.DecodeMessage(&unset, target));
    EXPECT_FALSE(context.DecodeMessage(&truncated, target));
    EXPECT_FALSE(context.DecodeMessage(&missingRequired, target));
    qz::tsy::GetLogParameters otherType;
    // The log is cleared just before the mismatch so the count below covers only that call.
    log.Clear();
    EXPECT_FALSE(context.DecodeMessage(&good, otherType));
    EXPECT_EQ(0, log.CountAtLevel(1)) << "a type mismatch is not an error of its own";
}

TEST_F(ContextTest, EncodeRefusesMissingRequiredFieldsAndNull) {
    LogCapture log;
    ZMQMessage message;
    // The payload is pre-filled so the test can show a refused encode leaves it as it was.
    message.GetPayload().rebuild("keep", 4);
    qz::sd::EnableAutomaticStatsCollection incomplete;  // required `enable` unset
    EXPECT_FALSE(context.EncodeMessage(incomplete, &message));
    EXPECT_TRUE(log.Contains("protoMessage 'qz.sd.EnableAutomaticStatsCollection' is not initialized"));
    EXPECT_EQ("keep", std::string(static_cast<const char*>(message.GetPayload().data()), 4));

    // A null wire message is refused with its own log text, checked apart from the uninitialised
    // case.
    EXPECT_FALSE(context.EncodeMessage(incomplete, nullptr));
    EXPECT_TRUE(log.Contains("wireMessage is null"));

    // No fields at all: an empty payload.
    qz::tsy::GetLogParameters empty;
    // A message with no fields counts as initialised and encodes to zero bytes, replacing the four
    // bytes left from before.
    ASSERT_TRUE(context.EncodeMessage(empty, &message));
    EXPECT_EQ(0u, message.GetPayload().size());
}
